# Shell pieces shared by the benchmark and reliability scripts; sourced, not
# run. The caller has changed to the repository's root directory.

ROOT=$(pwd)
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
PIDS=""

# The benign request of every run: a search with a query, three cookies and
# a browser User-Agent; the form mix posts a sign-up form.
BENIGN_TARGET="/search?q=winter+boots&page=2&sort=price"
BENIGN_UA="Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
BENIGN_COOKIE="session=3f2a9c1e7b; theme=dark; consent=yes"
BENIGN_FORM="name=Anna+Berg&email=anna.berg%40example.org&city=Malm%C3%B6&zip=21145&newsletter=yes&comment=Looking+forward+to+the+winter+sale"
# The backend's page; its heading tells a proxied answer from zolt's own pages.
BENCH_PAGE='<!DOCTYPE html><html><body><h1>search results</h1><p>nothing found</p></body></html>'
BENCH_MARKER='<h1>search results</h1>'

# require_packages [PACKAGE...]: installs wrk and nginx when they are
# missing, and the named packages.
require_packages() {
  need="$*"
  command -v wrk >/dev/null 2>&1 || need="$need wrk"
  [ -x "$NGINX" ] || need="$need nginx"
  [ -n "$(echo "$need" | tr -d ' ')" ] || return 0
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $need
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

build_zolt() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C build zolt >/dev/null
}

# The benchmark-only build without request inspection, which measures the
# proxy path alone: build-noinspect/zolt. Never a binary to serve with.
build_zolt_noinspect() {
  cmake -S . -B build-noinspect -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZOLT_BENCH_NO_INSPECTION=ON -DZOLT_TESTS=OFF -DZOLT_BENCH=OFF >/dev/null
  ninja -C build-noinspect zolt >/dev/null
}

# bench_init NAME: a scratch directory $RUN, removed with every process the
# script started when it ends.
bench_init() {
  RUN=$(mktemp -d "/tmp/zolt-$1-XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$RUN"
}

# bench_certificate: a self-signed P-256 certificate for bench.example,
# $RUN/bench.crt with its key $RUN/bench.key.
bench_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$RUN/bench.key" -out "$RUN/bench.crt" -subj /CN=bench.example \
    -addext subjectAltName=DNS:bench.example 2>/dev/null
}

# nginx_conf NAME SERVER-BLOCK [MAIN-CONTEXT-LINES]: $RUN/NAME.conf.
nginx_conf() {
  user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$RUN/$1.conf" <<CONF
${3:-}
$user_line
worker_processes ${NGINX_WORKERS:-auto};
pid $RUN/$1.pid;
error_log $RUN/$1-error.log;
events { worker_connections 4096; }
http {
  access_log $RUN/$1-access.log;
  client_body_temp_path $RUN/$1-body;
  proxy_temp_path $RUN/$1-proxy;
  fastcgi_temp_path $RUN/$1-fastcgi;
  uwsgi_temp_path $RUN/$1-uwsgi;
  scgi_temp_path $RUN/$1-scgi;
  keepalive_requests 1000000;
  $2
}
CONF
}

# backend_conf NAME HOST:PORT [MORE-LOCATIONS]: an nginx backend answering
# every path with the fixed page.
backend_conf() {
  nginx_conf "$1" "server {
    listen $2;
    access_log off;
    location / { default_type text/html; return 200 '$BENCH_PAGE'; }
    ${3:-}
  }"
}

