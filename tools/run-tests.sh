#!/usr/bin/env bash
# Runs every test: the suite on the normal build; the unit tests and the
# end-to-end tests of threads and lifetimes on a clang AddressSanitizer +
# UndefinedBehaviorSanitizer build, whose fuzz targets then replay their seeds
# and fuzz briefly; the same on a ThreadSanitizer build. VESK_TEST_STAGES picks
# stages (default "main asan tsan"); FUZZ_SECONDS sets the fuzz time per target.
set -euo pipefail
build_dir=${1:-build}
stages=${VESK_TEST_STAGES:-main asan tsan}
jobs=$(nproc)
here=$(cd "$(dirname "$0")/.." && pwd)

# Left out of the sanitizer passes: end-to-end files that exercise no thread
# or lifetime of the agent's own beyond the main suite's (packaging and whole
# systems, which skip there anyway; request and decoding details that the
# unit tests and the fuzz targets cover under the sanitizers), and the waits
# for the release build's real limits.
not_sanitized='^(e2e\.(test_packaging|test_systemd|test_release_root|test_report_tls|test_report_request|test_update_check)|release\..*)$'

stage_start=0
stage_begin() { stage_start=$(date +%s); echo "== $1"; }
stage_end() { echo "== $1: $(( $(date +%s) - stage_start )) s"; }

run_suite() {  # build dir, extra ctest args...
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@"
}

configure_and_build() {  # build dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$here" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

for stage in $stages; do
  case $stage in
    main)
      stage_begin "tests: default build"
      run_suite "$build_dir"
      stage_end "tests: default build"
      ;;
    asan)
      stage_begin "tests: AddressSanitizer + UndefinedBehaviorSanitizer (clang), then fuzzing"
      bash "$here/tools/install-deps.sh" fuzz
      # The fuzz targets come from this same build: no further full build.
      CC=clang CXX=clang++ configure_and_build "$build_dir-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DVESK_SANITIZE=address;undefined" -DVESK_FUZZ=ON
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite "$build_dir-asan" -E "$not_sanitized"
      if [[ -d $here/tests/fuzz ]]; then
        VESK_FUZZ_PREBUILT=1 bash "$here/tools/run-fuzz.sh" "$build_dir-asan" "${FUZZ_SECONDS:-5}"
      fi
      stage_end "tests: AddressSanitizer + UndefinedBehaviorSanitizer (clang), then fuzzing"
      ;;
    tsan)
      stage_begin "tests: ThreadSanitizer"
      configure_and_build "$build_dir-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=thread
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        run_suite "$build_dir-tsan" -E "$not_sanitized"
      stage_end "tests: ThreadSanitizer"
      ;;
    *)
      echo "unknown test stage: $stage" >&2
      exit 2
      ;;
  esac
done
