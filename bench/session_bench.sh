#!/usr/bin/env bash
# The relay session's benchmarks against relay-sim (both from the release build):
#  - idle: 20 working sessions authorized and left without traffic for 10 s, process CPU time per
#    session per second (goal <= 0.2 % of one core);
#  - throughput: bytes through relay-check --exchange to an echoing relay-sim and back, against a plain
#    TCP echo over the same loopback in the same run.
#   bench/session_bench.sh [BUILD_DIR] [MEGABYTES]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/release}
megabytes=${2:-32}
key=4f7276616c697344656d6f4b65792121
work=$(mktemp -d "${TMPDIR:-/tmp}/session-bench.XXXXXX")
trap 'kill -TERM $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$work"' EXIT

cat >"$work/scenario.json" <<'JSON'
{ "tunnels": { "BENCH": { "verdict": "accept", "keepalive_ms": 30000, "device": { "mode": "echo" } } } }
JSON
"$build/tools/relay-sim/relay-sim" --listen 127.0.0.1:0 --initial-key "$key" --scenario "$work/scenario.json" \
  >"$work/sim.out" &
sim=$!
for _ in $(seq 100); do
  addr=$(sed -n 's/^relay-sim listening on //p' "$work/sim.out")
  [ -n "$addr" ] && break
  sleep 0.1
done

echo "--- idle sessions"
"$build/bench/bench_session_idle" --server "$addr" --initial-key "$key" --key BENCH --sessions 20 --seconds 10
echo "--- relay-check --exchange throughput"
python3 bench/relay_exchange_throughput.py --relay-check "$build/tools/relay-check/relay-check" \
  --server "$addr" --initial-key "$key" --key BENCH --megabytes "$megabytes"
