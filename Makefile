# Quick start: `make run` and `make test` install what is missing, build and go.
BUILD_DIR ?= build
PACKAGE_BUILD_DIR ?= build-package
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test run package fuzz clean

deps:
	@bash tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@bash tools/run-tests.sh $(BUILD_DIR)

# Runs the agent against the development receiver on 127.0.0.1 (or against
# URL=... when given) until Ctrl-C.
run: build
	@bash tools/run-dev.sh $(BUILD_DIR) $(URL)

# Builds the Debian package in its own release build without the tests; pass
# settings with CMAKE_FLAGS, e.g. CMAKE_FLAGS=-DVESK_UPDATE_PUBLIC_KEY=/path/public.pem
package:
	@bash tools/install-deps.sh package
	@cmake -S . -B $(PACKAGE_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS) --target orvik-agent
	@cd $(PACKAGE_BUILD_DIR) && cpack -G DEB
	@ls $(PACKAGE_BUILD_DIR)/*.deb

# Each fuzz target for FUZZ_SECONDS (default 60) with clang and libFuzzer.
FUZZ_SECONDS ?= 60
fuzz:
	@bash tools/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(PACKAGE_BUILD_DIR)
