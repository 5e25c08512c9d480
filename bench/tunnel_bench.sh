#!/usr/bin/env bash
# The whole tunnel: throughput both ways against socat and round trips against the settle-time floor,
# then the memory and processor time of 50 idle tunnels; prints one table per measurement.
# usage: bench/tunnel_bench.sh [build folder (default build/release)] [--quick]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build/release}" && pwd)"
quick="${2:-}"
child=
cleanup() { [ -n "$child" ] && kill "$child" 2>/dev/null && wait "$child" 2>/dev/null; true; }
trap cleanup EXIT
trap 'exit 130' INT TERM
run() { /usr/bin/python3 "$here/tunnel_bench.py" "$build" "$@" </dev/null & child=$!; wait "$child"; child=; }
if [ "$quick" = --quick ]; then
  run throughput --megabytes 1 --repetitions 3 --round-trips 50
  run idle --tunnels 10 --window 10
else
  run throughput --megabytes 8 --repetitions 7 --round-trips 200
  run idle --tunnels 50 --window 60
fi
