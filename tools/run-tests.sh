#!/usr/bin/env bash
# Runs every registered test of a configured build directory.
set -euo pipefail
build_dir=${1:-build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