# pinned CPUS COMMAND...: COMMAND on the processors CPUS (a taskset list),
# or anywhere when CPUS is empty; in the shell's process (exec).
pinned() {
  cpus=$1
  shift
  if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

# cpu_count CPUS: how many processors a taskset list names.
cpu_count() {
  echo "$1" | tr ',' '\n' | awk -F- '{n += NF == 2 ? $2 - $1 + 1 : 1} END {print n}'
}

start_nginx() {  # NAME [CPUS]: nginx on the processors CPUS when given
  (pinned "${2:-}" "$NGINX" -p "$RUN" -c "$RUN/$1.conf" -g 'daemon off;') &
  PIDS="$PIDS $!"
}

# start_zolt CONFIG STDOUT-FILE [BINARY [DIRECTORY]]: zolt (build/zolt
# unless named) started in DIRECTORY, by default $RUN (its log files land
# there), on the processors ZOLT_CPUS when set; its process id in ZOLT_PID.
start_zolt() {
  dir="${4:-$RUN}"
  (cd "$dir" && pinned "${ZOLT_CPUS:-}" "${3:-$ROOT/build/zolt}" -f "$1" >"$2" 2>"$dir/zolt-stderr.log") &
  ZOLT_PID=$!
  PIDS="$PIDS $ZOLT_PID"
}

# wait_http CURL-ARGUMENTS...: waits up to 15 s (WAIT_SECONDS) until curl
# gets an answer.
wait_http() {
  i=0
  while ! curl -sk -o /dev/null "$@"; do
    i=$((i + 1))
    [ $i -gt $((${WAIT_SECONDS:-15} * 10)) ] && { echo "no answer from $*"; exit 1; }
    sleep 0.1
  done
}

# start_callgrind_zolt BINARY [CPUS]: zolt under callgrind with $RUN/zolt.yml,
# started in $RUN (on the processors CPUS when given); its process id in
# VG_PID. The caller waits for it with WAIT_SECONDS=120 wait_http: loading
# the sample catalogue under callgrind takes a while.
start_callgrind_zolt() {
  (cd "$RUN" && pinned "${2:-}" valgrind --tool=callgrind --callgrind-out-file="$RUN/cg.out.%p" \
    "$1" -f zolt.yml >/dev/null 2>"$RUN/valgrind.log") &
  VG_PID=$!
  PIDS="$PIDS $VG_PID"
}

# callgrind_round REQUESTS LABEL WIDTH COMMAND...: zeroes the counters of the
# zolt of VG_PID, runs COMMAND (which makes REQUESTS requests), dumps them
# and prints LABEL with the instructions per request. KEEP_DUMPS=prefix
# keeps the dump as prefix.LABEL.
callgrind_round() {
  requests=$1 label=$2 width=$3
  shift 3
  callgrind_control -z "$VG_PID" >/dev/null 2>&1
  "$@"
  callgrind_control -d "$VG_PID" >/dev/null 2>&1
  sleep 0.5
  dump=$(ls -t "$RUN"/cg.out.* | head -1)
  printf "%-${width}s %14s\n" "$label" \
    "$(awk -v n="$requests" '/^(summary|totals):/ {printf "%.0f", $2 / n; exit}' "$dump")"
  [ -z "${KEEP_DUMPS:-}" ] || cp "$dump" "$KEEP_DUMPS.$label"
}

to_us() {  # wrk latency text (e.g. 1.23ms, 850.00us, 1.02s) to microseconds
  echo "$1" | awk '/us$/ {sub("us","");print $1+0;next} /ms$/ {sub("ms","");print $1*1000;next} /m$/ {sub("m","");print $1*60000000;next} /s$/ {sub("s","");print $1*1000000}'
}

# wrk_stats OUTPUT: requests/s, p50 and p99 (with --latency), the error
# lines, and the counts of non-2xx answers and socket errors of a wrk run.
wrk_stats() {
  WRK_RPS=$(echo "$1" | awk '/^Requests\/sec:/ {print $2}')
  WRK_P50=$(echo "$1" | awk '$1 == "50%" {print $2}')
  WRK_P99=$(echo "$1" | awk '$1 == "99%" {print $2}')
  WRK_ERRS=$(echo "$1" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  WRK_NON2XX=$(echo "$1" | awk '/Non-2xx/ {print $NF; f=1} END {if (!f) print 0}')
  WRK_SOCKERR=$(echo "$1" | awk '/Socket errors/ {for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i} END {print n + 0}')
  WRK_REQUESTS=$(echo "$1" | awk '/requests in/ {print $1}')
}

# cpu_ticks PID: user and system clock ticks used so far by PID and its
# children (nginx's workers), as "USER SYSTEM".
cpu_ticks() {
  u=0 k=0
  for p in $1 $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    set -- $(awk '{print $14, $15}' /proc/"$p"/stat 2>/dev/null || echo 0 0)
    u=$((u + $1)) k=$((k + $2))
  done
  echo "$u $k"
}

# cpu_per_request BEFORE AFTER REQUESTS: "total (user + system)" CPU
# microseconds per request between two cpu_ticks readings.
cpu_per_request() {
  echo "$1 $2 $3" | awk -v hz="$(getconf CLK_TCK)" '{
    u = ($3 - $1) * 1e6 / hz / $5; k = ($4 - $2) * 1e6 / hz / $5
    printf "%.1f (%.1f+%.1f)", u + k, u, k }'
}

# syscalls_begin PID SECONDS: counts the system calls of PID and its
# children for SECONDS in the background (perf, when it may trace);
# syscalls_end REQUESTS then sets SYSCALLS to them per request, "-" without
# perf.
syscalls_begin() {
  SYSCALLS_OUT="$RUN/syscalls.$$"
  rm -f "$SYSCALLS_OUT"
  SYSCALLS_PID=""
  command -v perf >/dev/null 2>&1 || return 0
  pids=$(echo "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null) | tr ' ' ',')
  perf stat -x, -e raw_syscalls:sys_enter -p "$pids" -o "$SYSCALLS_OUT" -- sleep "$2" \
    >/dev/null 2>&1 &
  SYSCALLS_PID=$!
}
syscalls_end() {
  SYSCALLS=-
  [ -n "$SYSCALLS_PID" ] || return 0
  wait "$SYSCALLS_PID" 2>/dev/null || true
  SYSCALLS=$(awk -F, -v n="$1" '$3 ~ /sys_enter/ && $1 + 0 > 0 {printf "%.2f", $1 / n; f = 1}
    END {if (!f) printf "-"}' "$SYSCALLS_OUT" 2>/dev/null || echo -)
}

rss_kb() {  # PID: resident set size in kB
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0
}

# nginx_proxy_location: the location block of nginx as a plain reverse proxy
# to the upstream "backend", with upstream keep-alive.
nginx_proxy_location() {
  echo "location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
    }"
}
