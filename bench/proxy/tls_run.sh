#!/bin/sh
# HTTPS throughput on loopback, zolt against nginx, both terminating TLS
# with the same certificate in one run, in front of the same nginx backend:
#   handshakes  - every request on a new connection ("Connection: close"),
#                 so requests/s is new TLS handshakes per second
#   keepalive   - requests per second over kept-alive TLS connections
#   plain       - the same over kept-alive plain HTTP connections, so that
#                 the TLS part of a request's cost shows apart from the rest
# Each row also gives the target's CPU time per request (user + system) and
# its system calls per request (with perf, when it may trace).
# Usage: bench/proxy/tls_run.sh [seconds per run, default 10] [connections, default 64]
# (ROUNDS=n: rounds of the comparison, default 3, the targets measured in
# turns and compared by their medians. SERVER_CPUS, CLIENT_CPUS,
# BACKEND_CPUS: taskset lists that pin the proxies (nginx with as many
# workers as SERVER_CPUS names), wrk and the backend apart, as in run.sh.
# BASELINE=path/to/zolt: a second zolt binary, measured in the same turns
# as "base", to compare a change with what it changes.)
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
DURATION="${1:-10}"
CONNS="${2:-64}"

[ "$(id -u)" -eq 0 ] || { echo "zolt's TLS front address is port 443: run as root"; exit 1; }
require_packages
build_zolt

bench_init tls-bench
FRONT=127.0.0.77
BASE_FRONT=127.0.0.78
BACKEND_PORT=19201
NGINX_PORT=19202
NGINX_PLAIN_PORT=19203
ZOLT_PLAIN_PORT=19204

# One P-256 certificate for both servers.
bench_certificate

backend_conf backend $FRONT:$BACKEND_PORT
nginx_conf proxy "upstream backend { server $FRONT:$BACKEND_PORT; keepalive 100; }
  server {
    listen $FRONT:$NGINX_PORT ssl;
    listen $FRONT:$NGINX_PLAIN_PORT;
    ssl_certificate $RUN/bench.crt;
    ssl_certificate_key $RUN/bench.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    access_log off;
    $(nginx_proxy_location)
  }"

SERVER_CPUS="${SERVER_CPUS:-}"
CLIENT_CPUS="${CLIENT_CPUS:-}"
BACKEND_CPUS="${BACKEND_CPUS:-}"
# nginx 1.22 counts the machine's processors for "auto", not its own.
[ -n "$SERVER_CPUS" ] &&
  sed -i "s/^worker_processes auto;/worker_processes $(cpu_count "$SERVER_CPUS");/" "$RUN/proxy.conf"
[ -n "$BACKEND_CPUS" ] &&
  sed -i "s/^worker_processes auto;/worker_processes $(cpu_count "$BACKEND_CPUS");/" "$RUN/backend.conf"
start_nginx backend "$BACKEND_CPUS"
start_nginx proxy "$SERVER_CPUS"
PID_nginx=$!
ZOLT_CPUS=$SERVER_CPUS

zolt_conf() {  # FILE FRONT: a configuration for zolt on FRONT:443 and a plain port
  cat >"$1" <<CONF
Routes:
  "$2:443->$FRONT:$BACKEND_PORT": bench.example
  "$2:$ZOLT_PLAIN_PORT->$FRONT:$BACKEND_PORT": bench.example
AutoCert: false
AlwaysHTTPS: false
Certs:
  bench.example: $RUN/bench.crt, $RUN/bench.key
CONF
}
zolt_conf "$RUN/zolt.yml" $FRONT
start_zolt zolt.yml /dev/null
PID_zolt=$ZOLT_PID
TARGETS="nginx:$FRONT:$NGINX_PORT zolt:$FRONT:443"
PLAIN_TARGETS="nginx:$FRONT:$NGINX_PLAIN_PORT zolt:$FRONT:$ZOLT_PLAIN_PORT"
BASELINE="${BASELINE:-}"
if [ -n "$BASELINE" ]; then
  mkdir -p "$RUN/base"
  zolt_conf "$RUN/base/zolt.yml" $BASE_FRONT
  start_zolt zolt.yml /dev/null "$BASELINE" "$RUN/base"
  PID_base=$ZOLT_PID
  TARGETS="$TARGETS base:$BASE_FRONT:443"
  PLAIN_TARGETS="$PLAIN_TARGETS base:$BASE_FRONT:$ZOLT_PLAIN_PORT"
fi

