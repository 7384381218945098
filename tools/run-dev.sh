#!/usr/bin/env bash
# Starts the development receiver on 127.0.0.1 and runs the agent in the
# foreground against it (or against the URL given) until Ctrl-C.
set -euo pipefail
build_dir=${1:-build}
url=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

receiver_pid=""
cleanup() {
  [[ -n "$receiver_pid" ]] && kill "$receiver_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [[ -z "$url" ]]; then
  port_file=$(mktemp)
  python3 "$here/dev-receiver.py" --port 0 --port-file "$port_file" &
  receiver_pid=$!
  for _ in $(seq 1 100); do
    [[ -s "$port_file" ]] && break
    sleep 0.05
  done
  port=$(cat "$port_file")
  rm -f "$port_file"
  [[ -n "$port" ]] || { echo "development receiver did not start" >&2; exit 1; }
  url="http://127.0.0.1:${port}/api/report"
fi
# The agent stops in order on Ctrl-C; the receiver goes with the trap.
"$build_dir/orvik-agent" "$url" || true
