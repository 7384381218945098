#!/usr/bin/env bash
# Side-by-side cost of one connection and process collection at four scales
# (idle, 10k, 40k and 200k sockets): the agent's dry run (vesk-snapshot), the
# kernel-work floor (fdscan all), ss -tanp and ps, with the dry run's peak
# memory beside its document's size; then the running agent's CPU per cycle
# and memory over 100 cycles against a loopback HTTPS receiver. The 200k scale
# widens the ephemeral port range for its run and restores it after. Run by
# hand as root:
#   bash bench/compare.sh [build-dir]
# Needs the load tools of the shared bench folder (SHARED_BENCH, default
# ../shared/bench beside the repository).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
shared=${SHARED_BENCH:-$repo/../shared/bench}
cycles=${CYCLES:-100}
runs=${RUNS:-15}
# ss -tanp takes about half a minute per run at 200k sockets.
big_runs=${BIG_RUNS:-5}
big_cycles=${BIG_CYCLES:-20}
port_range_key=net.ipv4.ip_local_port_range
saved_port_range=""

bash "$repo/tools/install-deps.sh" bench
[[ -x $build/vesk-snapshot && -x $build/orvik-agent-test ]] || { echo "build first: make build" >&2; exit 1; }

work=$(mktemp -d)
receiver=""
agent=""
cleanup() {
  [[ -n $agent ]] && kill "$agent" 2>/dev/null || true
  [[ -n $receiver ]] && kill "$receiver" 2>/dev/null || true
  [[ -f /tmp/lg.pids ]] && bash "$work/bench/down.sh" >/dev/null 2>&1 || true
  [[ -n $saved_port_range ]] && sysctl -qw "$port_range_key=$saved_port_range" || true
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$shared" "$work/bench"
chmod -R u+w "$work/bench"
cc -O2 -o "$work/bench/lg" "$work/bench/lg.c"
cc -O2 -o "$work/bench/fdscan" "$work/bench/fdscan.c"

# A loopback HTTPS receiver with a certificate made here, so the agent's
# memory includes its TLS state as in production.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null

median_ms() {  # hyperfine JSON, command index
  python3 -c 'import json,sys,statistics as s; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]; print("%.2f" % (s.median(r["times"])*1000))' "$1" "$2"
}

measure_agent() {  # label [cycles]
  local cycles=${2:-$cycles}
  local port_file=$work/port out=$work/receiver.out
  rm -f "$port_file"
  python3 "$repo/tools/dev-receiver.py" --port 0 --port-file "$port_file" \
    --cert "$work/cert.pem" --key "$work/key.pem" >"$out" 2>/dev/null &
  receiver=$!
  for _ in $(seq 100); do [[ -s $port_file ]] && break; sleep 0.05; done
  SSL_CERT_FILE=$work/cert.pem "$build/orvik-agent-test" "https://127.0.0.1:$(cat "$port_file")/api/report" \
    >/dev/null 2>"$work/agent.err" &
  agent=$!
  local clk; clk=$(getconf CLK_TCK)
  local t10="" rss10="" anon10="" n=0
  for _ in $(seq $((cycles * 20 + 200))); do
    n=$(grep -c '^host=' "$out" || true)
    if [[ -z $t10 && $n -ge 10 ]]; then
      t10=$(awk '{print $14+$15}' "/proc/$agent/stat")
      anon10=$(awk '/^RssAnon/{print $2}' "/proc/$agent/status")
      rss10=$(awk '/^VmRSS/{print $2}' "/proc/$agent/status")
    fi
    [[ $n -ge $cycles ]] && break
    sleep 0.1
  done
  local t100 anon100 rss100
  t100=$(awk '{print $14+$15}' "/proc/$agent/stat")
  anon100=$(awk '/^RssAnon/{print $2}' "/proc/$agent/status")
  rss100=$(awk '/^VmRSS/{print $2}' "/proc/$agent/status")
  kill "$agent"; wait "$agent" 2>/dev/null || true; agent=""
  kill "$receiver"; wait "$receiver" 2>/dev/null || true; receiver=""
  local cpu_ms
  cpu_ms=$(python3 -c "print('%.1f' % (($t100-${t10:-0})*1000/$clk/max(1,$n-10)))")
  printf '  agent %-6s: %d reports; CPU %s ms/cycle (cycles 10..%d); RssAnon %s -> %s kB; VmRSS %s -> %s kB\n' \
    "$1" "$n" "$cpu_ms" "$n" "$anon10" "$anon100" "$rss10" "$rss100"
  grep -v 'Agent Running\|Stopping agent loop' "$work/agent.err" | head -3 || true
}

scale() {  # label [P S [runs cycles]]
  local label=$1 runs=${4:-$runs} warmup=2
  [[ $runs -lt 10 ]] && warmup=1
  if [[ $# -ge 3 ]]; then
    (cd "$work/bench" && ./up.sh "$2" "$3" 600) | tail -1
  fi
  local procs sockets
  procs=$(ls /proc | grep -c '^[0-9]')
  sockets=$(cat /proc/net/tcp /proc/net/tcp6 | wc -l)
  echo "== $label: $procs processes, $sockets TCP table lines"
  hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$work/h.json" \
    "$build/vesk-snapshot --interval-ms 0" "$work/bench/fdscan all" "ss -tanp" "ps -e -o pid=,comm=" \
    >"$work/hyperfine.out" 2>&1 || { cat "$work/hyperfine.out"; return 1; }
  local snap floor ss ps
  snap=$(median_ms "$work/h.json" 0); floor=$(median_ms "$work/h.json" 1)
  ss=$(median_ms "$work/h.json" 2); ps=$(median_ms "$work/h.json" 3)
  local peak doc floor_peak
  peak=$( { /usr/bin/time -f %M "$build/vesk-snapshot" --interval-ms 0 >"$work/doc.json"; } 2>&1 | tail -1)
  doc=$(($(wc -c <"$work/doc.json") - 1))  # less the dry run's line feed
  floor_peak=$( { /usr/bin/time -f %M "$work/bench/fdscan" all >/dev/null; } 2>&1 | tail -1)
  python3 - "$label" "$snap" "$floor" "$ss" "$ps" "$peak" "$doc" "$floor_peak" <<'PY'
import sys
label, snap, floor, ss, ps = sys.argv[1], *map(float, sys.argv[2:6])
peak, doc, floor_peak = map(int, sys.argv[6:9])
print(f"  medians: vesk-snapshot {snap:.2f} ms | fdscan all {floor:.2f} ms | ss -tanp {ss:.2f} ms | ps -e {ps:.2f} ms")
print(f"  ratios:  snapshot/floor {snap/floor:.2f} | snapshot/(ss+ps) {snap/(ss+ps):.2f}")
print(f"  memory:  snapshot peak RSS {peak} kB | document {doc / 1024:.0f} kB | peak - document "
      f"{peak - doc / 1024:.0f} kB (target <= 4096) | fdscan all peak {floor_peak} kB")
PY
  echo "$label $snap $floor" >>"$work/growth"
  measure_agent "$label" "${5:-$cycles}"
  if [[ $# -ge 3 ]]; then bash "$work/bench/down.sh" | tail -1; fi
  return 0
}

echo "vesk-snapshot vs floor vs standard tools ($(nproc) cores, $runs runs each)"
scale idle
scale 1k/10k 1000 10
scale 2k/40k 2000 20
# 98 connected sockets per process need more ephemeral ports than the default range.
saved_port_range=$(sysctl -n "$port_range_key" | tr -s '\t ' ' ')
sysctl -qw "$port_range_key=10000 65535"
scale 2k/200k 2000 100 "$big_runs" "$big_cycles"
sysctl -qw "$port_range_key=$saved_port_range"
saved_port_range=""
python3 - "$work/growth" <<'PY'
import sys
rows = {l.split()[0]: tuple(map(float, l.split()[1:])) for l in open(sys.argv[1])}
a, b = rows.get("1k/10k"), rows.get("2k/40k")
if a and b:
    print(f"growth 1k/10k -> 2k/40k: snapshot x{b[0]/a[0]:.2f}, floor x{b[1]/a[1]:.2f}, "
          f"relative {(b[0]/a[0])/(b[1]/a[1]):.2f}")
PY