wait_http --resolve "bench.example:$BACKEND_PORT:$FRONT" "http://bench.example:$BACKEND_PORT/"
TARGET=$BENIGN_TARGET
for t in $TARGETS; do
  hostport=${t#*:}
  wait_http --resolve "bench.example:${hostport#*:}:${hostport%:*}" "https://bench.example:${hostport#*:}/"
  check=$(curl -sk -o /dev/null -w '%{http_code}' --resolve "bench.example:${hostport#*:}:${hostport%:*}" \
    "https://bench.example:${hostport#*:}$TARGET")
  [ "$check" = 200 ] || { echo "${t%%:*} answered $check"; exit 1; }
done
for t in $PLAIN_TARGETS; do
  check=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: bench.example" "http://${t#*:}$TARGET")
  [ "$check" = 200 ] || { echo "${t%%:*} answered $check over plain HTTP"; exit 1; }
done

measure() {  # mix name host:port [extra header]
  mix=$1 name=$2 hostport=$3
  scheme=https
  [ "$mix" = plain ] && scheme=http
  (pinned "$CLIENT_CPUS" wrk -t2 -c"$CONNS" -d2s -H "Host: bench.example" ${4:+-H "$4"} \
    "$scheme://$hostport$TARGET") >/dev/null
  pid=$(eval echo "\$PID_$name")
  before=$(cpu_ticks "$pid")
  syscalls_begin "$pid" "$DURATION"
  out=$(pinned "$CLIENT_CPUS" wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: bench.example" \
    ${4:+-H "$4"} "$scheme://$hostport$TARGET")
  after=$(cpu_ticks "$pid")
  wrk_stats "$out"
  cpu=$(cpu_per_request "$before" "$after" "$WRK_REQUESTS")
  syscalls_end "$WRK_REQUESTS"
  printf '%-10s %-6s %12s %10s %10s %18s %9s  %s\n' "$mix" "$name" "$WRK_RPS" "$WRK_P50" "$WRK_P99" \
    "$cpu" "$SYSCALLS" "$WRK_ERRS"
  eval "ROUND_RPS_${mix}_$name=\"\${ROUND_RPS_${mix}_$name:-} $WRK_RPS\""
  eval "ROUND_CPU_${mix}_$name=\"\${ROUND_CPU_${mix}_$name:-} ${cpu%% *}\""
}
median() {  # values... : the middle one (the lower middle of an even count)
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

# The machine's speed drifts by a third within minutes on shared hosts: the
# targets are measured in turns, ROUNDS times, and compared by medians.
ROUNDS="${ROUNDS:-3}"
echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, GET $TARGET over HTTPS"
printf '%-10s %-6s %12s %10s %10s %18s %9s\n' "mix" "target" "requests/s" "p50" "p99" \
  "CPU us/req (u+s)" "syscalls"
for r in $(seq "$ROUNDS"); do
  echo "round $r of $ROUNDS:"
  for t in $TARGETS; do measure handshakes "${t%%:*}" "${t#*:}" "Connection: close"; done
  for t in $TARGETS; do measure keepalive "${t%%:*}" "${t#*:}"; done
  for t in $PLAIN_TARGETS; do measure plain "${t%%:*}" "${t#*:}"; done
done
echo "median of $ROUNDS rounds:"
for mix in handshakes keepalive plain; do
  for t in $TARGETS; do
    name=${t%%:*}
    # shellcheck disable=SC2046
    rps=$(median $(eval echo "\$ROUND_RPS_${mix}_$name"))
    # shellcheck disable=SC2046
    cpu=$(median $(eval echo "\$ROUND_CPU_${mix}_$name"))
    printf '%-10s %-6s %12s %33s\n' "$mix" "$name" "$rps" "$cpu"
    eval "RPS_${mix}_$name=$rps; CPU_${mix}_$name=$cpu"
  done
done

awk -v zh="$RPS_handshakes_zolt" -v nh="$RPS_handshakes_nginx" \
  -v zk="$RPS_keepalive_zolt" -v nk="$RPS_keepalive_nginx" 'BEGIN {
  printf "zolt/nginx: new handshakes/s %.2fx, keep-alive requests/s %.2fx (bar: at least 0.8x)\n", zh/nh, zk/nk
}'
for t in $TARGETS; do
  name=${t%%:*}
  awk -v k="$(eval echo "\$CPU_keepalive_$name")" -v p="$(eval echo "\$CPU_plain_$name")" -v n="$name" \
    'BEGIN { printf "%s: TLS part of a kept-alive request %.1f us of CPU (%.1f with TLS, %.1f plain)\n", n, k - p, k, p }'
done
if [ -n "$BASELINE" ]; then
  awk -v zh="$RPS_handshakes_zolt" -v bh="$RPS_handshakes_base" \
    -v zk="$RPS_keepalive_zolt" -v bk="$RPS_keepalive_base" 'BEGIN {
    printf "zolt/base: new handshakes/s %.2fx, keep-alive requests/s %.2fx\n", zh/bh, zk/bk
  }'
fi
