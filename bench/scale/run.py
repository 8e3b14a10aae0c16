#!/usr/bin/python3
"""Three zolt instances behind HAProxy, sharing one certificate directory.

HAProxy (TCP mode, PROXY protocol v2 to every instance, health checks on
each instance's /healthz) stands in front of three zolt processes on
loopback; their ./certs is one shared directory and Pebble is the CA.

  --check     (default) what the instances must do together:
              - a lock file left by a killed holder is no obstacle;
              - all three start at once with an empty directory: Pebble
                sees exactly one order, and all three serve the same
                certificate;
              - under load through HAProxy, one instance gets SIGTERM and
                comes back: no request fails, and every request line in
                every instance's log names the real client, not HAProxy.
  --measure   adds requests per second through HAProxy with one, two and
              three instances (wrk), and CPU time per request.
  --share-cores  with --measure: before each count, the instances in use
              restart with IoThreads set to their share of the processors
              (at least one each), as docs/SCALING.md advises.

Prints PASS or FAIL per check and exits 1 on a failure. Needs pebble,
haproxy, openssl, wrk (for --measure) and a built build/zolt.
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ZOLT = os.path.abspath(os.environ.get("ZOLT_BINARY", os.path.join(ROOT, "build", "zolt")))
NAME = "scale.test"
LB = "127.0.160.10"          # HAProxy's front and its source towards the instances
CLIENT = "127.0.160.50"      # the source of every client request
BACKEND = ("127.0.160.20", 18170)
PLAIN_PORT = 18160           # plain front port, HAProxy's and each instance's
ADMIN_PORT = 9180
ACME_PORT, ACME_MGMT, TLS_ALPN = 14460, 15460, 5460
DNS_PORT, DNS_MGMT = 8460, 8461
INSTANCES = 3


def instance_ip(n):
    return "127.0.160.%d" % n


class Harness:
    def __init__(self, workdir):
        self.dir = workdir
        self.procs = []
        self.zolts = {}
        self.failed = False

    # -- processes -----------------------------------------------------
    def spawn(self, argv, log, cwd=None, env=None):
        out = open(os.path.join(self.dir, log), "ab")
        p = subprocess.Popen(argv, cwd=cwd or self.dir, stdout=out, stderr=subprocess.STDOUT,
                             env=env)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        deadline = time.time() + 5
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                p.kill()

    def result(self, ok, what, detail=""):
        print("%s  %s%s" % ("PASS" if ok else "FAIL", what, (": " + detail) if detail else ""))
        sys.stdout.flush()
        if not ok:
            self.failed = True

    # -- pieces --------------------------------------------------------
    def make_pebble_tls(self):
        d = self.dir
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", d + "/ca.key", "-out", d + "/acme-ca.pem", "-days", "2",
            "-subj", "/CN=scale harness CA")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", d + "/pebble.key", "-out", d + "/pebble.csr", "-subj", "/CN=localhost")
        with open(d + "/san.ext", "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        run("openssl", "x509", "-req", "-in", d + "/pebble.csr", "-CA", d + "/acme-ca.pem",
            "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/pebble.pem", "-days", "2",
            "-extfile", d + "/san.ext")

    def start_pebble(self):
        self.make_pebble_tls()
        with open(self.dir + "/pebble.json", "w") as f:
            f.write('{"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":'
                    '"127.0.0.1:%d","certificate":"%s/pebble.pem","privateKey":"%s/pebble.key",'
                    '"httpPort":%d,"tlsPort":%d,"ocspResponderURL":"",'
                    '"externalAccountBindingRequired":false}}'
                    % (ACME_PORT, ACME_MGMT, self.dir, self.dir, PLAIN_PORT, TLS_ALPN))
        self.spawn(["pebble-challtestsrv", "-dns01", "127.0.0.1:%d" % DNS_PORT, "-management",
                    "127.0.0.1:%d" % DNS_MGMT, "-http01", "", "-https01", "", "-tlsalpn01", "",
                    "-defaultIPv4", LB, "-defaultIPv6", ""], "dns.log")
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0",
                   PEBBLE_AUTHZREUSE="0")
        self.spawn(["pebble", "-config", self.dir + "/pebble.json", "-dnsserver",
                    "127.0.0.1:%d" % DNS_PORT, "-strict=false"], "pebble.log", env=env)
        wait_port("127.0.0.1", ACME_PORT, 30)

    def start_backend(self):
        # nginx where it is installed (the benchmarks install it), so that
        # the backend is not what limits a measurement; else Python.
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                          else None)
        if nginx:
            with open(self.dir + "/nginx.conf", "w") as f:
                f.write("%s\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/nginx.log;\n"
                        "events { worker_connections 4096; }\n"
                        "http { access_log off; keepalive_requests 1000000;\n"
                        "  client_body_temp_path %s/nb; proxy_temp_path %s/np;\n"
                        "  fastcgi_temp_path %s/nf; uwsgi_temp_path %s/nu; scgi_temp_path %s/ns;\n"
                        "  server { listen %s:%d;\n"
                        "    location / { default_type text/plain; return 200 \"ok $http_x_real_ip\\n\"; }\n"
                        "  } }\n" % ("user root;" if os.getuid() == 0 else "", self.dir, self.dir,
                                    self.dir, self.dir, self.dir, self.dir, self.dir,
                                    BACKEND[0], BACKEND[1]))
            self.spawn([nginx, "-p", self.dir, "-c", self.dir + "/nginx.conf", "-g",
                        "daemon off;"], "nginx.out")
            wait_port(*BACKEND, 10)
            return
        script = (
            "import http.server, sys\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    protocol_version = 'HTTP/1.1'\n"
            "    def do_GET(self):\n"
            "        body = ('ok ' + self.headers.get('X-Real-Ip', '-') + '\\n').encode()\n"
            "        self.send_response(200)\n"
            "        self.send_header('Content-Type', 'text/plain')\n"
            "        self.send_header('Content-Length', str(len(body)))\n"
            "        self.end_headers()\n"
            "        self.wfile.write(body)\n"
            "    def log_message(self, *a):\n"
            "        pass\n"
            "http.server.ThreadingHTTPServer.daemon_threads = True\n"
            "http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()\n")
        with open(self.dir + "/backend.py", "w") as f:
            f.write(script)
        self.spawn(["/usr/bin/python3", self.dir + "/backend.py", BACKEND[0], str(BACKEND[1])],
                   "backend.log")
        wait_port(*BACKEND, 10)

    def haproxy_config(self, instances):
        # An instance is in the pool while its /healthz says 200: from when
        # its plain listeners are open (the CA's "http-01" requests come
        # through here before any instance has its certificate) to the start
        # of a graceful stop, DrainDelay before its listeners close.
        servers = lambda port: "".join(
            "  server z%d %s:%d send-proxy-v2 check port %d inter 300 fall 1 rise 1\n"
            % (n, instance_ip(n), port, ADMIN_PORT) for n in instances)
        return (
            "global\n  maxconn 4000\n"
            "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 30s\n"
            "  timeout server 30s\n  retries 3\n  option redispatch 1\n"
            "frontend tls\n  bind %s:443\n  default_backend tls\n"
            "frontend plain\n  bind %s:%d\n  default_backend plain\n"
            "backend tls\n  balance roundrobin\n  source %s\n  option httpchk GET /healthz\n%s"
            "backend plain\n  balance roundrobin\n  source %s\n  option httpchk GET /healthz\n%s"
            % (LB, LB, PLAIN_PORT, LB, servers(443), LB, servers(PLAIN_PORT)))

    def start_haproxy(self, instances):
        cfg = self.dir + "/haproxy.cfg"
        with open(cfg, "w") as f:
            f.write(self.haproxy_config(instances))
        self.haproxy = self.spawn(["haproxy", "-f", cfg, "-db"], "haproxy.log")
        wait_port(LB, PLAIN_PORT, 10)

    def stop_haproxy(self):
        self.haproxy.terminate()
        self.haproxy.wait(5)

    def zolt_dir(self, n):
        return os.path.join(self.dir, "z%d" % n)

    def prepare_zolt(self, n, io_threads=0):
        d = self.zolt_dir(n)
        os.makedirs(d, exist_ok=True)
        link = os.path.join(d, "certs")
        if not os.path.islink(link):
            os.symlink(os.path.join(self.dir, "shared", "certs"), link)
        ip = instance_ip(n)
        with open(os.path.join(d, "zolt.yml"), "w") as f:
            f.write('Routes:\n'
                    '  "%s:443->%s:%d": %s\n'
                    '  "%s:%d->%s:%d": %s\n'
                    'AutoCert: true\n'
                    'AlwaysHTTPS: false\n'
                    'ACMEDirectory: https://localhost:%d/dir\n'
                    'ACMETrustPEM: %s/acme-ca.pem\n'
                    'TrustedProxies: [%s]\n'
                    'ProxyProtocol: ["%s:443", "%s:%d"]\n'
                    'Admin: %s:%d\n'
                    'DrainDelay: 1s\n'
                    'CSRFSecret: "on"\n'
                    'CSRFKeyFile: %s/shared/csrf.key\n'
                    'IoThreads: %d\n'
                    % (ip, BACKEND[0], BACKEND[1], NAME, ip, PLAIN_PORT, BACKEND[0], BACKEND[1],
                       NAME, ACME_PORT, self.dir, LB, ip, ip, PLAIN_PORT, ip, ADMIN_PORT,
                       self.dir, io_threads))

    def start_zolt(self, n):
        log = "z%d/stdout.log" % n
        self.zolts[n] = self.spawn([ZOLT], log, cwd=self.zolt_dir(n))

    def stdout_of(self, n):
        with open(os.path.join(self.zolt_dir(n), "stdout.log"), errors="replace") as f:
            return f.read()

    def orders(self):
        with open(self.dir + "/pebble.log", errors="replace") as f:
            return len(re.findall(r"Added order", f.read()))


def wait_port(host, port, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection((host, port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on %s:%d after %ds" % (host, port, seconds))


def proxy_v1(src, dst, dport):
    return ("PROXY TCP4 %s %s 40000 %d\r\n" % (src, dst, dport)).encode()


def certificate_of(n):
    """The certificate instance n serves, asked directly as HAProxy would."""
    ip = instance_ip(n)
    s = socket.create_connection((ip, 443), 10, source_address=(LB, 0))
    s.sendall(proxy_v1(CLIENT, ip, 443))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(s, server_hostname=NAME) as t:
        return t.getpeercert(binary_form=True)


def healthy(n, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            c = http.client.HTTPConnection(instance_ip(n), ADMIN_PORT, timeout=1)
            c.request("GET", "/healthz")
            if c.getresponse().status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def one_request(i):
    """One GET through HAProxy on a new connection: the status, or an error text."""
    try:
        s = socket.create_connection((LB, PLAIN_PORT), 10, source_address=(CLIENT, 0))
        s.sendall(("GET /r?i=%d HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                   % (i, NAME)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        m = re.match(rb"HTTP/1\.1 (\d+)", data)
        if not m:
            return "no answer (%d bytes)" % len(data)
        if not data.rstrip().endswith(("ok " + CLIENT).encode()):
            return "answer without the client's address"
        return int(m.group(1))
    except OSError as e:
        return str(e)


def check(h):
    shared = os.path.join(h.dir, "shared", "certs")
    os.makedirs(shared, mode=0o700)
    h.start_pebble()
    h.start_backend()
    h.start_haproxy(range(1, INSTANCES + 1))

    # A holder killed while it held the domain's lock leaves the file.
    holder = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\n"
         "print('held', flush=True)\n"
         "time.sleep(600)\n",
         os.path.join(shared, NAME + "+lock")], stdout=subprocess.PIPE)
    holder.stdout.readline()
    holder.send_signal(signal.SIGKILL)
    holder.wait()

    for n in range(1, INSTANCES + 1):
        h.prepare_zolt(n)
    started = time.time()
    for n in range(1, INSTANCES + 1):
        h.start_zolt(n)
    for n in range(1, INSTANCES + 1):
        # Healthy once its plain listener is open; its TLS one follows with
        # the certificate.
        if not healthy(n, 90) or not wait_port(instance_ip(n), 443, 90):
            h.result(False, "instance %d up" % n, h.stdout_of(n)[-2000:])
            return
    h.result(True, "three instances up with an empty certificate directory and a stale lock",
             "%.1fs" % (time.time() - started))
    h.result(h.orders() == 1, "one order at the CA for three instances",
             "%d order(s)" % h.orders())
    ders = [certificate_of(n) for n in range(1, INSTANCES + 1)]
    h.result(len(set(ders)) == 1 and ders[0], "all three serve the same certificate")
    h.result(os.path.exists(os.path.join(shared, "acme_account.key")), "one account key, shared")

    # Load through HAProxy while instance 2 drains, stops and comes back.
    stop = threading.Event()
    results = {"ok": 0, "failed": []}
    lock = threading.Lock()

    def client(k):
        i = 0
        while not stop.is_set():
            r = one_request(k * 1000000 + i)
            i += 1
            with lock:
                if r == 200:
                    results["ok"] += 1
                else:
                    results["failed"].append(r)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    time.sleep(2)
    z2 = h.zolts[2]
    z2.send_signal(signal.SIGTERM)
    code = z2.wait(20)
    time.sleep(1)
    h.start_zolt(2)
    back = healthy(2, 60)
    time.sleep(2)
    stop.set()
    for t in threads:
        t.join()
    time.sleep(0.5)  # the request lines are written by each instance's own log thread
    h.result(code == 0, "SIGTERM stops an instance cleanly", "exit status %d" % code)
    h.result(back, "the instance comes back")
    h.result(not results["failed"] and results["ok"] > 100,
             "no failed request while an instance restarts",
             "%d ok, %d failed %s" % (results["ok"], len(results["failed"]),
                                      sorted(set(map(str, results["failed"])))[:3]))
    h.result(h.orders() == 1, "the restarted instance orders nothing", "%d order(s)" % h.orders())
    lines = "".join(h.stdout_of(n) for n in range(1, INSTANCES + 1))
    client_lines = len(re.findall(r"\[%s; %s\] GET  /r\?" % (re.escape(CLIENT), re.escape(CLIENT)),
                                  lines))
    balancer_lines = len(re.findall(r"\[%s; " % re.escape(LB), lines))
    h.result(client_lines >= results["ok"] and balancer_lines == 0,
             "every request line names the real client",
             "%d lines name the client, %d the balancer" % (client_lines, balancer_lines))
    served = [len(re.findall(r"GET  /r\?", h.stdout_of(n))) for n in range(1, INSTANCES + 1)]
    h.result(all(s > 0 for s in served), "every instance served requests", str(served))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def restart_with_threads(h, n, io_threads):
    h.zolts[n].send_signal(signal.SIGTERM)
    h.zolts[n].wait(30)
    h.prepare_zolt(n, io_threads)
    h.start_zolt(n)
    if not healthy(n, 30):
        raise SystemExit("instance %d did not come back" % n)


def measure(h, seconds, share_cores=False):
    if not shutil.which("wrk"):
        h.result(False, "wrk is installed")
        return
    target = "http://%s:%d/r?q=winter+boots" % (LB, PLAIN_PORT)
    cores = os.cpu_count() or 1
    print("\ninstances  req/s   zolt CPU us/req (all)  per instance")
    for count in (1, 2, 3):
        if share_cores:
            for n in range(1, count + 1):
                restart_with_threads(h, n, max(1, cores // count))
        h.stop_haproxy()
        h.start_haproxy(range(1, count + 1))
        time.sleep(1)
        pids = [h.zolts[n].pid for n in range(1, count + 1)]
        before = [cpu_seconds(p) for p in pids]
        out = subprocess.run(["wrk", "-t2", "-c64", "-d%ds" % seconds, "-H", "Host: " + NAME,
                              target], capture_output=True, text=True).stdout
        after = [cpu_seconds(p) for p in pids]
        reqs = re.search(r"(\d+) requests in", out)
        rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
        total = int(reqs.group(1)) if reqs else 0
        used = [a - b for a, b in zip(after, before)]
        per = (sum(used) / total * 1e6) if total else 0
        print("%9d  %6s  %21.1f  %s" % (count, rps.group(1) if rps else "?", per,
                                        " ".join("%.1fs" % u for u in used)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--measure", action="store_true")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--share-cores", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = ap.parse_args()
    for tool in ("pebble", "pebble-challtestsrv", "haproxy", "openssl"):
        if not shutil.which(tool):
            raise SystemExit("%s is not installed (scripts/install-deps.sh installs it)" % tool)
    workdir = tempfile.mkdtemp(prefix="zolt-scale-")
    h = Harness(workdir)
    try:
        check(h)
        if args.measure and not h.failed:
            measure(h, args.seconds, args.share_cores)
    except BaseException:
        h.failed = True
        raise
    finally:
        h.stop_all()
        if args.keep or h.failed:
            print("scratch directory kept:", workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    print("FAIL" if h.failed else "PASS")
    sys.exit(1 if h.failed else 0)


if __name__ == "__main__":
    main()
