#!/bin/sh
# ./dev fleet: a whole system on loopback with a simulated fleet driving it:
# a throwaway PostgreSQL server (under var/fleet-pg), two registry processes
# (serve -fleet) on it, a redis-server, two hubs sharing that store (each on
# a registry of its own), enrollment codes, and the device simulator spreading
# its devices over both hubs. Everything it started stops when it ends: at
# the end of --minutes, on Ctrl-C, or when one of the programs ends by itself.
#
#   --devices N   simulated devices (100)
#   --miners M    miners per device (10)
#   --interval S  seconds between a device's samples (10)
#   --minutes T   how long the fleet runs (0, the default: until Ctrl-C)
#
# Addresses can be moved with QX_REGISTRY_ADDR and QX_DEVICE_ADDR (loopback
# only); the others are the next free ports after them. The simulator's state
# directory (var/fleet/devices) is kept, so a second run resumes the same
# devices on a fresh database: they are refused as unknown and stuck, so it is
# removed with the database unless QX_FLEET_KEEP=1.
set -u
DEVICES=100
MINERS=10
INTERVAL=10
MINUTES=0
while [ $# -gt 0 ]; do
  case "$1" in
    --devices | --miners | --interval | --minutes)
      [ $# -ge 2 ] || { printf 'fleet: %s needs a value\n' "$1" >&2; exit 2; }
      case "$2" in
        '' | *[!0-9]*) printf 'fleet: %s takes a whole number, not "%s"\n' "$1" "$2" >&2; exit 2 ;;
      esac
      case "$1" in
        --devices) DEVICES=$2 ;;
        --miners) MINERS=$2 ;;
        --interval) INTERVAL=$2 ;;
        --minutes) MINUTES=$2 ;;
      esac
      shift 2
      ;;
    *) printf 'fleet: unknown option %s\n' "$1" >&2; exit 2 ;;
  esac
done
[ "$DEVICES" -ge 1 ] || { echo 'fleet: --devices must be at least 1' >&2; exit 2; }
[ "$INTERVAL" -ge 1 ] || { echo 'fleet: --interval must be at least 1' >&2; exit 2; }

cd "$(dirname "$0")/.."
BIN=${QX_BIN:-build}
WORK=var/fleet
PG=$(pwd)/var/fleet-pg
REGISTRY_ADDR=${QX_REGISTRY_ADDR:-127.0.0.1:9190}
DEVICE_ADDR=${QX_DEVICE_ADDR:-127.0.0.1:9181}
SHARED=1
. scripts/local-system.sh

PG_BIN=
PG_USER=
REGISTRY_B_PID=
SIM_PID=
DB=

# Runs a PostgreSQL tool as the server's user: initdb refuses root.
as_pg() {
  if [ -n "$PG_USER" ]; then
    /usr/sbin/runuser -u "$PG_USER" -- "$@"
  else
    "$@"
  fi
}

start_postgres() {
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && PG_BIN=$d
  done
  [ -n "$PG_BIN" ] || die "initdb and pg_ctl are missing (./dev installs postgresql)"
  rm -rf "$PG"
  mkdir -p "$PG" || die "cannot create $PG"
  if [ "$(id -u)" -eq 0 ]; then
    PG_USER=postgres
    id "$PG_USER" >/dev/null 2>&1 || die "running as root and there is no user postgres"
    chown "$PG_USER" "$PG"
    # The server's user must pass through var/ to reach its folder; var/
    # stays unreadable to others, and what is secret in it is owner-only.
    chmod o+x var
  fi
  as_pg "$PG_BIN/initdb" -D "$PG/data" -A trust -U postgres -E UTF8 --locale=C --no-sync \
    >"$PG/initdb.log" 2>&1 || die "initdb failed (see $PG/initdb.log)"
  as_pg "$PG_BIN/pg_ctl" -D "$PG/data" -w -t 60 -l "$PG/server.log" \
    -o "-k $PG -c listen_addresses= -c max_connections=60 -c fsync=off" start >/dev/null ||
    die "PostgreSQL did not start (see $PG/server.log)"
  as_pg "$PG_BIN/createdb" -h "$PG" -U postgres registry || die "cannot create the database"
  DB="host=$PG port=5432 user=postgres dbname=registry"
}

stop_postgres() {
  [ -n "$PG_BIN" ] || return 0
  as_pg "$PG_BIN/pg_ctl" -D "$PG/data" -w -m fast stop >/dev/null 2>&1
  PG_BIN=
}

# A registry serve -fleet process on the database, listening on $1.
start_fleet_registry() { # $1 addr; prints nothing, sets LAST_PID
  "$BIN/quorix-registry" serve -fleet -listen "$1" -db "$DB" -key-file "$WORK/registry.key" \
    2>>"$WORK/registry-$1.log" &
  LAST_PID=$!
  wait_listening "$LAST_PID" "$1" "the registry on $1"
}

