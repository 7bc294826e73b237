# Shared by run-local.sh and demo.sh (sourced, not run): prepares a working
# directory and starts and stops the registry and the hub on loopback.
#
# Expects: BIN (directory of the three programs), WORK (working directory),
# REGISTRY_ADDR, SERVICE_ADDR, DEVICE_ADDR (host:port, all on 127.0.0.1).
# With SHARED=1 a redis-server on a unix socket in WORK holds the sessions
# and rate windows, and a second hub shares it: its device listener is
# DEVICE_ADDR_B and its service listener SERVICE_ADDR_B, the next free ports
# after DEVICE_ADDR.

# The gateway endpoint handed to devices in leases. A documentation address
# (RFC 5737): nothing ever connects to it; it only has to pass the devices'
# lease validation (a global-unicast IPv4 host and port 20580).
GATEWAY_ENDPOINT=203.0.113.10:20580
# The local run has no gateway: the agent stands in for it and connects from
# loopback, so the hub trusts gateway requests from there.
GATEWAY_SOURCE=127.0.0.1

SHARED=${SHARED:-0}
REGISTRY_PID=
HUB_PID=
HUB_B_PID=
REDIS_PID=
SERVICE_ADDR_B=
DEVICE_ADDR_B=
# Set by prepare_tls: the registry serves https and the hub trusts its CA.
REGISTRY_SCHEME=http
REGISTRY_TLS_ARGS=
HUB_REGISTRY_KEYS=

say() { printf '%s\n' "$*"; }
die() { printf 'local system: %s\n' "$*" >&2; stop_system; exit 1; }

# A random secret of 32 bytes as 64 hex digits, written owner-only.
make_secret() { # $1 file
  [ -s "$1" ] && return 0
  (umask 077 && openssl rand -hex 32 >"$1") || die "cannot write $1"
}

# A private CA and a certificate for the registry on loopback (127.0.0.1 and
# localhost), made with openssl in WORK/tls on first use; the keys are
# owner-only. Afterwards the registry serves https and the hub keeps up to 8
# connections to it.
prepare_tls() {
  T="$WORK/tls"
  mkdir -p "$T" || die "cannot create $T"
  chmod 700 "$WORK" "$T"
  if [ ! -s "$T/ca.pem" ] || [ ! -s "$T/registry.pem" ]; then
    (umask 077 &&
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
        -subj "/CN=quorix local CA" -keyout "$T/ca.key" -out "$T/ca.pem" 2>/dev/null &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -subj "/CN=localhost" -keyout "$T/registry.key" -out "$T/registry.csr" 2>/dev/null &&
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$T/ext.cnf" &&
      openssl x509 -req -in "$T/registry.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" \
        -CAcreateserial -days 365 -extfile "$T/ext.cnf" -out "$T/registry.pem" 2>/dev/null) ||
      die "cannot make the private CA and the registry certificate in $T"
  fi
  REGISTRY_SCHEME=https
  REGISTRY_TLS_ARGS="-tls-cert $T/registry.pem -tls-key $T/registry.key"
  HUB_REGISTRY_KEYS=",
  \"registry_ca_file\": \"$T/ca.pem\",
  \"registry_connections\": 8"
}

# Creates WORK on first use: the registry's and the gateway's keys, the
# gateway's X25519 key pair, and (every time, from those) the hub's device
# configuration. Everything secret is owner-only.
prepare_work() {
  mkdir -p "$WORK" || die "cannot create $WORK"
  chmod 700 "$WORK"
  make_secret "$WORK/registry.key"
  make_secret "$WORK/gateway.key"
  if [ ! -s "$WORK/gateway.pem" ]; then
    (umask 077 && openssl genpkey -algorithm X25519 -out "$WORK/gateway.pem" 2>/dev/null) ||
      die "cannot make the gateway key pair"
  fi
  # The raw 32-byte public key is the last 32 bytes of its DER form.
  GATEWAY_PUBLIC_KEY=$(openssl pkey -in "$WORK/gateway.pem" -pubout -outform DER 2>/dev/null |
    tail -c 32 | base64) || die "cannot read the gateway public key"
  printf '%s\n' "$GATEWAY_PUBLIC_KEY" >"$WORK/gateway.pub"
  SESSION_STORE=
  if [ "$SHARED" = 1 ]; then
    # The store's password reaches redis-server through an owner-only file,
    # never the command line, and the hubs through their owner-only
    # configurations.
    make_secret "$WORK/redis.key"
    (umask 077 && printf 'requirepass %s\n' "$(cat "$WORK/redis.key")" >"$WORK/redis.conf") ||
      die "cannot write $WORK/redis.conf"
    SESSION_STORE="unix://:$(cat "$WORK/redis.key")@$(pwd)/$WORK/redis.sock"
  fi
  write_hub_config "$WORK/hub.json" "$DEVICE_ADDR"
}

