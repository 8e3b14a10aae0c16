#!/bin/sh
# Requests per second and p50/p99 latency, measured with wrk in one run on
# loopback, for the same backend reached three ways:
#   (a) directly, (b) through nginx as a plain proxy_pass reverse proxy with
#   upstream keep-alive, (c) through nginx with ModSecurity v3 and the OWASP
#   Core Rule Set (blocking, paranoia level 1), (d) through zolt (standard
#   output to /dev/null), and on the GET mix (e) through a benchmark-only
#   build of zolt without request inspection, which measures the proxy path
#   alone.
# The backend is an nginx server answering a small fixed page. The request
# is a benign GET with a query string, three cookies and a browser
# User-Agent; a form mix posts a benign URL-encoded form. Another mix posts a multipart upload of a 10 KB PNG and a
# form field, which zolt decodes and encodes again.
# Each row also gives the target's CPU time per request (user + system, of
# nginx's master and workers or of zolt's process) and its system calls
# per request (with perf, when it may trace).
# Usage: bench/proxy/run.sh [seconds per run, default 10] [connections, default 64]
# (ROUNDS=n in the environment: rounds of the GET comparison, default 3.
# SERVER_CPUS, CLIENT_CPUS, BACKEND_CPUS: taskset lists that pin the proxies
# (nginx with as many workers as SERVER_CPUS names, zolt, ModSecurity),
# wrk and the backend apart, so that each proxy gets the same processors
# and the others do not take them.
# PAGE_ONLY=1: only the rewriting mix (the 100 KB page, plain and gzip),
# ROUNDS times in turns. ZOLT_BEFORE=path: another zolt binary, measured in
# the same turns on every mix but the upload as "before", to compare a change.)
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
DURATION="${1:-10}"
CONNS="${2:-64}"

MODSEC_MODULE=/usr/lib/nginx/modules/ngx_http_modsecurity_module.so
need=""
[ -f "$MODSEC_MODULE" ] || need="$need libnginx-mod-http-modsecurity"
[ -d /usr/share/modsecurity-crs/rules ] || need="$need modsecurity-crs"
require_packages $need
PAGE_ONLY="${PAGE_ONLY:-}"
build_zolt
[ -n "$PAGE_ONLY" ] || build_zolt_noinspect

bench_init bench
BACKEND_PORT=19101
NGINX_PORT=19102
ZOLT_PORT=19103
MODSEC_PORT=19104
BARE_PORT=19105

# A 100 KB HTML page with two forms and a server banner, for the rewriting
# mix: rows of a table as many as fit between the first form and the
# second form with the banner after it.
python3 - "$RUN" <<'PY'
import sys
head = "<!DOCTYPE html><html><body><form action=\"/search\"><input name=q></form><table>"
tail = ("</table><form method=post action=\"/cart\"><input name=item></form>"
        "<address>Apache/2.4.29 (Ubuntu) Server at bench.example Port 80</address></body></html>\n")
rows, size = [], len(head) + len(tail)
while True:
    row = "<tr><td>item %d</td><td>in stock</td><td>%d.99</td></tr>\n" % (len(rows), len(rows))
    if size + len(row) > 102400:
        break
    rows.append(row)
    size += len(row)
open(sys.argv[1] + "/page.html", "w").write(head + "".join(rows) + tail)
PY
backend_conf backend 127.0.0.1:$BACKEND_PORT \
  "location = /page { default_type text/html; gzip on; gzip_types text/html; alias $RUN/page.html; }"
nginx_conf proxy "upstream backend { server 127.0.0.1:$BACKEND_PORT; keepalive 100; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    $(nginx_proxy_location)
  }"

