#!/usr/bin/env bash
# Side-by-side cost of one connection and process collection at four scales
# (idle, 10k, 40k and 200k sockets; with HUGE=1 also 600k and 1M): the
# agent's dry run (vesk-snapshot) by the route it chooses and by the /proc
# walk, the kernel-work floor (fdscan all), ss -tanp and ps, with the dry
# run's route, peak memory against its document's size and the kernel slab
# (proc inodes and dentries) one collection leaves behind; then the running
# agent's CPU per cycle and memory over 100 cycles against a loopback HTTPS
# receiver. The big scales widen the ephemeral port range for their run and
# restore it after. Run by hand as root:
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

# Kilobytes of proc inodes and dentries in the kernel's slab caches.
slab_kb() {
  awk '$1 == "proc_inode_cache" || $1 == "dentry" { kb += $2 * $4 / 1024 } END { printf "%d", kb }' /proc/slabinfo
}

# The slab one collection adds, from dropped caches: its first argument is an
# environment setting (or "-") for the dry run.
slab_delta_kb() {
  local before after
  sync
  echo 2 >/proc/sys/vm/drop_caches
  before=$(slab_kb)
  if [[ $1 == - ]]; then "$build/vesk-snapshot" --interval-ms 0 >/dev/null; else env "$1" "$build/vesk-snapshot" --interval-ms 0 >/dev/null; fi
  after=$(slab_kb)
  echo $((after - before))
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
  local route
  route=$("$build/vesk-snapshot" --interval-ms 0 --show-route 2>&1 >/dev/null | head -1)
  # ss -tanp takes minutes at the biggest scales: left out there.
  local extra=("ss -tanp" "ps -e -o pid=,comm=")
  [[ ${6:-} == no-ss ]] && extra=("ps -e -o pid=,comm=")
  hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$work/h.json" \
    "$build/vesk-snapshot --interval-ms 0" "env VESK_SOCKET_OWNERS=proc $build/vesk-snapshot --interval-ms 0" \
    "$work/bench/fdscan all" "${extra[@]}" \
    >"$work/hyperfine.out" 2>&1 || { cat "$work/hyperfine.out"; return 1; }
  local snap walk floor ss=0 ps
  snap=$(median_ms "$work/h.json" 0); walk=$(median_ms "$work/h.json" 1); floor=$(median_ms "$work/h.json" 2)
  if [[ ${#extra[@]} -eq 2 ]]; then ss=$(median_ms "$work/h.json" 3); ps=$(median_ms "$work/h.json" 4); else ps=$(median_ms "$work/h.json" 3); fi
  local peak doc floor_peak slab slab_walk
  peak=$( { /usr/bin/time -f %M "$build/vesk-snapshot" --interval-ms 0 >"$work/doc.json"; } 2>&1 | tail -1)
  doc=$(($(wc -c <"$work/doc.json") - 1))  # less the dry run's line feed
  floor_peak=$( { /usr/bin/time -f %M "$work/bench/fdscan" all >/dev/null; } 2>&1 | tail -1)
  slab=$(slab_delta_kb -)
  slab_walk=$(slab_delta_kb VESK_SOCKET_OWNERS=proc)
  python3 - "$label" "$route" "$snap" "$walk" "$floor" "$ss" "$ps" "$peak" "$doc" "$floor_peak" "$slab" "$slab_walk" <<'PY'
import sys
label, route = sys.argv[1:3]
snap, walk, floor, ss, ps = map(float, sys.argv[3:8])
peak, doc, floor_peak, slab, slab_walk = map(int, sys.argv[8:13])
print(f"  route:   {route}")
print(f"  medians: vesk-snapshot {snap:.2f} ms | by the walk {walk:.2f} ms | fdscan all {floor:.2f} ms | "
      f"ss -tanp {ss:.2f} ms | ps -e {ps:.2f} ms")
print(f"  ratios:  snapshot/floor {snap/floor:.2f} | walk/floor {walk/floor:.2f} | snapshot/(ss+ps) {snap/(ss+ps):.2f}")
print(f"  memory:  snapshot peak RSS {peak} kB | document {doc / 1024:.0f} kB | peak/document "
      f"{peak * 1024 / max(doc, 1):.2f} (target <= 0.6 from 400k sockets) | fdscan all peak {floor_peak} kB")
print(f"  slab:    one collection adds {slab / 1024:.1f} MB of proc inodes and dentries "
      f"(the walk: {slab_walk / 1024:.1f} MB)")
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
if [[ ${HUGE:-} == 1 ]]; then
  scale 2k/600k 2000 300 3 "$big_cycles" no-ss
  scale 2k/1M 2000 500 3 "$big_cycles" no-ss
fi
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