# The device configuration of a hub whose device listener is $2.
write_hub_config() { # $1 file, $2 listen
  store=
  [ -z "$SESSION_STORE" ] || store=",
  \"session_store\": \"$SESSION_STORE\""
  (umask 077 && cat >"$1" <<CONFIG
{
  "registry_url": "$REGISTRY_SCHEME://$REGISTRY_ADDR",
  "registry_key": "$(cat "$WORK/registry.key")",
  "gateway_key": "$(cat "$WORK/gateway.key")",
  "gateway_endpoint": "$GATEWAY_ENDPOINT",
  "gateway_public_key": "$GATEWAY_PUBLIC_KEY",
  "gateway_source": "$GATEWAY_SOURCE",
  "listen": "$2"$HUB_REGISTRY_KEYS$store
}
CONFIG
  ) || die "cannot write $1"
  chmod 600 "$1"
}

# The first port after host:port $1 that nothing listens on.
next_free() {
  host=${1%:*}
  port=${1##*:}
  while :; do
    port=$((port + 1))
    [ $port -le 65535 ] || die "no free port after $1"
    listening "$host:$port" || break
  done
  printf '%s:%s\n' "$host" "$port"
}

# True once something listens on host:port $1.
listening() {
  ss -Hltn "sport = :${1##*:}" 2>/dev/null | grep -q "${1%:*}:${1##*:}"
}

# Waits until $2 listens, failing early when process $1 has ended.
wait_listening() { # $1 pid, $2 addr, $3 name
  i=0
  while ! listening "$2"; do
    kill -0 "$1" 2>/dev/null || die "$3 ended before listening on $2 (see the lines above)"
    i=$((i + 1))
    [ $i -gt 100 ] && die "$3 does not listen on $2 after 10 s"
    sleep 0.1
  done
}

# The registry with the fleet data and, on ADMIN_ADDR, the console and its
# API (https with the run's certificate under --tls).
start_registry() {
  # REGISTRY_TLS_ARGS holds paths under WORK only, without spaces.
  # shellcheck disable=SC2086
  "$BIN/quorix-registry" serve -listen "$REGISTRY_ADDR" -db "$WORK/registry.db" \
    -key-file "$WORK/registry.key" -fleet -admin-listen "$ADMIN_ADDR" \
    -hub-url "http://$DEVICE_ADDR" $REGISTRY_TLS_ARGS &
  REGISTRY_PID=$!
  wait_listening "$REGISTRY_PID" "$REGISTRY_ADDR" "the registry"
  wait_listening "$REGISTRY_PID" "$ADMIN_ADDR" "the registry's console"
  ensure_console_admin
}

# The console's operator: an admin named console-admin whose random
# password is kept in WORK (owner-only) and reaches the registry's command on
# standard input, never on a command line.
CONSOLE_ADMIN=console-admin
ensure_console_admin() {
  pw="$WORK/console-admin.password"
  if [ -s "$pw" ] && "$BIN/quorix-registry" operator list -db "$WORK/registry.db" -json 2>/dev/null |
    grep -q "\"name\":\"$CONSOLE_ADMIN\""; then
    return 0
  fi
  (umask 077 && openssl rand -base64 18 >"$pw") || die "cannot write $pw"
  if "$BIN/quorix-registry" operator list -db "$WORK/registry.db" -json 2>/dev/null |
    grep -q "\"name\":\"$CONSOLE_ADMIN\""; then
    "$BIN/quorix-registry" operator passwd -db "$WORK/registry.db" "$CONSOLE_ADMIN" <"$pw" >/dev/null ||
      die "cannot set the password of $CONSOLE_ADMIN"
  else
    "$BIN/quorix-registry" operator add -db "$WORK/registry.db" -role admin "$CONSOLE_ADMIN" \
      <"$pw" >/dev/null || die "cannot add the operator $CONSOLE_ADMIN"
  fi
}

start_hub() {
  "$BIN/quorix-connect-hub" -listen "$SERVICE_ADDR" -device-config "$WORK/hub.json" &
  HUB_PID=$!
  wait_listening "$HUB_PID" "$SERVICE_ADDR" "the hub"
  wait_listening "$HUB_PID" "$DEVICE_ADDR" "the hub's device listener"
}

# The second hub of a shared run, on the next free ports after the first.
start_hub_b() {
  if [ -z "$DEVICE_ADDR_B" ]; then
    DEVICE_ADDR_B=$(next_free "$DEVICE_ADDR")
    SERVICE_ADDR_B=$(next_free "$DEVICE_ADDR_B")
    write_hub_config "$WORK/hub-b.json" "$DEVICE_ADDR_B"
  fi
  "$BIN/quorix-connect-hub" -listen "$SERVICE_ADDR_B" -device-config "$WORK/hub-b.json" &
  HUB_B_PID=$!
  wait_listening "$HUB_B_PID" "$SERVICE_ADDR_B" "the second hub"
  wait_listening "$HUB_B_PID" "$DEVICE_ADDR_B" "the second hub's device listener"
}

# redis-server on a unix socket in WORK only (no TCP port), saving nothing.
start_redis() {
  command -v redis-server >/dev/null || die "redis-server is not installed (./dev installs it)"
  rm -f "$WORK/redis.sock"
  redis-server "$WORK/redis.conf" --port 0 --unixsocket "$(pwd)/$WORK/redis.sock" \
    --unixsocketperm 700 --save "" --appendonly no --dir "$(pwd)/$WORK" \
    --logfile "$(pwd)/$WORK/redis.log" --daemonize no &
  REDIS_PID=$!
  i=0
  while [ ! -S "$WORK/redis.sock" ]; do
    kill -0 "$REDIS_PID" 2>/dev/null || die "redis-server ended at start (see $WORK/redis.log)"
    i=$((i + 1))
    [ $i -gt 100 ] && die "redis-server has no socket after 10 s"
    sleep 0.1
  done
}

start_system() {
  for a in "$REGISTRY_ADDR" "$ADMIN_ADDR" "$SERVICE_ADDR" "$DEVICE_ADDR"; do
    case "$a" in 127.*:*) ;; *) die "$a is not a loopback host:port" ;; esac
    listening "$a" && die "$a is in use already (is another run going on?)"
  done
  [ "$SHARED" = 1 ] && start_redis
  start_registry
  start_hub
  [ "$SHARED" = 1 ] && start_hub_b
  return 0
}

stop_hub() {
  if [ -n "$HUB_PID" ]; then
    kill -TERM "$HUB_PID" 2>/dev/null
    wait "$HUB_PID" 2>/dev/null
    HUB_PID=
  fi
}

stop_hub_b() {
  if [ -n "$HUB_B_PID" ]; then
    kill -TERM "$HUB_B_PID" 2>/dev/null
    wait "$HUB_B_PID" 2>/dev/null
    HUB_B_PID=
  fi
}

stop_system() {
  stop_hub
  stop_hub_b
  for pid in "$REGISTRY_PID" "$REDIS_PID"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  REGISTRY_PID=
  REDIS_PID=
}

# A fresh one-time enrollment code from the registry's database.
new_code() {
  "$BIN/quorix-registry" code create -db "$WORK/registry.db" -json |
    sed -n 's/.*"code":"\([^"]*\)".*/\1/p'
}
