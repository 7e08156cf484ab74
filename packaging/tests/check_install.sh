#!/usr/bin/env bash
# cmake --install into a DESTDIR puts every file where the daemon's defaults
# look, installs no key, and the installed daemon scans through the installed
# client. The unit passes systemd-analyze verify against the installed tree.
#   check_install.sh BUILD_DIR
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/installed.sh"
BUILD="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
ROOT="$WORK/root"

DESTDIR="$ROOT" cmake --install "$BUILD" --prefix /usr >/dev/null

expected=(
  usr/sbin/nivex-se usr/bin/nivex-scan usr/bin/nivex-vdb
  var/opt/nivexware/lib/nivex32.dll
  var/opt/nivexware/bases/nivex-test.vdb var/opt/nivexware/bases/imported.vdb
  usr/lib/systemd/system/nivex-se.service etc/default/nivex-se
  usr/share/man/man8/nivex-se.8.gz usr/share/man/man1/nivex-scan.1.gz
  usr/share/man/man1/nivex-vdb.1.gz
  usr/lib/python3/dist-packages/nivex/__init__.py
  usr/lib/python3/dist-packages/nivex/client.py
  usr/lib/python3/dist-packages/nivex/schema/se_client_ipc_pb2.py
)
for f in "${expected[@]}"; do [ -e "$ROOT/$f" ] || fail "not installed: /$f"; done
# Nothing from the build or the tests but what is listed: no scripted test
# engine, no key of any kind.
if find "$ROOT" \( -name '*.key' -o -name '*.pem' -o -name '*.pub' -o -name '*scripted*' \
     -o -name 'nv-sign-fingerprint' \) | grep .; then
  fail "a key or a test artefact was installed"
fi
grep -q "^ExecStart=/usr/sbin/nivex-se /run/nivex-se/nivex-se.sock " \
  "$ROOT/usr/lib/systemd/system/nivex-se.service" || fail "ExecStart does not name the installed daemon"

if command -v systemd-analyze >/dev/null; then
  # Verified as installed, but with ExecStart pointing into the DESTDIR where
  # the daemon exists, and the installed man pages for Documentation=.
  sed "s|^ExecStart=/usr/sbin/|ExecStart=$ROOT/usr/sbin/|" \
    "$ROOT/usr/lib/systemd/system/nivex-se.service" >"$WORK/nivex-se.service"
  out="$(MANPATH="$ROOT/usr/share/man" systemd-analyze verify "$WORK/nivex-se.service" 2>&1)" ||
    { echo "$out"; fail "systemd-analyze verify"; }
  [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify warns"; }
else
  echo "systemd-analyze missing: unit not verified"
fi

check_installed_daemon "$ROOT" /usr "$WORK"
echo "install layout and installed daemon: OK"
