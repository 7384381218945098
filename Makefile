# Quick start: `make run` and `make test` install what is missing, build and go.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test run package clean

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

clean:
	rm -rf $(BUILD_DIR)
