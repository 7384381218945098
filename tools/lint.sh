#!/usr/bin/env bash
# The lint stage: clang-format checks the layout of src/, tests/, bench/ and
# tools/*.cpp against .clang-format without changing a file, then clang-tidy
# runs the checks of .clang-tidy over the project's own .cpp files, as the
# build compiles them (its compile_commands.json), two at a time.
#   tools/lint.sh [build-dir]      (the build must be configured)
#   tools/lint.sh --format         rewrite those files in place instead
# LINT_STEPS picks steps (default "format tidy").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# Tracked and new (not ignored) C++ files of the checked folders.
sources() {
  git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
    'bench/*.cpp' 'bench/*.hpp' 'tools/*.cpp' | sort -u
}

if [[ ${1:-} == --format ]]; then
  sources | xargs -r clang-format -i
  exit 0
fi

build_dir=$(cd "${1:-build}" && pwd)
[[ -f $build_dir/compile_commands.json ]] || { echo "configure $build_dir first (make build)" >&2; exit 2; }

steps=${LINT_STEPS:-format tidy}
if [[ " $steps " == *" format "* ]]; then
  echo "== clang-format"
  sources | xargs -r clang-format --dry-run --Werror
fi
[[ " $steps " == *" tidy "* ]] || exit 0

# The unit tests build as unity files: each of those stands for the project
# files it includes, with the same command line.
echo "== clang-tidy"
db=$build_dir/lint
mkdir -p "$db"
python3 - "$build_dir/compile_commands.json" "$here" "$db/compile_commands.json" <<'PY'
import json, os, re, sys
entries, root, out = json.load(open(sys.argv[1])), sys.argv[2] + "/", sys.argv[3]
ours = re.compile(r"^(src|tests|bench|tools)/.*\.cpp$")
kept, seen = [], set()
for e in entries:
    path = os.path.normpath(os.path.join(e["directory"], e["file"]))
    files = [path]
    if "/Unity/unity_" in path:
        files = re.findall(r'^#include "([^"]+)"', open(path).read(), re.M)
    for f in files:
        rel = os.path.relpath(f, root)
        if ours.match(rel) and f not in seen:
            seen.add(f)
            command = e.get("command", "").replace(e["file"], f)
            # GCC's precompiled header means nothing to clang: its headers instead.
            command = re.sub(r"-include \S*cmake_pch\.hxx", "-include gtest/gtest.h -include gmock/gmock.h", command)
            command = command.replace("-Winvalid-pch", "")
            kept.append({"directory": e["directory"], "file": f, "command": command})
json.dump(kept, open(out, "w"), indent=1)
print(f"{len(kept)} files")
PY
# A file passes once for its text, its command line, the checks and every
# header of the project: a run after a small change checks only what it
# touched. The record is kept per user, beside the libcurl cache.
cache=${VESK_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/vesk-agent}/clang-tidy
mkdir -p "$cache"
python3 - "$db/compile_commands.json" "$here" "$build_dir" "$cache" "$(clang-tidy --version | tr '\n' ' ')" \
  >"$db/todo" <<'PY'
import glob, hashlib, json, os, sys
db, root, build, cache, version = sys.argv[1:]
common = hashlib.sha256(version.encode())
for name in sorted([".clang-tidy", "tests/.clang-tidy"] + glob.glob("**/*.hpp", root_dir=root, recursive=True)):
    if name.startswith(("build", ".git")):
        continue
    try:
        common.update(name.encode() + open(os.path.join(root, name), "rb").read())
    except OSError:
        pass
for e in json.load(open(db)):
    key = common.copy()
    key.update(open(e["file"], "rb").read())
    key.update(e["command"].replace(build, "@BUILD@").replace(root, "@ROOT@").encode())
    stamp = os.path.join(cache, key.hexdigest())
    if not os.path.exists(stamp):
        print(e["file"] + "\t" + stamp)
PY
todo=$(wc -l <"$db/todo")
echo "clang-tidy: $todo of $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$db/compile_commands.json") files changed since they last passed"
: >"$db/clang-tidy.log"
# Each file that passes leaves its stamp; the log keeps what the others said.
if ! tr '\t' ' ' <"$db/todo" | xargs -r -P 2 -L 1 bash -c \
    'out=$(clang-tidy --quiet -p "$0" "$1" 2>&1) && touch "$2" || { printf "%s\n" "$out" >>"$0/clang-tidy.log"; exit 1; }' "$db"; then
  grep -E "(warning|error):" "$db/clang-tidy.log" | sort -u >&2 || true
  echo "clang-tidy found the above (full log: $db/clang-tidy.log)" >&2
  exit 1
fi
echo "clang-tidy: clean"
