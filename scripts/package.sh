#!/bin/sh
# Builds the Debian package of zolt from the tree:
#   build/zolt_<version>_<arch>.deb   (the binary stripped)
#   build/zolt_<version>_<arch>.debug (its debug symbols, by gnu-debuglink)
#
#   scripts/package.sh [BUILD_DIR]
#
# BUILD_DIR (default build) is configured as a release build without tests
# and benchmarks when it is not configured yet; a configured one (as
# scripts/test.sh leaves it) is used as it is and only the zolt target is
# brought up to date, which costs seconds.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD="${1:-build}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

./scripts/install-deps.sh

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZOLT_TESTS=OFF -DZOLT_BENCH=OFF >/dev/null
fi
ninja -C "$BUILD" zolt

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# zolt opens its log files in the working directory before it reads the
# command line, even for --version.
VERSION=$(cd "$TMP" && "$BUILD/zolt" --version | sed -n 's/^zolt v\{0,1\}\([0-9][0-9A-Za-z.+~-]*\)$/\1/p')
rm -f "$TMP"/*.log
[ -n "$VERSION" ] || { echo "package.sh: no version from $BUILD/zolt --version" >&2; exit 1; }
ARCH=$(dpkg --print-architecture)
NAME="zolt_${VERSION}_${ARCH}"
STAGE="$BUILD/package/$NAME"
rm -rf "$BUILD/package"
mkdir -p "$STAGE/DEBIAN"
P=packaging/deb

# The binary, stripped; its symbols stay in the build directory.
install -D -m 0755 "$BUILD/zolt" "$STAGE/usr/sbin/zolt"
objcopy --only-keep-debug "$STAGE/usr/sbin/zolt" "$BUILD/$NAME.debug"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$STAGE/usr/sbin/zolt"
(cd "$BUILD" && objcopy --add-gnu-debuglink="$NAME.debug" "$STAGE/usr/sbin/zolt")

install -D -m 0644 "$P/zolt.yml" "$STAGE/etc/zolt/zolt.yml"
install -D -m 0644 "$P/logrotate" "$STAGE/etc/logrotate.d/zolt"
install -D -m 0644 packaging/systemd/zolt.service "$STAGE/lib/systemd/system/zolt.service"
install -D -m 0644 "$P/lintian-overrides" "$STAGE/usr/share/lintian/overrides/zolt"

DOC="$STAGE/usr/share/doc/zolt"
install -D -m 0644 "$P/copyright" "$DOC/copyright"
install -m 0644 NOTICE "$DOC/NOTICE"
gzip -9n <docs/CONFIGURATION.md >"$DOC/CONFIGURATION.md.gz"
DATE=$(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")
sed -e "s/@VERSION@/$VERSION/" -e "s/@DATE@/$DATE/" "$P/changelog" | gzip -9n >"$DOC/changelog.Debian.gz"
mkdir -p "$STAGE/usr/share/man/man8"
sed -e "s/@VERSION@/$VERSION/" "$P/zolt.8" | gzip -9n >"$STAGE/usr/share/man/man8/zolt.8.gz"
chmod 0644 "$DOC"/*.gz "$STAGE/usr/share/man/man8/zolt.8.gz"

# The working directory and the logs: zolt writes its three logs under
# fixed names into its working directory, so there they are links into
# /var/log/zolt (opening a link with O_CREAT creates its target; after
# logrotate renames a log, SIGUSR1 reopens it through the link). Owners
# and the closed modes (0750, 2750) are set by postinst.
install -d -m 0755 "$STAGE/var/lib/zolt" "$STAGE/var/log/zolt"
for log in default attacks suspicious; do
  ln -s "../../log/zolt/$log.log" "$STAGE/var/lib/zolt/$log.log"
done

for s in postinst prerm postrm; do install -m 0755 "$P/$s" "$STAGE/DEBIAN/$s"; done
echo /etc/zolt/zolt.yml >"$STAGE/DEBIAN/conffiles"
echo /etc/logrotate.d/zolt >>"$STAGE/DEBIAN/conffiles"

# Depends: from the shared libraries the binary needs, as dpkg-shlibdeps
# computes them (it wants a debian/control beside it).
mkdir -p "$TMP/debian"
printf 'Source: zolt\n\nPackage: zolt\nArchitecture: any\n' >"$TMP/debian/control"
SHLIBS=$(cd "$TMP" && dpkg-shlibdeps -O -e"$STAGE/usr/sbin/zolt" | sed -n 's/^shlibs:Depends=//p')
[ -n "$SHLIBS" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

(cd "$STAGE" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' |
  sort -z | xargs -0 md5sum) >"$STAGE/DEBIAN/md5sums"
chmod 0644 "$STAGE/DEBIAN/md5sums" "$STAGE/DEBIAN/conffiles"

cat >"$STAGE/DEBIAN/control" <<CONTROL
Package: zolt
Version: $VERSION
Architecture: $ARCH
Maintainer: zolt developers <dev@zolt.dev>
Installed-Size: $(du -sk --exclude=DEBIAN "$STAGE" | cut -f1)
Depends: $SHLIBS, adduser
Recommends: logrotate
Section: httpd
Priority: optional
Homepage: https://docs.zolt.dev/
Description: reverse proxy with a built-in web application firewall
 zolt routes each request by front address and Host to a backend and
 inspects it on the way: SQL, script and command injections in the query,
 forms, cookies and headers are blocked, submitted values sanitized,
 uploaded pictures decoded and encoded anew, and forms protected against
 cross-site request forgery. Responses are stripped of leaks such as
 database errors and server signatures. It terminates TLS with
 certificates of its own or from an ACME certificate authority.
 .
 The package runs zolt as a systemd service with /etc/zolt/zolt.yml.
CONTROL

dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$BUILD/$NAME.deb" >/dev/null
echo "package: $BUILD/$NAME.deb"

if command -v lintian >/dev/null; then
  # Errors fail the build; warnings and notes are shown.
  lintian --info --display-info "$BUILD/$NAME.deb"
fi
