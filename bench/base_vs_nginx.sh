#!/bin/sh
# Loads the hub's GET /healthz and an nginx serving the same three bodies and
# headers, both on loopback, with wrk in interleaved rounds, and prints
# requests/s and p99 latency for each and the hub/nginx ratios.
#
#   bench/base_vs_nginx.sh [hub-binary]      (default: build/quorix-connect-hub)
#
# Medians over the rounds decide, and the server CPU time per request is
# shown too: on a shared machine it varies far less than the throughput.
#
# With METRICS=1 two more hubs take part in the same rounds, both with a
# device configuration, one of them with "metrics_listen": their CPU time per
# request on /healthz shows what counting costs (target: within 5%). With
# LOG=1 the same pair compares a hub with "log":"json" (at info, standard
# error in a file) against one without a log instead (target: within 5%).
#
# Settings (environment): ROUNDS (5), SECONDS_PER_ROUND (4), THREADS (2),
# CONNECTIONS (64), HUB_PORT (19180), NGINX_PORT (19181), NGINX_WORKERS (auto),
# METRICS (0; with 1 also ports HUB_PORT+2 to HUB_PORT+6).
# nginx-light and wrk are installed with apt-get when missing.
set -eu
cd "$(dirname "$0")/.."

HUB=${1:-build/quorix-connect-hub}
ROUNDS=${ROUNDS:-5}
SECS=${SECONDS_PER_ROUND:-4}
THREADS=${THREADS:-2}
CONNS=${CONNECTIONS:-64}
HUB_PORT=${HUB_PORT:-19180}
NGINX_PORT=${NGINX_PORT:-19181}
NGINX_WORKERS=${NGINX_WORKERS:-auto}

[ -x "$HUB" ] || { echo "no hub binary at $HUB (build it first)" >&2; exit 2; }

need=""
command -v wrk >/dev/null 2>&1 || need="$need wrk"
[ -x /usr/sbin/nginx ] || need="$need nginx-light"
if [ -n "$need" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing$need" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $need >/dev/null
fi

dir=$(mktemp -d)
hub_pid=""
nginx_pid=""
off_pid=""
on_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  [ -n "$off_pid" ] && kill "$off_pid" 2>/dev/null && wait "$off_pid" 2>/dev/null
  [ -n "$on_pid" ] && kill "$on_pid" 2>/dev/null && wait "$on_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

"$HUB" -listen "127.0.0.1:$HUB_PORT" &
hub_pid=$!

wait_up() { # $1 port
  i=0
  until curl -s -o /dev/null "http://127.0.0.1:$1/healthz"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "nothing answers on port $1" >&2; exit 1; }
    sleep 0.05
  done
}
wait_up "$HUB_PORT"

METRICS=${METRICS:-0}
LOG=${LOG:-0}
on_keys=",\"metrics_listen\":\"127.0.0.1:$((HUB_PORT + 6))\""
what="metrics on/off"
if [ "$LOG" = 1 ]; then
  METRICS=1
  on_keys=',"log":"json"'
  what="log json/none"
fi
OFF_PORT=$((HUB_PORT + 2))
ON_PORT=$((HUB_PORT + 3))
if [ "$METRICS" = 1 ]; then
  # The registry is never called: /healthz is all these hubs serve here.
  config='{"registry_url":"http://127.0.0.1:9","registry_key":"bench","gateway_key":"bench"'
  echo "$config,\"listen\":\"127.0.0.1:$((HUB_PORT + 4))\"}" > "$dir/off.json"
  echo "$config,\"listen\":\"127.0.0.1:$((HUB_PORT + 5))\"$on_keys}" > "$dir/on.json"
  "$HUB" -listen "127.0.0.1:$OFF_PORT" -device-config "$dir/off.json" &
  off_pid=$!
  "$HUB" -listen "127.0.0.1:$ON_PORT" -device-config "$dir/on.json" 2>"$dir/on.log" &
  on_pid=$!
  wait_up "$OFF_PORT"
  wait_up "$ON_PORT"
fi

# The system body carries the hub's build identity; nginx serves the same
# text (backslashes and quotes escaped for its configuration syntax).
system_body=$(curl -s "http://127.0.0.1:$HUB_PORT/api/v1/system" | sed "s/\\\\/\\\\\\\\/g; s/'/\\\\'/g")

# nginx answers exactly what the hub answers (it adds its own Server header,
# which cannot be removed without extra modules).
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$dir/nginx.conf" <<EOF
$user_line
worker_processes $NGINX_WORKERS;
error_log $dir/error.log warn;
pid $dir/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    default_type "application/json; charset=utf-8";
    add_header Cache-Control "no-store" always;
    add_header X-Content-Type-Options "nosniff" always;
    location = /healthz { return 200 '{"status":"ok"}\n'; }
    location = /readyz { return 200 '{"status":"ready"}\n'; }
    location = /api/v1/system { return 200 '$system_body\n'; }
  }
}
EOF

/usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -g "daemon off;" &
nginx_pid=$!
wait_up "$NGINX_PORT"