stop_everything() {
  if [ -n "$SIM_PID" ]; then
    kill -TERM "$SIM_PID" 2>/dev/null
    wait "$SIM_PID" 2>/dev/null
    SIM_PID=
  fi
  stop_system
  if [ -n "$REGISTRY_B_PID" ]; then
    kill -TERM "$REGISTRY_B_PID" 2>/dev/null
    wait "$REGISTRY_B_PID" 2>/dev/null
    REGISTRY_B_PID=
  fi
  stop_postgres
}
# die (local-system.sh) stops the system; the rest goes with it.
die() {
  printf 'fleet: %s\n' "$*" >&2
  stop_everything
  exit 1
}

trap 'say; say "fleet: stopping everything it started"; stop_everything; exit 130' INT
trap 'stop_everything; exit 143' TERM HUP

for a in "$REGISTRY_ADDR" "$DEVICE_ADDR"; do
  case "$a" in 127.*:*) ;; *) die "$a is not a loopback host:port" ;; esac
done
REGISTRY_B_ADDR=$(next_free "$REGISTRY_ADDR")
SERVICE_ADDR=$(next_free "$DEVICE_ADDR")
[ "$SERVICE_ADDR" != "$REGISTRY_ADDR" ] && [ "$SERVICE_ADDR" != "$REGISTRY_B_ADDR" ] ||
  die "the hub's ports run into the registries' ($REGISTRY_ADDR): move QX_DEVICE_ADDR"

[ "${QX_FLEET_KEEP:-0}" = 1 ] || rm -rf "$WORK/devices"
prepare_work
start_postgres
start_redis
start_fleet_registry "$REGISTRY_ADDR"
REGISTRY_PID=$LAST_PID
start_fleet_registry "$REGISTRY_B_ADDR"
REGISTRY_B_PID=$LAST_PID
start_hub
# The second hub relays to the second registry process.
REGISTRY_ADDR_A=$REGISTRY_ADDR
REGISTRY_ADDR=$REGISTRY_B_ADDR
start_hub_b
REGISTRY_ADDR=$REGISTRY_ADDR_A

say "fleet: making $DEVICES enrollment codes"
(umask 077 && : >"$WORK/codes.txt")
i=0
while [ $i -lt "$DEVICES" ]; do
  "$BIN/quorix-registry" code create -db "$DB" -json -log-level warn |
    sed -n 's/.*"code":"\([^"]*\)".*/\1/p' >>"$WORK/codes.txt" || die "cannot make a code"
  i=$((i + 1))
done

cat <<TEXT

The fleet runs on loopback (everything below stops when this ends).
  PostgreSQL        unix socket in $PG (database registry, user postgres)
  registry 1        http://$REGISTRY_ADDR   serve -fleet (log $WORK/registry-$REGISTRY_ADDR.log)
  registry 2        http://$REGISTRY_B_ADDR   serve -fleet (log $WORK/registry-$REGISTRY_B_ADDR.log)
  session store     redis-server on $WORK/redis.sock (password in $WORK/redis.key)
  hub 1             service http://$SERVICE_ADDR, devices http://$DEVICE_ADDR -> registry 1
  hub 2             service http://$SERVICE_ADDR_B, devices http://$DEVICE_ADDR_B -> registry 2
  simulator         $DEVICES devices x $MINERS miners, a sample each ${INTERVAL} s, state in $WORK/devices

Try, from another terminal in $(pwd):
  $BIN/quorix-registry status -db '$DB'
  $BIN/quorix-registry fleet -db '$DB'
  $BIN/quorix-registry incidents list -db '$DB' -open
TEXT
if [ "$MINUTES" -gt 0 ]; then
  say "It stops by itself after $MINUTES min; Ctrl-C stops it sooner."
else
  say "Ctrl-C stops it."
fi
say

"$BIN/quorix-device" simulate --hub "http://$DEVICE_ADDR,http://$DEVICE_ADDR_B" \
  --gateway-key-file "$WORK/gateway.key" --codes "$WORK/codes.txt" --state-dir "$WORK/devices" \
  --devices "$DEVICES" --miners "$MINERS" --interval "$INTERVAL" \
  --duration "$((MINUTES * 60))" &
SIM_PID=$!

# The run ends with the simulator, or as soon as another program ends.
alive() {
  for pid in "$HUB_PID" "$HUB_B_PID" "$REGISTRY_PID" "$REGISTRY_B_PID" "$REDIS_PID"; do
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 1
  done
}
status=0
while kill -0 "$SIM_PID" 2>/dev/null; do
  if ! alive; then
    say "fleet: a hub, a registry or the store has stopped; stopping the rest" >&2
    status=1
    break
  fi
  sleep 1 &
  wait $!
done
if [ $status -eq 0 ]; then
  wait "$SIM_PID"
  status=$?
  SIM_PID=
fi
stop_everything
exit $status
