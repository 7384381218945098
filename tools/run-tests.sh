#!/usr/bin/env bash
# Runs every test: the suite on the normal build, then the same suite on an
# AddressSanitizer + UndefinedBehaviorSanitizer build and on a ThreadSanitizer
# build, then each fuzz target briefly. VESK_TEST_STAGES picks stages
# (default "main asan tsan fuzz"); FUZZ_SECONDS sets the fuzz time per target.
set -euo pipefail
build_dir=${1:-build}
stages=${VESK_TEST_STAGES:-main asan tsan fuzz}
jobs=$(nproc)
here=$(cd "$(dirname "$0")/.." && pwd)

run_suite() {  # build dir, label
  echo "== tests: $2"
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600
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
      run_suite "$build_dir" "default build"
      ;;
    asan)
      configure_and_build "$build_dir-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVESK_SANITIZE=address;undefined"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite "$build_dir-asan" "AddressSanitizer + UndefinedBehaviorSanitizer"
      ;;
    tsan)
      configure_and_build "$build_dir-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=thread
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        run_suite "$build_dir-tsan" "ThreadSanitizer"
      ;;
    fuzz)
      if [[ -d $here/tests/fuzz ]]; then
        bash "$here/tools/run-fuzz.sh" "$build_dir-fuzz" "${FUZZ_SECONDS:-5}"
      fi
      ;;
    *)
      echo "unknown test stage: $stage" >&2
      exit 2
      ;;
  esac
done
