#!/usr/bin/env bash
# Runs every test: the suite on the normal build; the unit tests and the
# end-to-end tests of threads and lifetimes on a clang AddressSanitizer +
# UndefinedBehaviorSanitizer build, whose fuzz targets then replay their seeds
# and fuzz briefly; the same on a ThreadSanitizer build; with the main stage,
# at the end, the arm64 release (cross-built) under emulation. First of all the
# lint stage checks the layout; its clang-tidy pass runs in the background and
# is judged at the end. VESK_TEST_STAGES picks stages (default "lint main asan
# tsan"); FUZZ_SECONDS sets the fuzz time per target.
#
# Most of a test pass is spent waiting on the agent's timers, so the sanitizer
# builds and the arm64 build are made meanwhile, in the background at the
# lowest CPU priority: the tests still get the CPU whenever they want it.
set -euo pipefail
build_dir=${1:-build}
stages=${VESK_TEST_STAGES:-lint main asan tsan}
jobs=$(nproc)
here=$(cd "$(dirname "$0")/.." && pwd)
logs=$build_dir/test-logs
mkdir -p "$logs"

# Left out of the sanitizer passes: end-to-end files that exercise no thread
# or lifetime of the agent's own beyond the main suite's (packaging and whole
# systems, which skip there anyway; request and decoding details that the
# unit tests and the fuzz targets cover under the sanitizers).
not_sanitized='^e2e\.(test_packaging|test_rollback_helper|test_systemd|test_systemd_rollback|test_release_root|test_report_tls|test_report_request|test_update_check|test_arm64)$'
# The tests of the arm64 build, run once it is made.
arm64_tests='^e2e\.test_arm64$'

start_time=$(date +%s)
stage_start=0
stage_begin() { stage_start=$(date +%s); echo "== $1"; }
stage_end() { echo "== $1: $(( $(date +%s) - stage_start )) s (total $(( $(date +%s) - start_time )) s)"; }

run_suite() {  # build dir, ctest jobs, extra ctest args...
  local dir=$1 j=$2
  shift 2
  ctest --test-dir "$dir" --output-on-failure -j "$j" --timeout 600 "$@"
}

configure_and_build() {  # build dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$here" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
}

# The sanitizer builds are the asan and tsan presets of CMakePresets.json,
# in build trees named after this one.
build_asan() { configure_and_build "$build_dir-asan" --preset asan; }
build_tsan() { configure_and_build "$build_dir-tsan" --preset tsan; }

# The arm64 release as the tests run it: cross-built, reporting and checking
# for updates as often as the test build, and trusting the test key (a build
# without a key fails its own self-test).
build_arm64() {
  cmake -S "$here" -B "$build_dir-arm64" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-arm64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVESK_STATIC=ON -DVESK_BUILD_TESTS=OFF \
    -DVESK_PERF_INTERVAL_MS=1000 -DVESK_UPDATE_INTERVAL_MS=2000 \
    -DVESK_UPDATE_PUBLIC_KEY="$(cd "$build_dir" && pwd)/test-keys/public.pem" >/dev/null
  cmake --build "$build_dir-arm64" -j "$jobs" --target orvik-agent >/dev/null
}

# clang-tidy over the build's compile commands; a file that passed before
# with the same text, command and headers is not checked again.
build_tidy() { LINT_STEPS=tidy bash "$here/tools/lint.sh" "$build_dir"; }

# Each background build leaves its log, its time and its exit status in $logs.
background_build() {  # asan | tsan | arm64
  local rc=0 begin
  begin=$(date +%s)
  "build_$1" >"$logs/build-$1.log" 2>&1 || rc=$?
  echo "$(( $(date +%s) - begin ))" >"$logs/build-$1.seconds"
  echo "$rc" >"$logs/build-$1.status"
}

# One background chain builds what the chosen stages need, in the order
# they run: the sanitizer builds, then the arm64 build, whose test comes last
# so that it holds up no sanitizer pass.
background_builds=()
for stage in $stages; do
  case $stage in asan | tsan) background_builds+=("$stage") ;; esac
