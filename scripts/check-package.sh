#!/bin/sh
# Checks the Debian package that scripts/package.sh wrote: unpacks it into
# a scratch root and looks at its files and modes, its control data and
# maintainer scripts, the man page, the systemd unit and the installed
# binary with the packaged configuration.
#
#   scripts/check-package.sh [PACKAGE.deb]   (default: the one in build/)
set -u
cd "$(dirname "$0")/.."
DEB="${1:-$(ls -t build/zolt_*_*.deb 2>/dev/null | head -n 1)}"
[ -n "$DEB" ] && [ -f "$DEB" ] || { echo "check-package: no package (run scripts/package.sh)" >&2; exit 1; }
ROOT=$(mktemp -d)
trap 'rm -rf "$ROOT"' EXIT
FAILED=0

fail() { echo "FAIL: $*"; FAILED=1; }
ok() { echo "ok: $*"; }

dpkg-deb -x "$DEB" "$ROOT/fs" || { echo "FAIL: dpkg-deb -x $DEB"; exit 1; }
dpkg-deb -e "$DEB" "$ROOT/DEBIAN" || { echo "FAIL: dpkg-deb -e $DEB"; exit 1; }
FS="$ROOT/fs"

# Files, their types and modes (owners are root in the archive; postinst
# hands the two directories under /var to the zolt user).
while read -r type mode path; do
  p="$FS$path"
  case "$type" in
    f) [ -f "$p" ] && [ ! -L "$p" ] || { fail "$path is not a file"; continue; } ;;
    d) [ -d "$p" ] || { fail "$path is not a directory"; continue; } ;;
  esac
  m=$(stat -c %a "$p")
  [ "$m" = "$mode" ] && ok "$path $mode" || fail "$path has mode $m, expected $mode"
done <<'LIST'
f 755 /usr/sbin/zolt
f 644 /etc/zolt/zolt.yml
f 644 /etc/logrotate.d/zolt
f 644 /lib/systemd/system/zolt.service
f 644 /usr/share/man/man8/zolt.8.gz
f 644 /usr/share/doc/zolt/copyright
f 644 /usr/share/doc/zolt/changelog.Debian.gz
f 644 /usr/share/doc/zolt/CONFIGURATION.md.gz
f 644 /usr/share/doc/zolt/NOTICE
f 644 /usr/share/lintian/overrides/zolt
d 755 /var/lib/zolt
d 755 /var/log/zolt
LIST

for log in default attacks suspicious; do
  target=$(readlink "$FS/var/lib/zolt/$log.log")
  [ "$target" = "../../log/zolt/$log.log" ] && ok "/var/lib/zolt/$log.log -> $target" ||
    fail "/var/lib/zolt/$log.log links to '$target'"
done

if readelf -S "$FS/usr/sbin/zolt" | grep -q '\.debug_info'; then
  fail "/usr/sbin/zolt is not stripped"
else
  ok "/usr/sbin/zolt stripped"
fi

# Control data.
for f in /etc/zolt/zolt.yml /etc/logrotate.d/zolt; do
  grep -qx "$f" "$ROOT/DEBIAN/conffiles" && ok "conffile $f" || fail "$f is not a conffile"
done
for field in "Package: zolt" "Section: httpd" "Priority: optional" "Depends: " "Description: "; do
  grep -q "^$field" "$ROOT/DEBIAN/control" && ok "control: $field" || fail "control has no '$field'"
done
# Every shared library the binary needs comes from a package it depends on.
depends=$(sed -n 's/^Depends: //p' "$ROOT/DEBIAN/control")
for lib in $(ldd "$FS/usr/sbin/zolt" | awk '$3 ~ /^\// { print $3 }'); do
  # dpkg knows a library by the path its package installs it under: /lib
  # or /usr/lib (merged /usr), the link or its target.
  owner=""
  for path in "$lib" "$(readlink -f "$lib")" "/usr$lib" "/usr$(readlink -f "$lib")"; do
    owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || { fail "no package owns $lib"; continue; }
  case ", $depends," in
    *", $owner "* | *", $owner,"*) ok "depends on $owner ($(basename "$lib"))" ;;
    *) fail "$lib is in $owner, which is not in Depends" ;;
  esac
