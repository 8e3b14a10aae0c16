# Pieces shared by the reliability scripts; sourced after bench/common.sh.
# Each script runs zolt on its own loopback address in 127.0.101.x-127.0.110.x
# with an nginx backend beside it on the same address.

HOST=bench.example
FRONT_PORT=8080
BACKEND_PORT=8081
FAILED=""

# raise_fd_limit N: at least N descriptors for this shell and its children.
raise_fd_limit() {
  [ "$(ulimit -n)" = unlimited ] && return 0
  [ "$(ulimit -n)" -ge "$1" ] && return 0
  ulimit -n "$1" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  [ "$(ulimit -n)" -ge "$1" ] || { echo "need $1 open files, the hard limit is $(ulimit -Hn)"; exit 1; }
}

# start_pair ADDRESS [MORE-CONFIG-LINES]: the nginx backend and zolt in front
# of it; zolt's standard output goes to $RUN/zolt.out, its configuration is
# $RUN/zolt.yml.
start_pair() {
  ADDR=$1
  backend_conf backend "$ADDR:$BACKEND_PORT"
  start_nginx backend
  cat >"$RUN/zolt.yml" <<CONF
Routes:
  "$ADDR:$FRONT_PORT->$ADDR:$BACKEND_PORT": $HOST
${2:-}
CONF
  start_zolt zolt.yml "$RUN/zolt.out"
  FRONT="http://$ADDR:$FRONT_PORT"
  wait_http "http://$ADDR:$BACKEND_PORT/"
  wait_http "$FRONT/"
}

# fetch PATH [CURL-OPTIONS...]: the body of zolt's answer for the benign
# client, with the status code on a last line of its own.
fetch() {
  path=$1
  shift
  curl -s -m 10 -H "Host: $HOST" -H "User-Agent: $BENIGN_UA" -H "Cookie: $BENIGN_COOKIE" \
    -w '\n%{http_code}' "$@" "$FRONT$path"
}

# check_inspection: a benign request reaches the backend and an injection
# gets zolt's blocking page instead.
check_inspection() {
  fetch "$BENIGN_TARGET" | grep -qF "$BENCH_MARKER" || fail "a benign request did not reach the backend"
  fetch "/search?q=1%27%20union%20select%20password%20from%20users--" | grep -qF "$BENCH_MARKER" &&
    fail "an injection was not blocked: inspection is off"
  return 0
}

# mix_wrk CONNECTIONS SECONDS [WRK-OPTIONS...]: the benign GET and form mix of
# mix.lua against zolt; prints wrk's output. In a background subshell, set
# MIX_EXEC=exec so that the subshell becomes wrk and $! can stop it.
mix_wrk() {
  c=$1 d=$2
  shift 2
  ${MIX_EXEC:-} wrk -t2 -c"$c" -d"${d}s" --latency "$@" -s "$ROOT/bench/reliability/mix.lua" "$FRONT$BENIGN_TARGET" \
    -- "$HOST" "$BENIGN_TARGET" "$BENIGN_UA" "$BENIGN_COOKIE" "$BENIGN_FORM" "$BENCH_MARKER"
}

# check_wrk LABEL OUTPUT: no failed request in a mix_wrk run.
check_wrk() {
  wrk_stats "$2"
  unexpected=$(echo "$2" | awk '/^Unexpected answers:/ {print $3}')
  printf '%s: %s requests, %s requests/s, p50 %s, p99 %s, non-2xx %s, socket errors %s, unexpected answers %s\n' \
    "$1" "$WRK_REQUESTS" "$WRK_RPS" "$WRK_P50" "$WRK_P99" "$WRK_NON2XX" "$WRK_SOCKERR" "${unexpected:-?}"
  [ -n "$WRK_REQUESTS" ] && [ "$WRK_REQUESTS" -gt 0 ] || fail "$1: wrk made no requests"
  [ "$WRK_NON2XX" -eq 0 ] || fail "$1: $WRK_NON2XX answers were not 2xx"
  [ "$WRK_SOCKERR" -eq 0 ] || fail "$1: $WRK_SOCKERR socket errors"
  [ "${unexpected:-1}" -eq 0 ] || fail "$1: ${unexpected:-?} answers were not the backend's page"
  return 0
}

check_alive() {
  kill -0 "$ZOLT_PID" 2>/dev/null || fail "zolt is no longer running"
}

fail() {
  echo "FAIL: $*"
  FAILED="$FAILED
  $*"
}

# summary NAME: the verdict; exits non-zero when a check failed.
summary() {
  if [ -z "$FAILED" ]; then
    echo "PASS: $1"
    exit 0
  fi
  echo "FAIL: $1:$FAILED"
  exit 1
}
