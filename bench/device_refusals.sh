#!/bin/bash
# Cheap refusals of the device API against a base route, on the device
# listener, in the same run: wrk loads GET /healthz, a device path refused by
# the bare-POST rule (GET /bootstrap/enroll: 400) and a POST from one client
# that the rate window refuses (429 after its first 120), in interleaved
# rounds. Target: a refusal costs no more than 1.2 times the base route, so
# each refusal's requests/s is at least the base route's divided by 1.2.
#
#   bench/device_refusals.sh [build-dir=build] [seconds-per-round=5] [rounds=3]
#
# With METRICS=1 a second hub, the same but with "metrics_listen", takes every
# case in the same rounds, and the hub's CPU time per request with metrics on
# is compared with it off (target: within 5%). The CPU time is the kernel's
# own account of the hub's threads, which varies far less than requests/s on
# a shared machine.
#
# Loopback only; bounded in rounds and time.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECS=${2:-5}
ROUNDS=${3:-3}
HUB=$BUILD/quorix-connect-hub
[ -x "$HUB" ] || { echo "device_refusals: $HUB not built" >&2; exit 1; }
if ! command -v wrk >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends wrk >/dev/null
fi

free_port() { # a loopback port where nothing listens
  local p
  while :; do
    p=$(shuf -i 20000-60000 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

answer() { # method path: prints the body of the answer, over one connection
  exec 3<>"/dev/tcp/${DEVICES%:*}/${DEVICES#*:}"
  printf '%s %s HTTP/1.1\r\nHost: hub\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}' "$1" "$2" >&3
  sed -n '/^\r$/,$p' <&3 | tail -n +2
  exec 3<&-
}

DIR=$(mktemp -d)
HUB_PID=""
ON_PID=""
cleanup() {
  [ -n "$HUB_PID" ] && kill "$HUB_PID" 2>/dev/null && wait "$HUB_PID" 2>/dev/null
  [ -n "$ON_PID" ] && kill "$ON_PID" 2>/dev/null && wait "$ON_PID" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT

SERVICE=127.0.0.1:$(free_port)
DEVICES=127.0.0.1:$(free_port)
# The registry is never reached: every request here is refused before it.
cat >"$DIR/hub.json" <<EOF
{"registry_url":"http://127.0.0.1:9","registry_key":"bench","gateway_key":"bench-gateway",
 "gateway_source":"127.0.0.1","listen":"$DEVICES"}
EOF
cat >"$DIR/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = "{}"
EOF

wait_listening() { # host:port
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/${1%:*}/${1#*:}") 2>/dev/null && return
    sleep 0.05
  done
}

"$HUB" -listen "$SERVICE" -device-config "$DIR/hub.json" &
HUB_PID=$!
wait_listening "$DEVICES"

METRICS=${METRICS:-0}
HUBS="off"
if [ "$METRICS" = 1 ]; then
  # The same configuration with a metrics listener: every hook counts.
  ON_DEVICES=127.0.0.1:$(free_port)
  sed "s/\"listen\":\"$DEVICES\"/\"listen\":\"$ON_DEVICES\",\"metrics_listen\":\"127.0.0.1:$(free_port)\"/" \
    "$DIR/hub.json" >"$DIR/hub-metrics.json"
  "$HUB" -listen "127.0.0.1:$(free_port)" -device-config "$DIR/hub-metrics.json" &
  ON_PID=$!
  wait_listening "$ON_DEVICES"
  HUBS="off on"
fi

# CPU time in nanoseconds the process has used, all its threads included.
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk -v t=0 '{ t += $1 } END { printf "%.0f\n", t }'
}

run() { # name, pid, then wrk arguments; prints "name rps p99 requests cpu-ns"
  local name=$1 pid=$2
  shift 2
  local out t0 t1
  t0=$(cpu_ns "$pid")
  out=$(wrk -t2 -c64 -d"${SECS}s" --latency "$@")
  t1=$(cpu_ns "$pid")
  local rps p99 n
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  n=$(echo "$out" | awk '/ requests in / {print $1}')
  echo "$name $rps $p99 $n $((t1 - t0))"
}

declare -A total requests cpu
for r in $(seq "$ROUNDS"); do
  for case in healthz bare_post rate_limited; do
    for hub in $HUBS; do
      if [ "$hub" = on ]; then addr=$ON_DEVICES pid=$ON_PID; else addr=$DEVICES pid=$HUB_PID; fi
      case $case in
        healthz) line=$(run "$case" "$pid" "http://$addr/healthz") ;;
        bare_post) line=$(run "$case" "$pid" "http://$addr/bootstrap/enroll") ;;
        rate_limited) line=$(run "$case" "$pid" -s "$DIR/post.lua" "http://$addr/bootstrap/enroll") ;;
      esac
      echo "round $r, metrics $hub: $line"
      set -- $line
      if [ "$hub" = off ]; then
        total[$1]=$(awk -v a="${total[$1]:-0}" -v b="$2" 'BEGIN {print a + b}')
      fi
      requests[$1.$hub]=$(( ${requests[$1.$hub]:-0} + $4 ))
      cpu[$1.$hub]=$(( ${cpu[$1.$hub]:-0} + $5 ))
    done
  done
done

# Check the answers are the refusals meant.
printf 'GET  /bootstrap/enroll: %s\n' "$(answer GET /bootstrap/enroll)"
printf 'POST /bootstrap/enroll: %s\n' "$(answer POST /bootstrap/enroll)"

for case in bare_post rate_limited; do
  awk -v name="$case" -v base="${total[healthz]}" -v mine="${total[$case]}" -v n="$ROUNDS" 'BEGIN {
    cost = base / mine
    printf "%-13s %9.0f req/s   /healthz %9.0f req/s   cost %.2fx of the base route (%s)\n",
      name, mine / n, base / n, cost, cost <= 1.2 ? "within 1.2x" : "over 1.2x"
  }'
done

if [ "$METRICS" = 1 ]; then
  for case in healthz bare_post rate_limited; do
    awk -v name="$case" -v offn="${requests[$case.off]}" -v offc="${cpu[$case.off]}" \
        -v onn="${requests[$case.on]}" -v onc="${cpu[$case.on]}" 'BEGIN {
      off = offc / offn / 1000; on = onc / onn / 1000
      printf "%-13s CPU per request: metrics off %.2f us, on %.2f us, on/off %.3f (%s)\n",
        name, off, on, on / off, (on / off <= 1.05 && on / off >= 0.95) ? "within 5%" : "outside 5%"
    }'
  done
fi
