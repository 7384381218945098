#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a set time.
#   tools/run-fuzz.sh [build-dir] [seconds-per-target]
# With VESK_FUZZ_PREBUILT=1 the targets already built in build-dir (a
# sanitizer build configured with -DVESK_FUZZ=ON) are run as they are.
# Seeds come from tests/fuzz/seeds/<target>/; findings stop the run and are
# left in the build directory as crash-* files.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$here/build-fuzz}
[[ $build_dir == /* ]] || build_dir=$PWD/$build_dir  # the targets run from inside it
seconds=${2:-60}
if [[ ${VESK_FUZZ_PREBUILT:-} != 1 ]]; then
  bash "$here/tools/install-deps.sh" fuzz
  cmake -S "$here" -B "$build_dir" --preset fuzz >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" >/dev/null
fi
shopt -s nullglob
targets=("$build_dir"/fuzz/*_fuzz)
[[ ${#targets[@]} -gt 0 ]] || { echo "no fuzz targets"; exit 0; }
# As many targets at once as there are cores.
fuzz_one() {  # target
  local target=$1 name corpus log runs
  name=$(basename "$target")
  corpus=$build_dir/corpus/$name
  mkdir -p "$corpus"
  local seeds=()
  [[ -d $here/tests/fuzz/seeds/$name ]] && seeds=("$here/tests/fuzz/seeds/$name")
  log=$build_dir/$name.log
  if ! (cd "$build_dir" && "$target" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=65536 \
        "$corpus" "${seeds[@]}" >"$log" 2>&1); then
    tail -40 "$log"
    echo "fuzz: $name FAILED"
    return 1
  fi
  runs=$(grep -Eo 'Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' || echo "?")
  echo "fuzz: $name ok, $runs runs in ${seconds}s"
}
parallel=$(nproc)
running=0
failed=0
for target in "${targets[@]}"; do
  if (( running >= parallel )); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while (( running > 0 )); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
