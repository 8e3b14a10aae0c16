#!/bin/sh
# Instructions per request of zolt on the benign mixes of run.sh, which do
# not drift with the machine's speed: zolt under callgrind with one I/O
# thread in front of an nginx backend, a warm-up, then the counters zeroed,
# N requests of one kept-alive client, and a dump. Mixes:
#   get   - mix A: GET with a query, three cookies and a browser User-Agent
#   form  - mix B: the same headers, a benign URL-encoded form POST
# Usage: bench/proxy/callgrind.sh [requests, default 2000] [mixes, default "get form"]
# (ZOLT=path/to/zolt: another binary than build/zolt; KEEP_DUMPS=prefix:
# keep each mix's dump as prefix.MIX for callgrind_annotate; PORT_BASE: the
# backend's port, zolt's the next, default 19221.)
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
N="${1:-2000}"
MIXES="${2:-get form}"

command -v valgrind >/dev/null || { echo "needs valgrind"; exit 1; }
require_packages
[ -n "${ZOLT:-}" ] || { build_zolt; ZOLT=$ROOT/build/zolt; }
ZOLT=$(realpath "$ZOLT")

bench_init callgrind
# PORT_BASE: other ports, for two runs at once.
BACKEND_PORT=$((${PORT_BASE:-19221}))
ZOLT_PORT=$((BACKEND_PORT + 1))

backend_conf backend 127.0.0.1:$BACKEND_PORT
sed -i "s/^worker_processes auto;/worker_processes 1;/" "$RUN/backend.conf"
start_nginx backend

cat >"$RUN/zolt.yml" <<CONF
Routes:
  "127.0.0.1:$ZOLT_PORT->127.0.0.1:$BACKEND_PORT": bench.example
IoThreads: 1
CONF
start_callgrind_zolt "$ZOLT"
WAIT_SECONDS=120 wait_http "http://127.0.0.1:$ZOLT_PORT/"

# client.py MIX COUNT: COUNT requests of the mix on one connection, each
# answered 200 with the backend's page.
cat >"$RUN/client.py" <<'PY'
import socket, sys
mix, count, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
target, ua, cookie, form, marker = sys.argv[4:9]
common = "Host: bench.example\r\nUser-Agent: %s\r\nCookie: %s\r\n" % (ua, cookie)
if mix == "get":
    request = ("GET %s HTTP/1.1\r\n%s\r\n" % (target, common)).encode()
else:
    request = ("POST /signup HTTP/1.1\r\n%sContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: %d\r\n\r\n%s" % (common, len(form), form)).encode()
def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(65536)
        if not got: raise SystemExit("connection closed")
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(body) < length: body += s.recv(65536)
    if int(head.split(b" ")[1]) != 200 or marker.encode() not in body:
        raise SystemExit("not the backend's page: %r" % head)
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
for _ in range(count):
    s.sendall(request)
    answer(s)
s.close()
PY

echo "callgrind, $N requests a mix, IoThreads: 1"
printf '%-6s %14s\n' "mix" "Ir/request"
for mix in $MIXES; do
  set -- "$mix" "$ZOLT_PORT" "$BENIGN_TARGET" "$BENIGN_UA" "$BENIGN_COOKIE" "$BENIGN_FORM" "$BENCH_MARKER"
  python3 "$RUN/client.py" "$1" 200 "$2" "$3" "$4" "$5" "$6" "$7"
  callgrind_round "$N" "$mix" 6 python3 "$RUN/client.py" "$1" "$N" "$2" "$3" "$4" "$5" "$6" "$7"
done
