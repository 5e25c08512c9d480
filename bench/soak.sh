#!/usr/bin/env bash
# One tunnel at 1 MB/s both ways for a while (default 600 s): every byte is checked and the headless
# program's resident memory is sampled; exits non-zero if a byte was lost or changed. Not part of scripts/test.
# usage: bench/soak.sh [--seconds S] [--rate BYTES_PER_S] [--build FOLDER (default build/release)]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build/release"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --seconds|--rate) args+=("$1" "$2"); shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--rate BYTES_PER_S] [--build FOLDER]" >&2; exit 64 ;;
  esac
done
child=
cleanup() { [ -n "$child" ] && kill "$child" 2>/dev/null && wait "$child" 2>/dev/null; true; }
trap cleanup EXIT
trap 'exit 130' INT TERM
/usr/bin/python3 "$here/tunnel_bench.py" "$(cd "$build" && pwd)" soak "${args[@]}" </dev/null & child=$!
wait "$child"; rc=$?; child=; exit $rc
