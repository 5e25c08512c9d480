#!/usr/bin/env bash
# Many tunnels through one orvalis-relay at once, every byte checked (bench/relay_load): for each N of a
# list, a fresh relay on loopback and N tunnels, each a desktop session and a device exchanging RATE
# bytes a second each way; then the highest N this machine holds with no byte lost, step by step.
#   bench/relay_load.sh [BUILD_DIR] [--counts "100 1000"] [--seconds 30] [--rate 1024]
#                       [--search-from 2000] [--search-step 2000] [--search-max 8000] [--search-seconds 10]
# BUILD_DIR defaults to build/release; --search-max 0 skips the search. Prints a Markdown table; exits 1
# when a run of --counts lost a byte or did not come up.
set -eu
cd "$(dirname "$0")/.."
build=build/release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
counts="100 1000"
seconds=30
rate=1024
search_from=2000
search_step=2000
search_max=8000
search_seconds=10
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "relay_load.sh: no value after $1" >&2; exit 2; }
  case $1 in
    --counts) counts=$2 ;;
    --seconds) seconds=$2 ;;
    --rate) rate=$2 ;;
    --search-from) search_from=$2 ;;
    --search-step) search_step=$2 ;;
    --search-max) search_max=$2 ;;
    --search-seconds) search_seconds=$2 ;;
    *) echo "relay_load.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
for value in $counts $seconds $rate $search_from $search_step $search_max $search_seconds; do
  case $value in
    '' | *[!0-9]*) echo "relay_load.sh: not a whole number: $value" >&2; exit 2 ;;
  esac
done
[ -n "$counts" ] || { echo "relay_load.sh: --counts is empty" >&2; exit 2; }
[ "$search_step" -gt 0 ] || { echo "relay_load.sh: --search-step must be above 0" >&2; exit 2; }

relay=$build/relay-service/orvalis-relay
driver=$build/bench/relay_load
for program in "$relay" "$driver"; do
  [ -x "$program" ] || { echo "relay_load.sh: $program is not built" >&2; exit 2; }
done
initial_key=4f7276616c697344656d6f4b65792121

largest=$search_max
for n in $counts; do [ "$n" -gt "$largest" ] && largest=$n; done
fds=$(ulimit -Hn)
if [ "$fds" != unlimited ] && [ $((2 * largest + 64)) -gt "$fds" ]; then
  echo "relay_load.sh: $largest tunnels need $((2 * largest + 64)) open files; the hard limit is $fds" >&2
  exit 2
fi

# The tunnel keys are secrets: they live only in this private folder, which goes at the end. It is in
# memory where it can be (the registry's writes then cost no disk syncs, and the keys touch no disk).
umask 077
base=${TMPDIR:-/tmp}
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/relay-load.XXXXXX")
relay_pid=
relay_rc=0
stop_relay() {
  [ -n "$relay_pid" ] || return 0
  kill -TERM "$relay_pid" 2>/dev/null || true
  relay_rc=0
  wait "$relay_pid" || relay_rc=$?
  relay_pid=
}
trap 'stop_relay; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

config=$work/relay.conf
cat >"$config" <<EOF
client_listen = 127.0.0.1:0
device_listen = 127.0.0.1:0
initial_key = $initial_key
registry = $work/registry.sqlite
max_clients = $((largest + 100))
max_devices = $((largest + 100))
EOF
# The admin commands' own words go to a log, shown when one of them fails.
admin() {
  "$relay" --config "$config" "$@" 2>"$work/admin.log" || {
    echo "relay_load.sh: orvalis-relay $1 $2 failed:" >&2
    cat "$work/admin.log" >&2
    exit 1
  }
}
admin init >/dev/null

echo "relay_load.sh: adding $largest tunnels" >&2
keys=$work/keys
: >"$keys"
for i in $(seq 1 "$largest"); do
  printf -v name 'load-%05d' "$i"
  printf -v identity '35000000%07d' "$i"  # IMEI-like, as a modem names itself
  key=$(admin tunnel add "$name" --com-port)
  admin device set "$name" "$identity" >/dev/null
  printf '%s %s\n' "$identity" "$key" >>"$keys"
done
unset key

# One value of the driver's result line.
field() { tr ' ' '\n' <"$work/result" | sed -n "s/^$1=//p"; }

rows=""
# Runs N tunnels for S seconds on a fresh relay; sets $result and adds a row to the table.
run() {
  local n=$1 s=$2 out=$work/relay.out clients="" devices="" rc=0
  head -n "$n" "$keys" >"$work/keys.run"
  (
    ulimit -n "$(ulimit -Hn)"
    exec "$relay" --config "$config" serve
  ) >"$out" 2>"$work/relay.log" &
  relay_pid=$!
  for _ in $(seq 200); do
    clients=$(sed -n 's/^orvalis-relay: clients on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
    devices=$(sed -n 's/^orvalis-relay: devices on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
    [ -n "$clients" ] && [ -n "$devices" ] && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$clients" ] || [ -z "$devices" ]; then
    echo "relay_load.sh: the relay did not start listening; its log:" >&2
    tail -n 20 "$work/relay.log" >&2
    exit 1
  fi
  echo "relay_load.sh: $n tunnels for ${s} s" >&2
  "$driver" --clients-port "$clients" --devices-port "$devices" --keys "$work/keys.run" \
    --initial-key "$initial_key" --rate "$rate" --seconds "$s" --relay-pid "$relay_pid" \
    >"$work/result" 2>"$work/driver.err" || rc=$?
  rm -f "$work/keys.run"
  stop_relay
  cat "$work/driver.err" "$work/result" >&2
  result=$(field result)
  [ -n "$result" ] || result="driver exit $rc"
  [ "$relay_rc" -eq 0 ] || result="$result, relay exit $relay_rc"
  if [ "$result" != ok ]; then
    echo "relay_load.sh: the relay's last log lines:" >&2
    tail -n 10 "$work/relay.log" >&2
  fi
  rows="$rows| $n | $(field to_device) | $(field to_client) | $(field errors) | $(field relay_cpu_s) | \
$(field relay_cpu_pct) | $(field relay_rss_mb) | $(field relay_peak_rss_mb) | $(field driver_cpu_pct) | $result |
"
}

failed=0
for n in $counts; do
  run "$n" "$seconds"
  [ "$result" = ok ] || failed=1
done

highest="" stopped=""
if [ "$search_max" -gt 0 ]; then
  for n in $(seq "$search_from" "$search_step" "$search_max"); do
    run "$n" "$search_seconds"
    if [ "$result" != ok ]; then
      stopped="$n: $result"
      break
    fi
    highest=$n
  done
fi

echo
echo "Rate ${rate} B/s each way per tunnel; bytes are received/expected, summed over the tunnels."
echo
echo "| tunnels | to the devices | to the clients | errors | relay CPU s | relay CPU % of a core | relay RSS MB | relay peak RSS MB | driver CPU % | result |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s' "$rows"
if [ "$search_max" -gt 0 ]; then
  echo
  echo "Highest N held with every byte in order: ${highest:-none of the steps} (steps of $search_step from" \
    "$search_from up to $search_max${stopped:+; stopped at $stopped})"
fi
exit "$failed"
