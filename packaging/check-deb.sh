#!/usr/bin/env bash
# Checks a built nivex-se package: its contents and control data, then
# installs it with dpkg into a throw-away root (never onto this machine), runs
# the daemon from the installed paths, removes and purges it.
#   check-deb.sh PACKAGE.deb
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/tests/installed.sh"
DEB="$(readlink -f "$1")"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

dpkg-deb -I "$DEB"
dpkg-deb -c "$DEB" | tee "$WORK/contents"
for f in ./usr/sbin/nivex-se ./usr/bin/nivex-scan ./usr/bin/nivex-vdb \
         ./var/opt/nivexware/lib/nivex32.dll ./var/opt/nivexware/bases/nivex-test.vdb \
         ./var/opt/nivexware/bases/imported.vdb ./usr/lib/systemd/system/nivex-se.service \
         ./etc/default/nivex-se ./usr/share/man/man8/nivex-se.8.gz \
         ./usr/share/man/man1/nivex-scan.1.gz ./usr/share/man/man1/nivex-vdb.1.gz \
         ./usr/lib/python3/dist-packages/nivex/client.py; do
  grep -q " $f\$" "$WORK/contents" || fail "the package lacks $f"
done
! grep -E '\.(key|pem|pub)$|scripted|sign-fingerprint' "$WORK/contents" || fail "the package holds a key or a test artefact"
depends="$(dpkg-deb -f "$DEB" Depends)"
echo "Depends: $depends"
for lib in libboost-program-options libprotobuf libssl libjemalloc libc6 procps; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
! grep -qE 'dev\b|-dev|gtest|mingw' <<<"$depends" || fail "Depends names a build-time package"
dpkg-deb -e "$DEB" "$WORK/control"
grep -qx /etc/default/nivex-se "$WORK/control/conffiles" || fail "/etc/default/nivex-se is not a conffile"

# A root of its own with an empty dpkg database. Maintainer scripts run
# outside a chroot with DPKG_ROOT set, and then leave systemd alone.
R="$WORK/root"
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates"
touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
DPKG=(dpkg --root="$R" --force-script-chrootless --force-depends --force-not-root
      --log=/dev/null)
"${DPKG[@]}" -i "$DEB"
"${DPKG[@]}" -s nivex-se | grep -q "install ok installed" || fail "not installed"
check_installed_daemon "$R" /usr "$WORK"

"${DPKG[@]}" -r nivex-se
left="$(cd "$R" && find . \( -type f -o -type l \) ! -path './var/lib/dpkg/*' | sort)"
[ "$left" = "./etc/default/nivex-se" ] || { echo "$left"; fail "removal left files other than the configuration"; }
"${DPKG[@]}" -P nivex-se
left="$(cd "$R" && find . \( -type f -o -type l \) ! -path './var/lib/dpkg/*' | sort)"
[ -z "$left" ] || { echo "$left"; fail "purge left files"; }
echo "package $(basename "$DEB"): OK"
