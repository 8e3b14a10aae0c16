#!/usr/bin/python3
"""How often zolt's detector blocks ordinary text, and how many attacks it
catches, per detection profile.

The corpora come from Debian packages that are downloaded and unpacked,
never installed (apt-get download + dpkg -x, in .cache/ beside this file):

  attacks   wapiti's payload files: blind SQL and the SQL error probe,
            command execution, XSS, XXE, file handling
  design    dict-gcide quotations ("text --Author.") and definitions, the
            NAME lines and first DESCRIPTION sentences of manpages and of
            coreutils' manual pages
  held-out  the same kinds from packages the balanced profile was not
            designed on: fortunes-min (sayings), dict-foldoc (definitions),
            manpages-dev (technical documentation)
  fresh     measured only once the profile was final: the other sayings of
            fortunes, dict-jargon; then, after coreutils had been looked at,
            the manual pages of util-linux and of other command-line tools
            (findutils, grep, sed, diffutils, gawk, tar, procps), the
            sayings of fortune-anarchism and dict-devil's definitions

Every text goes once as a query value (GET /?q=...) and once as a form
field (POST f=...), URL-encoded as a browser would. A text counts as
blocked when either request is blocked; for attacks that is a catch.

  run.py                       in-process checks (build/bench/detection/corpus_check)
  run.py --mode http           a zolt (build/zolt) in front of a trivial backend
  run.py --verify 400          both, on the first 400 texts of each corpus; they must agree
  run.py --explain balanced    the samples behind the blocked design texts
"""

import argparse
import collections
import gzip
import http.client
import http.server
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CACHE = os.path.join(HERE, ".cache")
PROFILES = ("strict", "balanced")
# Loopback addresses of the HTTP mode.
FRONT = ("127.0.197.1", 18971)
BACKEND = ("127.0.197.2", 18972)
# The longest text kept; longer ones are cut at a word boundary.
MAX_TEXT = 240


def unpacked(pkg):
    """The root of pkg unpacked in the cache, downloading it once."""
    dest = os.path.join(CACHE, pkg)
    if os.path.isdir(os.path.join(dest, "usr")):
        return dest
    os.makedirs(CACHE, exist_ok=True)
    subprocess.run(["apt-get", "download", pkg], cwd=CACHE, check=True,
                   stdout=subprocess.DEVNULL)
    debs = [f for f in os.listdir(CACHE) if f.startswith(pkg + "_") and f.endswith(".deb")]
    if not debs:
        sys.exit(f"apt-get download {pkg} left no .deb in {CACHE}")
    os.makedirs(dest, exist_ok=True)
    subprocess.run(["dpkg", "-x", os.path.join(CACHE, sorted(debs)[-1]), dest], check=True)
    return dest


def clip(text):
    text = re.sub(r"\s+", " ", text).strip()
    if len(text) <= MAX_TEXT:
        return text
    cut = text.rfind(" ", 0, MAX_TEXT)
    return text[: cut if cut > 0 else MAX_TEXT]


def thin(texts, limit, seed):
    """At most limit texts, a fixed random choice so that runs compare."""
    texts = list(dict.fromkeys(t for t in texts if t))
    if limit and len(texts) > limit:
        texts = random.Random(seed).sample(texts, limit)
    return texts


# --- attacks -----------------------------------------------------------------

PLACEHOLDERS = {
    "[VALUE]": "1", "[TIME]": "6", "[TIMEOUT]": "6", "[LF]": "\n", "[TAB]": "\t", "[FF]": "\f",
    "[ATTR_SEP]": " ", "[VALUE_SEP]": "/", "[EXTERNAL_ENDPOINT]": "http://wapiti3.example.org/",
    "[SESSION_ID]": "5d41402abc4b2a76", "[PATH_ID]": "7d793037a0760186",
    "[PARAM_AS_HEX]": "7175657279", "[DIRVALUE]": "images/", "[FILE_NAME]": "index.php",
    "[FILE_NOEXT]": "index", "[EXTVALUE]": "php", "__XSS__": "w4p1t1x", "__TEMP__": "tmp",
}


