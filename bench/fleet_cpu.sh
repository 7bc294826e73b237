#!/bin/sh
# CPU per sample of each part of the fleet, for the capacity model: runs
# ./dev fleet with the given size, lets it settle, then reads the CPU time
# of every process of each part (/proc/PID/stat, user + system) and the
# samples stored (PostgreSQL's count) at the start and the end of a window,
# and prints milliseconds of CPU per sample for each part and the rate.
#
#   sh bench/fleet_cpu.sh [--devices N] [--miners M] [--interval S]
#                         [--settle SECONDS] [--window SECONDS]
#
# Everything runs on this machine, the simulator included, so the figures
# are those of one machine's cores shared by all parts. The fleet's own
# output (with the simulator's summary: latency per phase, refusals) goes to
# var/fleet-cpu.log.
set -eu
cd "$(dirname "$0")/.."

DEVICES=1000
MINERS=10
INTERVAL=10
SETTLE=120
WINDOW=300
while [ $# -gt 0 ]; do
  case "$1" in
    --devices) DEVICES=$2 ;;
    --miners) MINERS=$2 ;;
    --interval) INTERVAL=$2 ;;
    --settle) SETTLE=$2 ;;
    --window) WINDOW=$2 ;;
    *) echo "fleet_cpu: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
MINUTES=$(((SETTLE + WINDOW) / 60 + 2))
PG=$(pwd)/var/fleet-pg

mkdir -p var
./dev fleet --devices "$DEVICES" --miners "$MINERS" --interval "$INTERVAL" --minutes "$MINUTES" \
  >var/fleet-cpu.log 2>&1 &
FLEET=$!
trap 'kill -INT $FLEET 2>/dev/null; wait $FLEET 2>/dev/null' EXIT INT TERM

# The processes of one part, by their command line.
pids() {
  case "$1" in
    hubs) pgrep -f 'quorix-connect-hub' || true ;;
    registries) pgrep -f 'quorix-registry serve -fleet' || true ;;
    redis) pgrep -f "redis-server.*var/fleet" || pgrep -x redis-server || true ;;
    postgresql)
      # The server and its backends: the children of the fleet's postmaster.
      if [ -r "$PG/data/postmaster.pid" ]; then
        master=$(head -n 1 "$PG/data/postmaster.pid")
        echo "$master"
        pgrep -P "$master" || true
      fi
      ;;
    simulator) pgrep -f 'quorix-device simulate' || true ;;
  esac
}

# Clock ticks of user + system time of a part's processes now.
ticks() {
  total=0
  for p in $(pids "$1" | sort -u); do
    [ -r "/proc/$p/stat" ] || continue
    # Fields 14 and 15 after the command, which may hold spaces.
    t=$(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')
    total=$((total + t))
  done
  echo "$total"
}

stored() {
  psql -h "$PG" -U postgres -d registry -tAc 'SELECT count(*) FROM samples' 2>/dev/null || echo 0
}

echo "fleet_cpu: waiting for the fleet to start and settle (${SETTLE} s after the first sample)" >&2
until [ "$(stored)" -gt 0 ] 2>/dev/null; do
  kill -0 $FLEET 2>/dev/null || { echo "fleet_cpu: the fleet stopped (var/fleet-cpu.log)" >&2; exit 1; }
  sleep 5
done
sleep "$SETTLE"

PARTS="hubs registries redis postgresql simulator"
for part in $PARTS; do eval "start_$part=$(ticks "$part")"; done
start_samples=$(stored)
start_time=$(date +%s)
echo "fleet_cpu: measuring for ${WINDOW} s" >&2
sleep "$WINDOW"
for part in $PARTS; do eval "end_$part=$(ticks "$part")"; done
end_samples=$(stored)
end_time=$(date +%s)

hz=$(getconf CLK_TCK)
samples=$((end_samples - start_samples))
seconds=$((end_time - start_time))
echo "devices $DEVICES, miners $MINERS, interval ${INTERVAL} s: $samples samples in $seconds s" \
  "($(awk "BEGIN{printf \"%.0f\", $samples / $seconds}") per second)"
printf '%-12s %14s %14s\n' part 'CPU ms/sample' 'cores used'
for part in $PARTS; do
  eval "used=\$((end_$part - start_$part))"
  awk -v t="$used" -v hz="$hz" -v n="$samples" -v s="$seconds" -v p="$part" \
    'BEGIN{printf "%-12s %14.3f %14.2f\n", p, (n > 0 ? t * 1000 / hz / n : 0), t / hz / s}'
done
