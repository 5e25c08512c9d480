#!/usr/bin/env bash
# relay-check against relay-sim, both as programs, from the shell: every key-check outcome with its exit
# code and output, a redirect, the three ways of giving the key, and a data exchange with line settings.
#   relay_check_e2e.sh RELAY_SIM RELAY_CHECK
set -u
unset ORV_TUNNEL_KEY
sim=$1
check=$2
key=00112233445566778899aabbccddeeff
work=$(mktemp -d "${TMPDIR:-/tmp}/relay-check-e2e.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# start_sim NAME SCENARIO: starts relay-sim on a free port; sets ADDR
start_sim() {
  local name=$1
  printf '%s' "$2" >"$work/$name.json"
  "$sim" --listen 127.0.0.1:0 --initial-key "$key" --scenario "$work/$name.json" --record "$work/$name.jsonl" \
    >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    ADDR=$(sed -n 's/^relay-sim listening on //p' "$work/$name.out")
    [ -n "$ADDR" ] && return 0
    sleep 0.1
  done
  echo "relay-sim $name did not start: $(cat "$work/$name.err")"
  exit 1
}

# expect NAME CODE EXPECTED-STDOUT -- relay-check args...
expect() {
  local name=$1 code=$2 want=$3
  shift 4
  local got status
  got=$("$check" "$@" 2>"$work/$name.stderr")
  status=$?
  [ "$status" = "$code" ] || fail "$name: exit $status, expected $code ($(cat "$work/$name.stderr"))"
  [ "$got" = "$want" ] || fail "$name: printed [$got], expected [$want]"
}

start_sim main '{
  "unknown_key": { "verdict": "refuse" },
  "tunnels": {
    "GOOD": { "verdict": "accept", "device": { "mode": "echo" },
              "description": { "TunnelId": 3, "TunnelLocalInterfaceId": 1, "TunnelName": "COM-порт",
                               "TunnelDesc": "Счётчик", "TunnelDefParamsStr": "9600,8,N,1", "TunnelParamsDesc": "" } },
    "MOVED": { "verdict": "accept",
               "attempts": [ { "verdict": "redirect", "redirect": { "server": "127.0.0.1:${PORT}", "validity_s": 60 } } ],
               "description": { "TunnelId": 4, "TunnelLocalInterfaceId": 0, "TunnelName": "moved",
                                "TunnelDesc": "", "TunnelDefParamsStr": "", "TunnelParamsDesc": "" } },
    "NOANSWER": { "verdict": "silent" }
  }
}'
main=$ADDR
start_sim nohello '{ "connection": { "hello": false }, "tunnels": { "GOOD": { "verdict": "accept" } } }'
nohello=$ADDR
unused=127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

good="result: accepted
TunnelId: 3
TunnelLocalInterfaceId: 1
TunnelName: COM-порт
TunnelDesc: Счётчик
TunnelDefParamsStr: 9600,8,N,1
TunnelParamsDesc: "
expect accepted 0 "$good" -- --server "$main" --initial-key "$key" --key " GOOD "
# The key kept off the command line: from the environment, or from the first line of standard input;
# trimmed either way. A key on the command line comes first.
ORV_TUNNEL_KEY=$' GOOD\t' expect key-from-environment 0 "$good" -- --server "$main" --initial-key "$key"
expect key-from-stdin 0 "$good" -- --server "$main" --initial-key "$key" --key - <<<' GOOD '
ORV_TUNNEL_KEY=WRONG expect command-line-key-first 0 "$good" -- --server "$main" --initial-key "$key" --key GOOD
expect no-key 64 "" -- --server "$main" --initial-key "$key"
expect empty-stdin 64 "" -- --server "$main" --initial-key "$key" --key - </dev/null
# With --exchange standard input is the data, so it cannot carry the key as well.
expect stdin-key-with-exchange 64 "" -- --exchange --server "$main" --initial-key "$key" --key - <<<'GOOD'
grep -q 'cannot be used with --exchange' "$work/stdin-key-with-exchange.stderr" || fail "stdin-key-with-exchange: no reason given"
expect refused 1 "result: refused" -- --server "$main" --initial-key "$key" --key WRONG
expect unreachable 2 "result: connection error" -- --server "$unused" --initial-key "$key" --key GOOD
expect silent 3 "result: timeout" -- --server "$main" --initial-key "$key" --key NOANSWER --timeout-ms 600
expect no-hello 3 "result: timeout" -- --server "$nohello" --initial-key "$key" --key GOOD --timeout-ms 600
expect redirected 0 "result: accepted
TunnelId: 4
TunnelLocalInterfaceId: 0
TunnelName: moved
TunnelDesc: 
TunnelDefParamsStr: 
TunnelParamsDesc: " -- --server "$main" --initial-key "$key" --key MOVED
expect usage 64 "" -- --server "$main" --key GOOD

# The exchange: bytes go out and come back from the echoing device; the settings go first. The key comes
# from the environment, with blanks around it that must not reach the service.
got=$(printf 'ping-123' | ORV_TUNNEL_KEY=' GOOD ' "$check" --exchange --server "$main" --initial-key "$key" \
        --settings "PortOpened: True, Speed=9600" 2>"$work/exchange.stderr")
status=$?
[ "$status" = 0 ] || fail "exchange: exit $status ($(cat "$work/exchange.stderr"))"
[ "$got" = "ping-123" ] || fail "exchange: printed [$got]"
grep -q '"event":"settings".*"text":"PortOpened: True, Speed=9600"' "$work/main.jsonl" || fail "exchange: no settings in the record"
grep -q '"event":"data".*"dir":"in".*"hex":"70696E672D313233"' "$work/main.jsonl" || fail "exchange: no data in the record"
# The refusal has to arrive within the time limit, process start-up included, on a loaded machine too.
got=$(printf 'x' | "$check" --exchange --server "$main" --initial-key "$key" --key WRONG --timeout-ms 3000 2>&1 >/dev/null)
[ "$?" = 1 ] && [ "$got" = "result: refused" ] || fail "refused exchange: [$got]"

# The tunnel key goes on the wire only enciphered: the log never shows it.
"$check" --server "$main" --initial-key "$key" --key GOOD --log >/dev/null 2>"$work/log.txt"
grep -q 'Authorization successful' "$work/log.txt" || fail "log: no authorization line"
grep -qi '474F4F44' "$work/log.txt" && fail "log: the tunnel key appears in clear"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  for f in "$work"/*.err; do echo "--- $f"; cat "$f"; done
  exit 1
fi
echo "relay-check end-to-end: all passed"