for route in /healthz /readyz /api/v1/system; do
  a=$(curl -s "http://127.0.0.1:$HUB_PORT$route" | od -c)
  b=$(curl -s "http://127.0.0.1:$NGINX_PORT$route" | od -c)
  [ "$a" = "$b" ] || { echo "bodies differ on $route" >&2; exit 1; }
done

# CPU time in nanoseconds used so far by the given processes, all their
# threads included (the scheduler's own account, exact to the nanosecond).
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk -v t=0 '{ t += $1 } END { printf "%.0f\n", t }'
}
ticks() {
  t=0
  for p in "$@"; do
    t=$((t + $(cpu_ns "$p")))
  done
  echo "$t"
}

# One wrk run: prints "<requests/s> <p99 in microseconds> <server CPU
# microseconds per request>".
load() { # $1 port, $2 seconds, rest: the server's processes
  port=$1 secs=$2
  shift 2
  t0=$(ticks "$@")
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${secs}s" --latency "http://127.0.0.1:$port/healthz")
  t1=$(ticks "$@")
  echo "$out" | awk -v ns=$((t1 - t0)) '
    function us(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v + 0 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000000 }
      return v + 0
    }
    /^ +99%/ { p99 = us($2) }
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    END { printf "%.0f %.0f %.2f\n", rps, p99, n ? ns / 1000 / n : 0 }'
}

nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
load "$HUB_PORT" 1 "$hub_pid" >/dev/null
load "$NGINX_PORT" 1 $nginx_workers >/dev/null

echo "GET /healthz, wrk -t$THREADS -c$CONNS, $ROUNDS rounds of ${SECS}s each, interleaved"
printf '%-6s %-6s %12s %10s %14s\n' round server "requests/s" "p99 (us)" "CPU us/request"
results="$dir/results"
: > "$results"
r=1
while [ $r -le "$ROUNDS" ]; do
  # Alternate who goes first so neither always gets the cooler machine.
  if [ $((r % 2)) -eq 1 ]; then order="hub nginx"; else order="nginx hub"; fi
  for who in $order; do
    case $who in
      hub) set -- $(load "$HUB_PORT" "$SECS" "$hub_pid") ;;
      nginx) set -- $(load "$NGINX_PORT" "$SECS" $nginx_workers) ;;
    esac
    printf '%-6s %-6s %12s %10s %14s\n' "$r" "$who" "$1" "$2" "$3"
    echo "$who $1 $2 $3" >> "$results"
  done
  r=$((r + 1))
done

# Medians: on a shared machine a single disturbed round should not decide.
for who in hub nginx; do
  for col in 2 3 4; do
    awk -v w="$who" -v c="$col" '$1 == w { print $c }' "$results" | sort -n |
      awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'
  done | tr '\n' ' ' | awk -v w="$who" '{ printf "median %-6s %12.0f %10.0f %14.2f\n", w, $1, $2, $3 }'
done | tee "$dir/medians"
awk '
  { rps[$2] = $3; p99[$2] = $4; cpu[$2] = $5 }
  END {
    printf "ratio hub/nginx: requests/s %.3f (target >= 1.0), p99 %.3f (target <= 1.0), CPU per request %.3f\n",
      rps["hub"] / rps["nginx"], p99["hub"] / p99["nginx"], cpu["hub"] / cpu["nginx"]
  }' "$dir/medians"
if [ "$METRICS" = 1 ]; then
  # Both hubs loaded at once, each by its own wrk, so that both meet the same
  # machine: on a shared one, CPU time per request moves with the load around
  # it, and only a paired measurement compares like with like.
  echo "$what, GET /healthz, both at once, $ROUNDS rounds of ${SECS}s"
  half=$((CONNS / 2))
  : > "$dir/pairs"
  r=1
  while [ $r -le "$ROUNDS" ]; do
    a0=$(ticks "$off_pid"); b0=$(ticks "$on_pid")
    wrk -t1 -c"$half" -d"${SECS}s" "http://127.0.0.1:$OFF_PORT/healthz" > "$dir/off.out" &
    w=$!
    wrk -t1 -c"$half" -d"${SECS}s" "http://127.0.0.1:$ON_PORT/healthz" > "$dir/on.out"
    wait $w
    a1=$(ticks "$off_pid"); b1=$(ticks "$on_pid")
    noff=$(awk '/ requests in / {print $1}' "$dir/off.out")
    non=$(awk '/ requests in / {print $1}' "$dir/on.out")
    awk -v r="$r" -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v na="$noff" -v nb="$non" 'BEGIN {
      off = a / na / 1000; on = b / nb / 1000
      printf "round %d: CPU us/request off %.2f on %.2f, on/off %.3f\n", r, off, on, on / off
    }' | tee -a "$dir/pairs"
    r=$((r + 1))
  done
  awk '{ print $NF }' "$dir/pairs" | sort -n | awk -v w="$what" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %s, CPU per request: %.3f (%s)\n", w, m, (m <= 1.05 && m >= 0.95) ? "within 5%" : "outside 5%"
  }'
fi