done
grep -q 'License: Apache-2.0' "$FS/usr/share/doc/zolt/copyright" && ok "copyright: Apache-2.0" ||
  fail "copyright names no Apache-2.0 licence"
for s in postinst prerm postrm; do
  [ -x "$ROOT/DEBIAN/$s" ] && sh -n "$ROOT/DEBIAN/$s" && ok "$s" || fail "$s missing, not executable or not valid sh"
done
grep -q 'adduser --system --group' "$ROOT/DEBIAN/postinst" && ok "postinst creates the zolt user" ||
  fail "postinst creates no system user"
grep -q 'rm -rf /var/lib/zolt /var/log/zolt' "$ROOT/DEBIAN/postrm" && ok "postrm purges the state" ||
  fail "postrm does not remove /var/lib/zolt and /var/log/zolt on purge"

# The man page renders without a warning.
warnings=$(gzip -dc "$FS/usr/share/man/man8/zolt.8.gz" | groff -man -Tutf8 -ww -z 2>&1)
[ -z "$warnings" ] && ok "zolt(8) renders" || fail "zolt(8): $warnings"
gzip -dc "$FS/usr/share/man/man8/zolt.8.gz" | groff -man -Tutf8 -P-c 2>/dev/null |
  sed 's/.\x08//g' | grep -q 'EXIT STATUS' && ok "zolt(8) has its sections" || fail "zolt(8) renders without EXIT STATUS"

# The installed binary accepts the packaged configuration (run in a scratch
# working directory: a check writes no file, which is checked too).
mkdir -p "$ROOT/run"
if out=$(cd "$ROOT/run" && "$FS/usr/sbin/zolt" -t -f "$FS/etc/zolt/zolt.yml" 2>&1); then
  ok "zolt -t accepts /etc/zolt/zolt.yml"
else
  fail "zolt -t refuses /etc/zolt/zolt.yml: $out"
fi
[ -z "$(ls -A "$ROOT/run")" ] || fail "zolt -t wrote files: $(ls -A "$ROOT/run")"
version=$(cd "$ROOT/run" && "$FS/usr/sbin/zolt" --version)
grep -q "^Version: ${version#zolt v}\$" "$ROOT/DEBIAN/control" && ok "version ${version#zolt v}" ||
  fail "control's Version is not that of '$version'"

# The unit, as systemd reads it. verify wants the programs of ExecStart at
# their paths and the man page of Documentation=, so it reads a copy that
# points into the scratch root; an unknown key is only a warning there, so
# any output counts as a failure.
unit="$FS/lib/systemd/system/zolt.service"
for key in User=zolt Group=zolt WorkingDirectory=/var/lib/zolt \
  "ExecStartPre=/usr/sbin/zolt -t -f /etc/zolt/zolt.yml" "ExecStart=/usr/sbin/zolt -f /etc/zolt/zolt.yml" \
  'ExecReload=/bin/kill -HUP $MAINPID' AmbientCapabilities=CAP_NET_BIND_SERVICE \
  "ReadWritePaths=/var/lib/zolt /var/log/zolt" LimitNOFILE=1048576 Restart=on-failure; do
  grep -qxF "$key" "$unit" && ok "unit: $key" || fail "unit lacks '$key'"
done
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$ROOT/unit"
  sed -e "s|/usr/sbin/zolt|$FS/usr/sbin/zolt|g" "$unit" >"$ROOT/unit/zolt.service"
  out=$(MANPATH="$FS/usr/share/man" systemd-analyze verify "$ROOT/unit/zolt.service" 2>&1)
  [ $? -eq 0 ] && [ -z "$out" ] && ok "systemd-analyze verify" || fail "systemd-analyze verify: $out"