done
[[ " $stages " == *" main "* ]] && background_builds+=(arm64)
[[ " $stages " == *" lint "* ]] && background_builds+=(tidy)
chain_pid=
if [[ ${#background_builds[@]} -gt 0 ]]; then
  [[ " ${background_builds[*]} " == *" asan "* ]] && bash "$here/tools/install-deps.sh" fuzz
  [[ " ${background_builds[*]} " == *" arm64 "* ]] && bash "$here/tools/install-deps.sh" arm64
  [[ " ${background_builds[*]} " == *" tidy "* ]] && bash "$here/tools/install-deps.sh" lint
  rm -f "$logs"/build-*.status "$logs"/build-*.seconds
  set -m  # its own process group, so that it can be ended whole
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    for b in "${background_builds[@]}"; do
      background_build "$b"
    done
  ) &
  chain_pid=$!
  set +m
fi
fuzz_pid=
stop_background() {
  for pid in $chain_pid $fuzz_pid; do kill -- "-$pid" 2>/dev/null || true; done
}
trap stop_background EXIT

wait_for_build() {  # asan | tsan | arm64 | tidy
  local status=$logs/build-$1.status
  while [[ ! -f $status ]]; do
    kill -0 "$chain_pid" 2>/dev/null || break
    sleep 1
  done
  if [[ ! -f $status || $(cat "$status") != 0 ]]; then
    tail -n 40 "$logs/build-$1.log" >&2 || true
    echo "the $1 step failed (log: $logs/build-$1.log)" >&2
    exit 1
  fi
  echo "(the $1 build took $(cat "$logs/build-$1.seconds") s in the background)"
}

# The fuzz targets come from the ASan build, no further build; they run at
# the lowest priority.
fuzz_wanted=
start_fuzz() {
  [[ -n $fuzz_wanted && -z $fuzz_pid && -d $here/tests/fuzz ]] || return 0
  set -m
  VESK_FUZZ_PREBUILT=1 nice -n 19 bash "$here/tools/run-fuzz.sh" "$build_dir-asan" "${FUZZ_SECONDS:-5}" \
    >"$logs/fuzz.log" 2>&1 &
  fuzz_pid=$!
  set +m
}

for stage in $stages; do
  case $stage in
    lint)
      stage_begin "lint: layout (clang-format)"
      bash "$here/tools/install-deps.sh" lint
      LINT_STEPS=format bash "$here/tools/lint.sh" "$build_dir"
      stage_end "lint: layout (clang-format)"
      ;;
    main)
      stage_begin "tests: default build"
      # One more job than cores in every pass: most tests sleep on timers.
      run_suite "$build_dir" $((jobs + 1)) -E "$arm64_tests"
      stage_end "tests: default build"
      ;;
    asan)
      stage_begin "tests: AddressSanitizer + UndefinedBehaviorSanitizer (clang)"
      wait_for_build asan
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite "$build_dir-asan" $((jobs + 1)) -E "$not_sanitized"
      stage_end "tests: AddressSanitizer + UndefinedBehaviorSanitizer (clang)"
      fuzz_wanted=1
      ;;
    tsan)
      stage_begin "tests: ThreadSanitizer"
      wait_for_build tsan
      # Once the last sanitizer build is done, the fuzz targets run beside these tests.
      start_fuzz
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        run_suite "$build_dir-tsan" $((jobs + 1)) -E "$not_sanitized"
      stage_end "tests: ThreadSanitizer"
      ;;
    *)
      echo "unknown test stage: $stage" >&2
      exit 2
      ;;
  esac
done

if [[ " $stages " == *" main "* ]]; then
  stage_begin "tests: the arm64 release under emulation"
  wait_for_build arm64
  VESK_AGENT_ARM64=$(cd "$build_dir-arm64" && pwd)/orvik-agent run_suite "$build_dir" 1 -R "$arm64_tests"
  stage_end "tests: the arm64 release under emulation"
fi

if [[ " $stages " == *" lint "* ]]; then
  stage_begin "lint: clang-tidy"
  wait_for_build tidy
  tail -n 2 "$logs/build-tidy.log"
  stage_end "lint: clang-tidy"
fi

start_fuzz
if [[ -n $fuzz_pid ]]; then
  stage_begin "fuzzing (AddressSanitizer build)"
  fuzz_rc=0
  wait "$fuzz_pid" || fuzz_rc=$?
  cat "$logs/fuzz.log"
  [[ $fuzz_rc == 0 ]] || exit "$fuzz_rc"
  stage_end "fuzzing (AddressSanitizer build)"
fi
echo "== all tests passed in $(( $(date +%s) - start_time )) s"