# The packaged engine settings, switched to blocking and without the audit
# log, then the Core Rule Set as packaged (paranoia level 1), included file
# by file since the engine has no optional includes.
cat >"$RUN/modsec.conf" <<CONF
Include /etc/nginx/modsecurity.conf
SecRuleEngine On
SecAuditEngine Off
SecTmpDir $RUN
SecDataDir $RUN
Include /etc/modsecurity/crs/crs-setup.conf
Include /etc/modsecurity/crs/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf
Include /usr/share/modsecurity-crs/rules/*.conf
Include /etc/modsecurity/crs/RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf
CONF
nginx_conf modsecproxy "upstream backend { server 127.0.0.1:$BACKEND_PORT; keepalive 100; }
  server {
    listen 127.0.0.1:$MODSEC_PORT;
    modsecurity on;
    modsecurity_rules_file $RUN/modsec.conf;
    $(nginx_proxy_location)
  }" "load_module $MODSEC_MODULE;"

SERVER_CPUS="${SERVER_CPUS:-}"
CLIENT_CPUS="${CLIENT_CPUS:-}"
BACKEND_CPUS="${BACKEND_CPUS:-}"
if [ -n "$SERVER_CPUS" ]; then
  # nginx 1.22 counts the machine's processors for "auto", not its own.
  for conf in proxy modsecproxy; do
    sed -i "s/^worker_processes auto;/worker_processes $(cpu_count "$SERVER_CPUS");/" "$RUN/$conf.conf"
  done
fi
[ -n "$BACKEND_CPUS" ] && sed -i "s/^worker_processes auto;/worker_processes $(cpu_count "$BACKEND_CPUS");/" "$RUN/backend.conf"
start_nginx modsecproxy "$SERVER_CPUS"
PID_modsec=$!
start_nginx backend "$BACKEND_CPUS"
PID_backend=$!
start_nginx proxy "$SERVER_CPUS"
PID_nginx=$!
ZOLT_CPUS=$SERVER_CPUS

cat >"$RUN/zolt.yml" <<CONF
Routes:
  "127.0.0.1:$ZOLT_PORT->127.0.0.1:$BACKEND_PORT": bench.example
CONF
start_zolt zolt.yml /dev/null
PID_zolt=$ZOLT_PID
cat >"$RUN/bare.yml" <<CONF
Routes:
  "127.0.0.1:$BARE_PORT->127.0.0.1:$BACKEND_PORT": bench.example
CONF
if [ -z "$PAGE_ONLY" ]; then
  mkdir -p "$RUN/bare"
  start_zolt "$RUN/bare.yml" /dev/null "$ROOT/build-noinspect/zolt" "$RUN/bare"
  PID_bare=$ZOLT_PID
fi

ZOLT_BEFORE="${ZOLT_BEFORE:-}"
BEFORE_PORT=19106
PORTS="$BACKEND_PORT $NGINX_PORT $ZOLT_PORT $MODSEC_PORT"
[ -n "$PAGE_ONLY" ] || PORTS="$PORTS $BARE_PORT"
if [ -n "$ZOLT_BEFORE" ]; then
  cat >"$RUN/before.yml" <<CONF
Routes:
  "127.0.0.1:$BEFORE_PORT->127.0.0.1:$BACKEND_PORT": bench.example
CONF
  mkdir -p "$RUN/before"
  start_zolt "$RUN/before.yml" /dev/null "$ZOLT_BEFORE" "$RUN/before"
  PID_before=$ZOLT_PID
  PORTS="$PORTS $BEFORE_PORT"
fi
for port in $PORTS; do
  wait_http "http://127.0.0.1:$port/"
done
blocked=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: bench.example" "http://127.0.0.1:$MODSEC_PORT/?q=1%27%20union%20select%20password%20from%20users--")
[ "$blocked" = 403 ] || { echo "ModSecurity did not block an injection ($blocked)"; exit 1; }

TARGET=$BENIGN_TARGET
UA=$BENIGN_UA

check=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: bench.example" "http://127.0.0.1:$ZOLT_PORT$TARGET")
[ "$check" = 200 ] || { echo "zolt answered $check"; exit 1; }

measure() {  # variable, name, port, path, then more wrk options
  var=$1 name=$2 port=$3 path=$4
  shift 4
  # A short warm-up fills the connection pools.
  (pinned "$CLIENT_CPUS" wrk -t2 -c"$CONNS" -d2s -H "Host: bench.example" -H "User-Agent: $UA" \
    "$@" "http://127.0.0.1:$port$path") >/dev/null
  pid=$(eval echo "\$PID_$name")
  before=$(cpu_ticks "$pid")
  syscalls_begin "$pid" "$DURATION"
  out=$(pinned "$CLIENT_CPUS" wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency \
    -H "Host: bench.example" -H "User-Agent: $UA" "$@" "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$pid")
  wrk_stats "$out"
  cpu=$(cpu_per_request "$before" "$after" "$WRK_REQUESTS")
  syscalls_end "$WRK_REQUESTS"
  calls=$SYSCALLS
  printf '%-8s %12s %10s %10s %18s %9s  %s\n' "$name" "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$cpu" \
    "$calls" "$WRK_ERRS"
  eval "RPS_${var}_$name=$WRK_RPS; P99_${var}_$name=$WRK_P99; CPU_${var}_$name='${cpu%% *}'"
}
header() {
  printf '%-8s %12s %10s %10s %18s %9s\n' "target" "requests/s" "p50" "p99" "CPU us/req (u+s)" \
    "syscalls"
}

# The machine's speed drifts by a fifth and more within a minute on shared
# hosts, so nginx, zolt and bare are measured in turns, ROUNDS times, and
# compared by their medians.
ROUNDS="${ROUNDS:-3}"
median() {  # values... : the middle one (the lower middle of an even count)
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
# in_turns MIX TARGETS PATH [WRK-OPTIONS...]: the targets (a list of
# name:port) measured on PATH in turns, ROUNDS times, then their medians,
# which become RPS_MIX_name, P99_MIX_name and CPU_MIX_name.
in_turns() {
  mix=$1 targets=$2 path=$3
  shift 3
  for t in $targets; do eval "ROUND_RPS_${t%%:*}=''; ROUND_P99_${t%%:*}=''; ROUND_CPU_${t%%:*}=''"; done
  for r in $(seq "$ROUNDS"); do
    echo "round $r of $ROUNDS:"
    for t in $targets; do
      name=${t%%:*}
      measure "$mix" "$name" "${t#*:}" "$path" "$@"
      eval "ROUND_RPS_$name=\"\$ROUND_RPS_$name \$RPS_${mix}_$name\""
      eval "ROUND_P99_$name=\"\$ROUND_P99_$name $(to_us "$(eval echo "\$P99_${mix}_$name")")\""
      eval "ROUND_CPU_$name=\"\$ROUND_CPU_$name \$CPU_${mix}_$name\""
    done
  done
  echo "median of $ROUNDS rounds (p99 in microseconds, CPU in microseconds per request):"
  for t in $targets; do
    name=${t%%:*}
    # shellcheck disable=SC2046
    rps=$(median $(eval echo "\$ROUND_RPS_$name"))
    # shellcheck disable=SC2046
    p99=$(median $(eval echo "\$ROUND_P99_$name"))
    # shellcheck disable=SC2046
    cpu=$(median $(eval echo "\$ROUND_CPU_$name"))
    printf '%-8s %12s %10s %10sus %18s\n' "$name" "$rps" "" "$p99" "$cpu"
    eval "RPS_${mix}_$name=$rps; P99_${mix}_$name=${p99}us; CPU_${mix}_$name=$cpu"
  done
}
if [ -z "$PAGE_ONLY" ]; then
echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, GET $TARGET"
header
for t in backend:$BACKEND_PORT modsec:$MODSEC_PORT; do
  measure get "${t%%:*}" "${t#*:}" "$TARGET" -H "Cookie: $BENIGN_COOKIE"
done
GET_TARGETS="nginx:$NGINX_PORT zolt:$ZOLT_PORT bare:$BARE_PORT"
[ -n "$ZOLT_BEFORE" ] && GET_TARGETS="$GET_TARGETS before:$BEFORE_PORT"
in_turns get "$GET_TARGETS" "$TARGET" -H "Cookie: $BENIGN_COOKIE"
echo "(bare: the benchmark-only build without request inspection)"

awk -v zr="$RPS_get_zolt" -v nr="$RPS_get_nginx" -v zp="$(to_us "$P99_get_zolt")" -v np="$(to_us "$P99_get_nginx")" \
  -v zc="$CPU_get_zolt" -v nc="$CPU_get_nginx" 'BEGIN {
  printf "zolt/nginx with inspection: requests/s %.2fx (bar: at least 0.8x), p99 %.2fx (bar: at most 1.5x), CPU per request %.2fx (bar: at most 1.5x)\n", zr/nr, zp/np, zc/nc
}'
awk -v zr="$RPS_get_bare" -v nr="$RPS_get_nginx" -v zp="$(to_us "$P99_get_bare")" -v np="$(to_us "$P99_get_nginx")" 'BEGIN {
  printf "zolt/nginx without inspection: requests/s %.2fx (bar: at least 0.8x), p99 %.2fx (bar: at most 1.5x)\n", zr/nr, zp/np
}'
awk -v zr="$RPS_get_zolt" -v mr="$RPS_get_modsec" 'BEGIN { printf "zolt/nginx+ModSecurity+CRS on GET: requests/s %.2fx (bar: at least 10x)\n", zr/mr }'
if [ -n "$ZOLT_BEFORE" ]; then
  awk -v zr="$RPS_get_zolt" -v br="$RPS_get_before" -v zc="$CPU_get_zolt" -v bc="$CPU_get_before" \
    'BEGIN { printf "zolt/before on GET: requests/s %.2fx, CPU per request %.2fx\n", zr/br, zc/bc }'
fi

# Form mix: a benign sign-up form, URL-encoded.
cat >"$RUN/form.lua" <<LUA
wrk.method = "POST"
wrk.body = "$BENIGN_FORM"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
echo
echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, POST /signup (benign form)"
header
measure form modsec "$MODSEC_PORT" /signup -s "$RUN/form.lua"
FORM_TARGETS="nginx:$NGINX_PORT zolt:$ZOLT_PORT"
[ -n "$ZOLT_BEFORE" ] && FORM_TARGETS="$FORM_TARGETS before:$BEFORE_PORT"
in_turns form "$FORM_TARGETS" /signup -s "$RUN/form.lua"
awk -v zr="$RPS_form_zolt" -v mr="$RPS_form_modsec" 'BEGIN { printf "zolt/nginx+ModSecurity+CRS on the form POST: requests/s %.2fx (bar: at least 10x)\n", zr/mr }'
awk -v zr="$RPS_form_zolt" -v nr="$RPS_form_nginx" -v zc="$CPU_form_zolt" -v nc="$CPU_form_nginx" \
  'BEGIN { printf "zolt/nginx on the form POST: requests/s %.2fx, CPU per request %.2fx\n", zr/nr, zc/nc }'
if [ -n "$ZOLT_BEFORE" ]; then
  awk -v zr="$RPS_form_zolt" -v br="$RPS_form_before" -v zc="$CPU_form_zolt" -v bc="$CPU_form_before" \
    'BEGIN { printf "zolt/before on the form POST: requests/s %.2fx, CPU per request %.2fx\n", zr/br, zc/bc }'
fi


# Upload mix: a 10 KB PNG (random pixels, so it does not compress away) and
# a form field in one multipart body.
python3 - "$RUN" <<'PY'
import random, struct, sys, zlib
random.seed(3)
w, h = 58, 58
raw = b"".join(b"\0" + bytes(random.randrange(256) for _ in range(w * 3)) for _ in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
body = (b"--zoltbench\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n"
        b"--zoltbench\r\nContent-Disposition: form-data; name=\"f\"; filename=\"icon.png\"\r\n"
        b"Content-Type: image/png\r\n\r\n" + png + b"\r\n--zoltbench--\r\n")
open(sys.argv[1] + "/upload.body", "wb").write(body)
PY
cat >"$RUN/upload.lua" <<LUA
local f = io.open("$RUN/upload.body", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "multipart/form-data; boundary=zoltbench"
LUA

echo
echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, POST /upload ($(wc -c <"$RUN/upload.body") bytes, 10 KB PNG)"
header
for t in nginx:$NGINX_PORT zolt:$ZOLT_PORT; do
  measure upload "${t%%:*}" "${t#*:}" /upload -s "$RUN/upload.lua"
done
awk -v zr="$RPS_upload_zolt" -v nr="$RPS_upload_nginx" 'BEGIN { printf "zolt/nginx on uploads: requests/s %.2fx\n", zr/nr }'

fi

# Rewriting mix: the 100 KB page with two forms and a banner, which zolt reads
# whole, strips and gives back (packed again when the client asked for gzip);
# in turns, ROUNDS times, compared by medians.
PAGE_TARGETS="nginx:$NGINX_PORT zolt:$ZOLT_PORT"
[ -n "$ZOLT_BEFORE" ] && PAGE_TARGETS="$PAGE_TARGETS before:$BEFORE_PORT"
for mix in page pagegz; do
  set --
  [ "$mix" = pagegz ] && set -- -H "Accept-Encoding: gzip"
  echo
  echo "wrk: ${DURATION}s, $CONNS connections, 2 threads, GET /page ($(wc -c <"$RUN/page.html") bytes, two forms, a banner)$([ "$mix" = pagegz ] && echo ", gzip")"
  header
  in_turns "$mix" "$PAGE_TARGETS" /page "$@"
done
awk -v zr="$RPS_page_zolt" -v nr="$RPS_page_nginx" -v zg="$RPS_pagegz_zolt" -v ng="$RPS_pagegz_nginx" 'BEGIN {
  printf "zolt/nginx on the 100 KB page: requests/s %.2fx plain (bar: at least 0.6x), %.2fx gzip (bar: at least 0.5x)\n", zr/nr, zg/ng
}'
if [ -n "$ZOLT_BEFORE" ]; then
  awk -v zr="$RPS_page_zolt" -v br="$RPS_page_before" -v zg="$RPS_pagegz_zolt" -v bg="$RPS_pagegz_before" \
    -v zc="$CPU_page_zolt" -v bc="$CPU_page_before" -v zgc="$CPU_pagegz_zolt" -v bgc="$CPU_pagegz_before" 'BEGIN {
    printf "zolt/before on the 100 KB page: requests/s %.2fx plain, %.2fx gzip; CPU per request %.2fx plain, %.2fx gzip\n", zr/br, zg/bg, zc/bc, zgc/bgc
  }'
fi