else
  echo "skipped: systemd-analyze is not installed"
fi

# Installed for real, as root on a machine without it (CI): the maintainer
# scripts make the user and hand it the two directories, the logs reach
# /var/log/zolt through the links, a signal stops zolt cleanly, and a purge
# leaves no state behind. Skipped elsewhere: an installation of the
# operator's own is never touched.
if [ "$(id -u)" -ne 0 ] || dpkg-query -W zolt >/dev/null 2>&1; then
  echo "skipped: installation (needs root and no zolt package installed)"
elif ! dpkg -i "$DEB" >"$ROOT/dpkg-i.log" 2>&1; then
  fail "dpkg -i: $(cat "$ROOT/dpkg-i.log")"
  dpkg --purge zolt >/dev/null 2>&1
else
  ok "dpkg -i"
  entry=$(getent passwd zolt)
  uid=$(echo "$entry" | cut -d: -f3)
  [ -n "$entry" ] && [ "$uid" -lt 1000 ] && [ "$(echo "$entry" | cut -d: -f6)" = /var/lib/zolt ] &&
    ok "system user zolt ($entry)" || fail "no system user zolt with home /var/lib/zolt: '$entry'"
  for d in "/var/lib/zolt zolt:zolt 750" "/var/log/zolt zolt:adm 2750"; do
    set -- $d
    got="$(stat -c %U:%G "$1") $(stat -c %a "$1")"
    [ "$got" = "$2 $3" ] && ok "$1 $got" || fail "$1 is $got, expected $2 $3"
  done
  dpkg-query -W -f='${Conffiles}\n' zolt | grep -q ' /etc/zolt/zolt.yml ' &&
    ok "dpkg knows /etc/zolt/zolt.yml as a conffile" || fail "/etc/zolt/zolt.yml is no conffile of the installed package"
  runuser -u zolt -- sh -c 'cd /var/lib/zolt && /usr/sbin/zolt -t -f /etc/zolt/zolt.yml' >"$ROOT/t.log" 2>&1 &&
    ok "zolt -t as the zolt user" || fail "zolt -t as the zolt user: $(cat "$ROOT/t.log")"
  # A start as the service would make it, on a loopback port.
  printf 'Routes:\n  "127.0.0.1:18795->127.0.0.1:18796": check.example\n' >/var/lib/zolt/check.yml
  # setpriv execs zolt itself, so the signal reaches zolt and $! is zolt.
  (cd /var/lib/zolt && exec setpriv --reuid=zolt --regid=zolt --init-groups /usr/sbin/zolt -f check.yml) \
    >"$ROOT/run.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q 'Config example file created' /var/log/zolt/default.log 2>/dev/null && break
    sleep 0.1
  done
  grep -q 'Config example file created' /var/log/zolt/default.log 2>/dev/null &&
    ok "the running zolt logs to /var/log/zolt/default.log" || fail "nothing in /var/log/zolt/default.log: $(cat "$ROOT/run.log")"
  [ "$(stat -c %U /var/log/zolt/default.log 2>/dev/null)" = zolt ] && ok "the log belongs to zolt" ||
    fail "/var/log/zolt/default.log does not belong to zolt"
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  [ $status -eq 0 ] && ok "SIGTERM: exit status 0" || fail "SIGTERM: exit status $status"
  dpkg --purge zolt >"$ROOT/purge.log" 2>&1 && ok "dpkg --purge" || fail "dpkg --purge: $(cat "$ROOT/purge.log")"
  [ ! -e /var/lib/zolt ] && [ ! -e /var/log/zolt ] && ok "purge removed /var/lib/zolt and /var/log/zolt" ||
    fail "purge left /var/lib/zolt or /var/log/zolt"
fi

[ $FAILED -eq 0 ] && echo "package $DEB: all checks passed" || echo "package $DEB: checks failed"
exit $FAILED
