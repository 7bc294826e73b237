#!/bin/sh
# ./dev demo: the registry and the hub on loopback with one device agent
# driven through every phase, each step printed with its result. Runs in a
# fresh var/demo/ on ports of its own (19080, 19081, 19090), so it can run
# beside ./dev run. Exits 0 when every step ended as expected.
#
# --shared: two hubs sharing one Redis (in var/demo-shared/): a session
# opened through one serves samples on the other and outlives a restart,
# and a revocation is seen through both.
set -u
cd "$(dirname "$0")/.."
SHARED=0
for a in "$@"; do
  case "$a" in
    --shared) SHARED=1 ;;
    *) printf 'demo: unknown option %s\n' "$a" >&2; exit 2 ;;
  esac
done
BIN=${QX_BIN:-build}
WORK=var/demo
[ "$SHARED" = 1 ] && WORK=var/demo-shared
REGISTRY_ADDR=${QX_DEMO_REGISTRY_ADDR:-127.0.0.1:19090}
SERVICE_ADDR=${QX_DEMO_SERVICE_ADDR:-127.0.0.1:19080}
DEVICE_ADDR=${QX_DEMO_DEVICE_ADDR:-127.0.0.1:19081}
ADMIN_ADDR=${QX_DEMO_ADMIN_ADDR:-127.0.0.1:19091}
. scripts/local-system.sh

trap 'say; say "interrupted"; stop_system; exit 130' INT TERM
rm -rf "$WORK"
N=0
FAILED=0

# step EXPECT TITLE COMMAND...: runs the command and judges it. EXPECT is ok
# or the refusal code the command must fail with.
step() {
  expect=$1
  title=$2
  shift 2
  N=$((N + 1))
  say ""
  say "[$N] $title"
  say "    \$ $*"
  out=$("$@" 2>&1)
  rc=$?
  printf '%s\n' "$out" | sed 's/^/    /'
  if [ "$expect" = ok ]; then
    if [ $rc -eq 0 ]; then say "    => ok"; else say "    => FAILED (exit status $rc)"; FAILED=$((FAILED + 1)); fi
  elif [ $rc -ne 0 ] && printf '%s' "$out" | grep -q "$expect"; then
    say "    => refused with $expect, as expected"
  else
    say "    => UNEXPECTED: wanted a refusal with $expect (exit status $rc)"
    FAILED=$((FAILED + 1))
  fi
}

D="$BIN/quorix-device --state $WORK/device.json"
GW="--gateway-key-file $WORK/gateway.key"
R="$BIN/quorix-registry"

say "[0] starting the registry ($REGISTRY_ADDR) and the hub (service $SERVICE_ADDR, devices $DEVICE_ADDR)"
[ "$SHARED" = 1 ] && say "    with a second hub and a redis-server for their sessions and rate windows"
prepare_work
start_system
say "    => both listening; gateway endpoint in leases: $GATEWAY_ENDPOINT (never contacted)"

CODE=$(new_code)
[ -n "$CODE" ] || die "cannot create an enrollment code"
say ""
say "[*] the operator creates a one-time enrollment code: $CODE"

step ok "enrol with the code and the machine's own networks (ip -json)" \
  $D enroll --hub "http://$DEVICE_ADDR" --code "$CODE" --name demo-rig --snapshot auto
ID=$($D --json show 2>/dev/null | sed -n 's/.*"device_id":"\([^"]*\)".*/\1/p')
step ok "what the agent keeps (the private keys stay in the owner-only state file)" $D show
step ok "prove the key on the bootstrap path and fetch a fresh lease" $D restore
step ok "prove the key through the gateway (the agent stands in for it) for a session" $D session $GW
step ok "send three telemetry samples about four miners" $D sample $GW --synthetic 4 --count 3
step ok "the registry holds the samples" $R samples show -db "$WORK/registry.db" -n 3 "$ID"

if [ "$SHARED" = 1 ]; then
  A="--hub http://$DEVICE_ADDR"
  B="--hub http://$DEVICE_ADDR_B"
  say ""
  say "[*] a second hub shares the session store: devices http://$DEVICE_ADDR_B"
  step ok "a new session through the first hub" $D session $GW $A
  step ok "samples through the second hub with that session" $D sample $GW $B --synthetic 4 --count 2
  say ""
  say "[*] restarting the first hub: the sessions live in the shared store"
  stop_hub
  start_hub
  step ok "a sample through the restarted hub with the same session" $D sample $GW $A
  step ok "the operator revokes the device in the registry" $R device revoke -db "$WORK/registry.db" "$ID"
  step CONNECT_DEVICE_REVOKED "a sample through the second hub (it ends the device's sessions)" \
    $D sample $GW $B
  step CONNECT_SESSION_REQUIRED "the first hub no longer knows the session either" $D sample $GW $A
  step CONNECT_DEVICE_REVOKED "and the device cannot get a new session" $D session $GW $A
else
  say ""
  say "[*] restarting the hub: sessions live only in its memory, devices in the registry"
  stop_hub
  start_hub
  step CONNECT_SESSION_REQUIRED "a sample with the session from before the restart" $D sample $GW
  step ok "the device proves itself again and carries on (a new session is opened)" \
    $D sample $GW --synthetic 4 --count 2
  step ok "the operator revokes the device in the registry" $R device revoke -db "$WORK/registry.db" "$ID"
  step CONNECT_DEVICE_REVOKED "a sample from the revoked device (the hub drops its sessions)" $D sample $GW
  step CONNECT_SESSION_REQUIRED "its session token is refused from now on" $D sample $GW
  step CONNECT_DEVICE_REVOKED "and it cannot get a new session" $D session $GW
  step CONNECT_DEVICE_REVOKED "nor a new lease" $D restore
fi

stop_system
say ""
say "The demo device in the fleet console: start its registry again with"
say "  $BIN/quorix-registry serve -db $WORK/registry.db -key-file $WORK/registry.key -fleet -admin-listen $ADMIN_ADDR"
say "then open $REGISTRY_SCHEME://$ADMIN_ADDR/devices/$ID and log in as $CONSOLE_ADMIN"
say "with the password in $WORK/console-admin.password."
if [ $FAILED -eq 0 ]; then
  say "demo finished: all $N steps ended as expected; everything it started is stopped"
  exit 0
fi
say "demo finished: $FAILED of $N steps did not end as expected"
exit 1