def fill(payload):
    for k, v in PLACEHOLDERS.items():
        payload = payload.replace(k, v)
    return payload.replace("\\0", "\0")


def ini_payloads(path):
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"payload\s*=\s?(.*)$", line.rstrip("\n"))
            if m:
                out.append(fill(m.group(1)))
    return out


def txt_payloads(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [fill(l.rstrip("\n")) for l in f if l.strip()]


def attack_corpora():
    base = os.path.join(unpacked("wapiti"), "usr/lib/python3/dist-packages/wapitiCore/data/attacks")
    return {
        # The error-based SQL module sends a single probe of its own.
        "attack: SQL": txt_payloads(os.path.join(base, "blindSQLPayloads.txt")) + ["1\xbf'\"("],
        "attack: exec": txt_payloads(os.path.join(base, "execPayloads.txt")),
        "attack: XSS": ini_payloads(os.path.join(base, "xssPayloads.ini")),
        "attack: XXE": ini_payloads(os.path.join(base, "xxePayloads.ini")),
        "attack: file": ini_payloads(os.path.join(base, "fileHandlingPayloads.ini")),
    }


# --- dictionaries ------------------------------------------------------------

def dict_text(pkg, name):
    path = os.path.join(unpacked(pkg), "usr/share/dictd", name)
    with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
        return f.read()


def gcide_markup(text):
    text = re.sub(r"[{}]", "", text)
    text = re.sub(r"\\([^\\]*)\\", r"\1", text)  # \Head*word\ pronunciations
    return text


def gcide_corpora():
    """Quotations with their attribution, and definitions, from dict-gcide."""
    quotes, defs = [], []
    for para in re.split(r"\n\s*\n", dict_text("dict-gcide", "gcide.dict.dz")):
        lines = [l.strip() for l in para.splitlines()]
        if not lines or lines[0].startswith("[") or lines[0].startswith("Syn:"):
            continue
        body = " ".join(l for l in lines if not re.fullmatch(r"\[[^\]]*\]", l))
        body = gcide_markup(body)
        for q, who in re.findall(r"\"([^\"]{12,220})\"\s*--\s?([A-Z][^\"]{1,40}?\.)", body):
            quotes.append(clip(f"{q} --{who}"))
        # A numbered sense, or an entry's first line of text after its headword.
        m = re.match(r"^(?:\d+\.\s+|\([a-z]\)\s+)(.*)$", body)
        if m is None and len(lines) > 1 and re.search(r",\s*(?:n|v|a|adv|prep)\.", lines[0]):
            m = re.match(r"^(.*)$", gcide_markup(" ".join(lines[1:])))
        if m:
            sense = re.split(r"\"|\s--\s?|\[1913|\[PJC|\[WordNet", m.group(1))[0]
            # Etymologies and the dictionary's spelling marks are markup.
            sense = re.sub(r"\[[^\]]*\]\s*", "", sense).strip()
            if len(sense) >= 12 and not sense.startswith("See"):
                defs.append(clip(sense))
    return quotes, defs


def first_sentences(pkg, name):
    """The first sentence of each entry of a dictd dictionary (dict-foldoc, dict-jargon)."""
    out = []
    for entry in re.split(r"\n(?=\S)", dict_text(pkg, name)):
        lines = entry.splitlines()
        body = " ".join(l.strip() for l in lines[1:] if l.strip())
        body = re.sub(r"[{}]", "", body)
        body = re.sub(r"^\([^)]*\)\s*", "", body)
        first = re.split(r"(?<=[a-z)])\.\s", body)[0]
        if len(first) >= 12:
            out.append(clip(first))
    return out


def fortunes_corpus(pkg, skip=()):
    """The sayings of a fortunes package, each on one line."""
    base = os.path.join(unpacked(pkg), "usr/share/games/fortunes")
    out = []
    for name in sorted(os.listdir(base)):
        path = os.path.join(base, name)
        if name in skip or "." in name or not os.path.isfile(path) or os.path.islink(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for cookie in f.read().split("\n%\n"):
                text = re.sub(r"\s+", " ", cookie).strip()
                if 12 <= len(text) <= MAX_TEXT:
                    out.append(text)
    return out


# --- manual pages ------------------------------------------------------------

ROFF_ESCAPES = [(r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\(em", "--"), (r"\(en", "-"),
                (r"\(bu", "*"), (r"\(rq", '"'), (r"\(lq", '"'), (r"\e", "\\"), (r"\ ", " "),
                (r"\[aq]", "'"), (r"\[dq]", '"'), (r"\[em]", "--"), (r"\[en]", "-"),
                (r"\[rs]", "\\"), (r"\[ga]", "`"), (r"\`", "`"), (r"\&", ""), (r"\%", ""), (r"\|", ""), (r"\~", " "), (r"\:", "")]


def roff_line(line):
    m = re.match(r"^\.(B|I|BR|IR|RB|RI|BI|IB|SM|SB|UR|MT|Nm|Ar|Fl|Xr)\s+(.*)$", line)
    if m:
        args = re.findall(r'"[^"]*"|\S+', m.group(2))
        args = [a.strip('"') for a in args]
        line = ("" if m.group(1) in ("B", "I", "SM", "SB") else "").join(args) \
            if m.group(1) not in ("B", "I", "SM", "SB") else " ".join(args)
    elif line.startswith(".") or line.startswith("'"):
        return None
    line = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", line)
    line = re.sub(r"\\\*\[[^\]]*\]|\\\*\(..|\\\*.", "", line)
    for k, v in ROFF_ESCAPES:
        line = line.replace(k, v)
    return line


def man_texts(path):
    """The NAME line and the first sentence of the first DESCRIPTION paragraphs."""
    with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
        src = f.read()
    if src.startswith(".so "):
        return []
    texts, section, para, code = [], None, [], False
    paragraphs = collections.defaultdict(list)
    for raw in src.splitlines():
        # Examples (.nf/.EX blocks) are code and tables (.TS) layout, not
        # the page's sentences.
        if re.match(r"^\.(nf|EX|TS)\b", raw):
            if para:
                paragraphs[section].append(" ".join(para))
            para, code = [], True
            continue
        if re.match(r"^\.(fi|EE|TE)\b", raw):
            code = False
            continue
        if code:
            continue
        if raw.startswith(".SH") or raw.startswith(".Sh"):
            if para:
                paragraphs[section].append(" ".join(para))
            section, para = raw[3:].strip().strip('"').upper(), []
            continue
        if re.match(r"^\.(PP|LP|P|TP|IP|Pp|RS|RE|in|sp|br)\b", raw):
            if para:
                paragraphs[section].append(" ".join(para))
            para = []
            continue
        text = roff_line(raw)
        if text and text.strip():
            para.append(text.strip())
    if para:
        paragraphs[section].append(" ".join(para))
    for p in paragraphs.get("NAME", [])[:1]:
        texts.append(clip(p))
    for p in paragraphs.get("DESCRIPTION", [])[:3]:
        first = re.split(r"(?<=[a-z)\]])\.\s", p)[0]
        if len(first) >= 12:
            texts.append(clip(first))
    return texts


def manpage_corpus(pkg, sections):
    base = os.path.join(unpacked(pkg), "usr/share/man")
    out = []
    for sec in sections:
        d = os.path.join(base, f"man{sec}")
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            out += man_texts(os.path.join(d, name))
    return out


def corpora(limit):
    quotes, defs = gcide_corpora()
    cs = dict(attack_corpora())
    cs["design: gcide quotations"] = thin(quotes, limit, 1)
    cs["design: gcide definitions"] = thin(defs, limit, 2)
    cs["design: manpages"] = thin(manpage_corpus("manpages", "12345678"), limit, 3)
    # Fresh in the first measurement; its blocked texts were looked at since.
    cs["design: coreutils manpages"] = thin(manpage_corpus("coreutils", "1"), limit, 9)
    cs["held-out: fortunes-min"] = thin(fortunes_corpus("fortunes-min"), limit, 4)
    cs["held-out: foldoc definitions"] = thin(first_sentences("dict-foldoc", "foldoc.dict.dz"),
                                              limit, 5)
    cs["held-out: manpages-dev"] = thin(manpage_corpus("manpages-dev", "23"), limit, 6)
    # Measured once the profile was final, never listed text by text.
    cs["fresh: fortunes"] = thin(fortunes_corpus("fortunes", skip=("fortunes", "literature",
                                                                   "riddles")), limit, 7)
    cs["fresh: jargon definitions"] = thin(first_sentences("dict-jargon", "jargon.dict.dz"),
                                           limit, 8)
    # Added once coreutils had become a design corpus, measured once.
    cs["fresh: util-linux manpages"] = thin(manpage_corpus("util-linux", "18"), limit, 10)
    tools = ("findutils", "grep", "sed", "diffutils", "gawk", "tar", "procps")
    cs["fresh: tools' manpages"] = thin([t for p in tools for t in manpage_corpus(p, "18")],
                                        limit, 11)
    cs["fresh: fortune-anarchism"] = thin(fortunes_corpus("fortune-anarchism"), limit, 12)
    cs["fresh: devil definitions"] = thin(first_sentences("dict-devil", "devil.dict.dz"),
                                          limit, 13)
    return cs


# --- the checks --------------------------------------------------------------

def encode(text):
    return urllib.parse.quote_plus(text.encode("utf-8", "surrogatepass"), safe="")


def inproc(profile, items, tool):
    """[(query blocked, form blocked, sample)] for items [(category, text)]."""
    data = "".join(f"{c}\t{encode(t)}\n" for c, t in items)
    out = subprocess.run([tool, "--profile", profile], input=data, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    rows = []
    for line in out:
        _, q, f, sample = line.split("\t", 3)
        rows.append((q == "1", f == "1", sample))
    if len(rows) != len(items):
        sys.exit(f"corpus_check answered {len(rows)} lines for {len(items)} texts")
    return rows


# What the backend answers; zolt's blocking page is a 200 too, so a request
# passed when this comes back.
BACKEND_BODY = b"passed by zolt\n"


class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        self.send_response(200)
        self.send_header("Content-Length", str(len(BACKEND_BODY)))
        self.end_headers()
        self.wfile.write(BACKEND_BODY)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


def wait_port(addr, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(addr, timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def over_http(profile, items, zolt):
    """The same rows as inproc, from a zolt process in front of a backend."""
    backend = http.server.ThreadingHTTPServer(BACKEND, Backend)
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    run = tempfile.mkdtemp(prefix="zolt-corpus-")
    with open(os.path.join(run, "zolt.yml"), "w") as f:
        f.write(f'Routes:\n  "{FRONT[0]}:{FRONT[1]}->{BACKEND[0]}:{BACKEND[1]}": {FRONT[0]}\n'
                f"URLLength: 8192\nDetection: {profile}\nReportLinesPerSecond: -1\n"
                "IP:\n  Blacklist: [127.0.199.254]\n")
    proc = subprocess.Popen([zolt, "-f", "zolt.yml"], cwd=run, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not wait_port(FRONT, 20):
            sys.exit("zolt did not start listening")
        conn = http.client.HTTPConnection(*FRONT, timeout=10)
        host = {"Host": FRONT[0], "User-Agent": "zolt-corpus/1"}

        def blocked(method, target, body=None):
            headers = dict(host)
            if body is not None:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            for attempt in (0, 1):
                try:
                    conn.request(method, target, body=body, headers=headers)
                    r = conn.getresponse()
                    return r.read() != BACKEND_BODY
                except (http.client.HTTPException, OSError):
                    conn.close()
                    if attempt:
                        raise
            return True

        rows = []
        for _, t in items:
            v = encode(t)
            rows.append((blocked("GET", "/?q=" + v), blocked("POST", "/", "f=" + v), ""))
        return rows
    finally:
        proc.terminate()
        proc.wait(10)
        backend.shutdown()


# --- reports -----------------------------------------------------------------

def table(profile, cs, rows_by_cat):
    print(f"\nDetection: {profile}")
    print(f"{'category':32} {'texts':>6} {'query %':>8} {'form %':>8} {'blocked %':>10}")
    for cat, texts in cs.items():
        rows = rows_by_cat[cat]
        n = len(rows)
        q = sum(r[0] for r in rows)
        f = sum(r[1] for r in rows)
        either = sum(r[0] or r[1] for r in rows)
        label = "caught %" if cat.startswith("attack") else "blocked %"
        pct = lambda k: 100.0 * k / n if n else 0.0
        print(f"{cat:32} {n:6d} {pct(q):8.2f} {pct(f):8.2f} {pct(either):9.2f} "
              f"{'(caught)' if label == 'caught %' else ''}".rstrip())
    attacks = [r for c, rs in rows_by_cat.items() if c.startswith("attack") for r in rs]
    if attacks:
        caught = sum(r[0] or r[1] for r in attacks)
        print(f"{'attacks, all':32} {len(attacks):6d} {'':8} {'':8} {100.0 * caught / len(attacks):9.2f} (caught)")


def run_profile(profile, cs, mode, tool, zolt):
    items = [(c, t) for c, ts in cs.items() for t in ts]
    rows = inproc(profile, items, tool) if mode == "inproc" else over_http(profile, items, zolt)
    by_cat = collections.defaultdict(list)
    for (c, t), r in zip(items, rows):
        by_cat[c].append((r[0], r[1], r[2], t))
    return by_cat


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mode", choices=("inproc", "http"), default="inproc")
    ap.add_argument("--profile", choices=PROFILES, action="append")
    ap.add_argument("--limit", type=int, default=5000, help="texts per ordinary corpus (0: all)")
    ap.add_argument("--verify", type=int, metavar="N",
                    help="run both modes on the first N texts of each corpus and compare")
    ap.add_argument("--explain", choices=PROFILES, help="the samples behind blocked ordinary texts")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    tool = os.path.join(args.build, "bench/detection/corpus_check")
    zolt = os.path.join(args.build, "zolt")
    cs = corpora(args.limit)

    if args.verify:
        sub = {c: ts[: args.verify] for c, ts in cs.items()}
        bad = 0
        for p in args.profile or PROFILES:
            a = run_profile(p, sub, "inproc", tool, zolt)
            b = run_profile(p, sub, "http", tool, zolt)
            for c in sub:
                for x, y in zip(a[c], b[c]):
                    if x[:2] != y[:2]:
                        bad += 1
                        print(f"{p}: {c}: in-process {x[:2]} over HTTP {y[:2]}: {x[3]!r}")
            print(f"{p}: {sum(len(v) for v in sub.values())} texts compared")
        print("modes agree" if bad == 0 else f"{bad} texts differ")
        return 1 if bad else 0

    if args.explain:
        by_cat = run_profile(args.explain, cs, "inproc", tool, zolt)
        samples = collections.Counter()
        examples = {}
        # Only the design corpora: the others stay unseen text by text.
        for c, rows in by_cat.items():
            if not c.startswith("design"):
                continue
            for q, f, s, t in rows:
                if q or f:
                    samples[s] += 1
                    examples.setdefault(s, []).append(t)
        for s, n in samples.most_common(40):
            print(f"{n:5d}  {s!r:28}  e.g. {examples[s][0][:90]!r}")
        print("\nmissed attacks:")
        for c, rows in by_cat.items():
            if c.startswith("attack"):
                for q, f, s, t in rows:
                    if not (q or f):
                        print(f"  {c}: {t[:100]!r}")
        return 0

    for p in args.profile or PROFILES:
        table(p, cs, run_profile(p, cs, args.mode, tool, zolt))
    return 0


if __name__ == "__main__":
    sys.exit(main())
