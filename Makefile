# Quick start: `make run` and `make test` install what is missing, build and go.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# The CPU of the release and its package: amd64 (x86_64, the default) is
# built natively, arm64 (aarch64) with Debian's cross toolchain.
ARCH ?= amd64
ifneq ($(filter $(ARCH),amd64 x86_64),)
RELEASE_BUILD_DIR ?= build-release
ARCH_CMAKE_FLAGS :=
ARCH_DEPS :=
else ifneq ($(filter $(ARCH),arm64 aarch64),)
RELEASE_BUILD_DIR ?= build-release-arm64
ARCH_CMAKE_FLAGS := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-arm64.cmake
ARCH_DEPS := arm64
else
$(error unknown ARCH "$(ARCH)": supported are amd64 (or x86_64, the default) and arm64 (or aarch64))
endif

.PHONY: deps build test run release package fuzz format lint clean

deps:
	@bash tools/install-deps.sh

build: deps
	@cmake --preset default -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@bash tools/run-tests.sh $(BUILD_DIR)

# Runs the agent against the development receiver on 127.0.0.1 (or against
# URL=... when given) until Ctrl-C.
run: deps
	@cmake --preset default -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target orvik-agent
	@bash tools/run-dev.sh $(BUILD_DIR) $(URL)

# The release: one fully static executable for every Linux host of its CPU
# (ARCH), in its own build without the tests; pass settings with CMAKE_FLAGS,
# e.g. CMAKE_FLAGS="-DVESK_UPDATE_PUBLIC_KEY=/path/public.pem -DVESK_VERSION=1.0.2"
# A cross build first fetches its libraries, and stops with one line when it
# cannot.
release: deps
	@$(if $(ARCH_DEPS),bash tools/install-deps.sh $(ARCH_DEPS))
	@$(if $(ARCH_DEPS),bash tools/fetch-sysroot.sh build-deps $(ARCH_DEPS))
	@cmake --preset release -B $(RELEASE_BUILD_DIR) $(ARCH_CMAKE_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_BUILD_DIR) -j $(JOBS) --target orvik-agent vesk-snapshot
	@ls -l $(RELEASE_BUILD_DIR)/orvik-agent $(RELEASE_BUILD_DIR)/vesk-snapshot

# The Debian package of that same executable.
package: release
	@bash tools/install-deps.sh package
	@cd $(RELEASE_BUILD_DIR) && cpack -G DEB
	@ls $(RELEASE_BUILD_DIR)/*.deb

# Each fuzz target for FUZZ_SECONDS (default 60) with clang and libFuzzer.
FUZZ_SECONDS ?= 60
fuzz:
	@bash tools/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The layout of .clang-format applied in place to src/, tests/, bench/ and
# tools/*.cpp.
format:
	@bash tools/install-deps.sh lint
	@bash tools/lint.sh --format

# The layout checked without a change, then clang-tidy (.clang-tidy) over the
# build's compile_commands.json.
lint: deps
	@bash tools/install-deps.sh lint
	@cmake --preset default -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@bash tools/lint.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-fuzz $(BUILD_DIR)-arm64 build-release \
	  build-release-arm64 build-deps
