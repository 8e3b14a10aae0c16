#!/bin/sh
# Instructions per request of zolt, which do not drift with the machine's
# speed: zolt under callgrind with one I/O thread in front of an nginx
# backend, a warm-up, then the counters zeroed, N requests of one client,
# and a dump. Mixes:
#   keepalive   - N requests over one kept-alive TLS connection
#   handshakes  - N requests, each on a new TLS connection ("Connection: close")
#   plain       - N requests over one kept-alive plain HTTP connection, the
#                 same request path without TLS
# Usage: bench/proxy/tls_callgrind.sh [requests, default 2000] [mixes, default "keepalive handshakes plain"]
# (ZOLT=path/to/zolt: another binary than build/zolt; CPUS: a taskset list
# for zolt, default any; KEEP_DUMPS=prefix: keep each mix's dump as
# prefix.MIX.)
set -eu
cd "$(dirname "$0")/../.."
. bench/common.sh
N="${1:-2000}"
MIXES="${2:-keepalive handshakes plain}"

[ "$(id -u)" -eq 0 ] || { echo "zolt's TLS front address is port 443: run as root"; exit 1; }
command -v valgrind >/dev/null || { echo "needs valgrind"; exit 1; }
require_packages
[ -n "${ZOLT:-}" ] || { build_zolt; ZOLT=$ROOT/build/zolt; }
ZOLT=$(realpath "$ZOLT")  # zolt starts in the scratch directory

bench_init tls-callgrind
FRONT=127.0.0.76
BACKEND_PORT=19211
PLAIN_PORT=19212

bench_certificate
backend_conf backend $FRONT:$BACKEND_PORT
sed -i "s/^worker_processes auto;/worker_processes 1;/" "$RUN/backend.conf"
start_nginx backend

cat >"$RUN/zolt.yml" <<CONF
Routes:
  "$FRONT:443->$FRONT:$BACKEND_PORT": bench.example
  "$FRONT:$PLAIN_PORT->$FRONT:$BACKEND_PORT": bench.example
AutoCert: false
AlwaysHTTPS: false
IoThreads: 1
Certs:
  bench.example: bench.crt, bench.key
CONF
start_callgrind_zolt "$ZOLT" "${CPUS:-}"
WAIT_SECONDS=120 wait_http --resolve "bench.example:443:$FRONT" "https://bench.example:443/"

# client.py MIX COUNT: COUNT requests of the mix, each answered 200.
cat >"$RUN/client.py" <<'PY'
import socket, ssl, sys
mix, count, front, plain_port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
target = "/search?q=winter+boots&page=2&sort=price"
def request(close):
    return ("GET %s HTTP/1.1\r\nHost: bench.example\r\n%s\r\n" %
            (target, "Connection: close\r\n" if close else "")).encode()
def connect(tls):
    s = socket.create_connection((front, 443 if tls else plain_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return ctx.wrap_socket(s, server_hostname="bench.example") if tls else s
def answer(s):  # reads one response with a Content-Length; its status
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(65536)
        if not got: raise SystemExit("connection closed")
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(body) < length: body += s.recv(65536)
    return int(head.split(b" ")[1])
if mix == "handshakes":
    for _ in range(count):
        s = connect(True)
        s.sendall(request(True))
        assert answer(s) == 200
        s.close()
else:
    s = connect(mix == "keepalive")
    for _ in range(count):
        s.sendall(request(False))
        assert answer(s) == 200
    s.close()
PY

echo "callgrind, $N requests a mix, GET $BENIGN_TARGET, IoThreads: 1"
printf '%-11s %14s\n' "mix" "Ir/request"
for mix in $MIXES; do
  python3 "$RUN/client.py" "$mix" 200 $FRONT $PLAIN_PORT
  callgrind_round "$N" "$mix" 11 python3 "$RUN/client.py" "$mix" "$N" $FRONT $PLAIN_PORT
done
