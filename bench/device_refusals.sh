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
# With METRICS=1 a second hub, the same but with "metrics_listen", then takes
# each case at the same time as the first, each under its own wrk, and the
# hubs' CPU time per request is compared (target: metrics add less than 5%).
# Loading both at once makes them meet the same machine: on a shared one CPU
# time per request moves with the load around it. The CPU time is the
# kernel's account of each hub's threads.
#
# With LOG=1 the second hub has "log":"json" (at info) instead, its standard
# error in a file, and the same pairs compare it with the hub without a log
# (target: the log adds less than 5%).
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

run() { # name, then wrk arguments; prints "name rps p99"
  local name=$1
  shift
  local out
  out=$(wrk -t2 -c64 -d"${SECS}s" --latency "$@")
  local rps p99
  rps=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  echo "$name $rps $p99"
}

declare -A total
for r in $(seq "$ROUNDS"); do
  for case in healthz bare_post rate_limited; do
    case $case in
      healthz) line=$(run "$case" "http://$DEVICES/healthz") ;;
      bare_post) line=$(run "$case" "http://$DEVICES/bootstrap/enroll") ;;
      rate_limited) line=$(run "$case" -s "$DIR/post.lua" "http://$DEVICES/bootstrap/enroll") ;;
    esac
    echo "round $r: $line"
    set -- $line
    total[$1]=$(awk -v a="${total[$1]:-0}" -v b="$2" 'BEGIN {print a + b}')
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

if [ "${LOG:-0}" = 1 ]; then
  on_keys=',"log":"json"'
  what="log json/none"
elif [ "${METRICS:-0}" = 1 ]; then
  on_keys=",\"metrics_listen\":\"127.0.0.1:$(free_port)\""
  what="metrics on/off"
else
  exit 0
fi

ON_DEVICES=127.0.0.1:$(free_port)
sed "s/\"listen\":\"$DEVICES\"/\"listen\":\"$ON_DEVICES\"$on_keys/" "$DIR/hub.json" >"$DIR/hub-on.json"
"$HUB" -listen "127.0.0.1:$(free_port)" -device-config "$DIR/hub-on.json" 2>"$DIR/on.log" &
ON_PID=$!
wait_listening "$ON_DEVICES"

cpu_ns() { # the CPU time the process has used, all its threads
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk -v t=0 '{ t += $1 } END { printf "%.0f\n", t }'
}

echo "$what, both hubs at once, $ROUNDS rounds of ${SECS}s per case"
for case in healthz bare_post rate_limited; do
  : >"$DIR/pairs"
  for r in $(seq "$ROUNDS"); do
    a0=$(cpu_ns "$HUB_PID")
    b0=$(cpu_ns "$ON_PID")
    loads=""
    for side in off on; do
      addr=$DEVICES
      [ "$side" = on ] && addr=$ON_DEVICES
      case $case in
        healthz) args="http://$addr/healthz" ;;
        bare_post) args="http://$addr/bootstrap/enroll" ;;
        rate_limited) args="-s $DIR/post.lua http://$addr/bootstrap/enroll" ;;
      esac
      # shellcheck disable=SC2086
      wrk -t1 -c32 -d"${SECS}s" $args >"$DIR/$side.out" &
      loads="$loads $!"
    done
    # shellcheck disable=SC2086
    wait $loads
    a1=$(cpu_ns "$HUB_PID")
    b1=$(cpu_ns "$ON_PID")
    na=$(awk '/ requests in / {print $1}' "$DIR/off.out")
    nb=$(awk '/ requests in / {print $1}' "$DIR/on.out")
    awk -v c="$case" -v r="$r" -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v na="$na" -v nb="$nb" 'BEGIN {
      off = a / na / 1000; on = b / nb / 1000
      printf "%-13s round %d: CPU us/request off %.2f on %.2f, on/off %.3f\n", c, r, off, on, on / off
    }' | tee -a "$DIR/pairs"
  done
  awk '{ print $NF }' "$DIR/pairs" | sort -n | awk -v c="$case" -v w="$what" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%-13s median %s, CPU per request: %.3f (%s)\n", c, w, m, (m <= 1.05 && m >= 0.95) ? "within 5%" : "outside 5%"
  }'
done
[ "${LOG:-0}" = 1 ] && echo "log lines written by the hub with the log: $(wc -l <"$DIR/on.log")"
exit 0
