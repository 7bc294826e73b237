#!/bin/sh
# ./dev run: the registry and the hub on loopback, in the foreground, with a
# working directory var/ made on first use. Ctrl-C stops both.
#
# Addresses can be moved with QX_REGISTRY_ADDR, QX_SERVICE_ADDR and
# QX_DEVICE_ADDR (loopback only).
#
# --shared: a redis-server on a unix socket in var/ and two hubs sharing it
# for their sessions and rate windows; the second hub listens on the next
# free ports after the first one's device listener.
#
# --tls: the registry serves https with a certificate from a private CA made
# in var/ (kept across runs), and the hub trusts that CA (registry_ca_file)
# and keeps its registry connections alive (registry_connections).
set -u
TLS=
SHARED=0
for a in "$@"; do
  case "$a" in
    --tls) TLS=1 ;;
    --shared) SHARED=1 ;;
    *) printf 'run: unknown option %s\n' "$a" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
BIN=${QX_BIN:-build}
WORK=var
REGISTRY_ADDR=${QX_REGISTRY_ADDR:-127.0.0.1:9090}
ADMIN_ADDR=${QX_ADMIN_ADDR:-127.0.0.1:9091}
SERVICE_ADDR=${QX_SERVICE_ADDR:-127.0.0.1:9080}
DEVICE_ADDR=${QX_DEVICE_ADDR:-127.0.0.1:9081}
. scripts/local-system.sh

trap 'say; say "stopping the hubs, the registry and the store"; stop_system; exit 0' INT TERM
[ -n "$TLS" ] && prepare_tls
prepare_work
start_system
CODE=$(new_code)
[ -n "$CODE" ] || die "cannot create an enrollment code"

D="$BIN/quorix-device --state $WORK/device.json"
SHARED_TEXT=
[ "$SHARED" = 1 ] && SHARED_TEXT="
Shared sessions: a second hub shares one Redis with the first.
  second hub        service http://$SERVICE_ADDR_B, devices http://$DEVICE_ADDR_B
  session store     redis-server on $WORK/redis.sock (password in $WORK/redis.key)
  A session opened through one hub serves on the other: add --hub http://$DEVICE_ADDR_B
  to session or sample to talk to the second hub.
"
cat <<TEXT

The connect hub is running on loopback.
  service listener  http://$SERVICE_ADDR  (GET /healthz, /readyz, /api/v1/system)
  device listener   http://$DEVICE_ADDR  (what devices talk to; /bootstrap/, /exchange/, /control/)
  registry          $REGISTRY_SCHEME://$REGISTRY_ADDR  (database $WORK/registry.db)
  fleet console     $REGISTRY_SCHEME://$ADMIN_ADDR/
                    log in as $CONSOLE_ADMIN with the password $(cat "$WORK/console-admin.password")
                    (kept in $WORK/console-admin.password)
  working directory $WORK/ (keys and configuration, owner-only)

A fresh enrollment code (one use, valid 24 h):
  $CODE
$SHARED_TEXT
Try, from another terminal in $(pwd):
  $D enroll --hub http://$DEVICE_ADDR --code $CODE --name rig-1
  $D restore
  $D session --gateway-key-file $WORK/gateway.key
  $D sample --gateway-key-file $WORK/gateway.key --synthetic 4 --count 3
  $D show
  $BIN/quorix-registry devices list -db $WORK/registry.db
  $BIN/quorix-registry samples show -db $WORK/registry.db DEVICE_ID
  $BIN/quorix-registry device revoke -db $WORK/registry.db DEVICE_ID
  $BIN/quorix-registry code create -db $WORK/registry.db        (another code)

--gateway-key-file lets the agent stand in for the tunnel gateway, which this
local run does not have. Ctrl-C stops everything this run started.
TEXT

# Any program ending on its own ends the run.
alive() {
  for pid in "$HUB_PID" "$REGISTRY_PID" "$HUB_B_PID" "$REDIS_PID"; do
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 1
  done
}
while alive; do
  sleep 1 &
  wait $!
done
say "a hub, the registry or the store has stopped; stopping the rest"
stop_system
exit 1
