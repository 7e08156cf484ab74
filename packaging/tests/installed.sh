# shellcheck shell=bash
# Sourced by the packaging checks: runs the daemon of an installed tree (a
# DESTDIR or an unpacked package) with its default paths moved into that tree,
# and scans through the installed client.
#   check_installed_daemon ROOT PREFIX WORKDIR

fail() { echo "FAIL: $*" >&2; exit 1; }

# The standard EICAR test file, made here so that no copy is ever stored.
make_samples() {
  mkdir -p "$1"
  echo 'nothing to see here' >"$1/clean.txt"
  # shellcheck disable=SC2016  # literal bytes
  printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-' 'TEST-FILE!$H+H*' \
    >"$1/eicar.com"
}

check_installed_daemon() {
  local root="$1" prefix="$2" work="$3"
  local sock="$work/se.sock" log="$work/daemon.log" pid status out
  make_samples "$work/samples"
  "$root$prefix/sbin/nivex-se" "$sock" --TempDir "$work" --LogLevel Info \
    --CoreEnginePath "$root/var/opt/nivexware/lib/nivex32.dll" \
    --VirusBaseDir "$root/var/opt/nivexware/bases" 2>"$log" &
  pid=$!
  # Bounded wait for the socket: the daemon binds it once started.
  for _ in $(seq 600); do
    [ -S "$sock" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "the installed daemon exited"; }
    sleep 0.1
  done
  [ -S "$sock" ] || { kill -KILL "$pid"; fail "no socket after 60 s"; }
  status=0
  out="$("$root$prefix/bin/nivex-scan" --socket "$sock" --no-summary "$work/samples")" || status=$?
  echo "$out"
  [ "$status" -eq 1 ] || fail "nivex-scan exit status $status, expected 1"
  grep -qx "$work/samples/eicar.com: EICAR-Test-File FOUND" <<<"$out" || fail "EICAR not found"
  grep -qx "$work/samples/clean.txt: OK" <<<"$out" || fail "clean file not OK"
  out="$("$root$prefix/bin/nivex-scan" --socket "$sock" --info)" || fail "--info failed"
  echo "$out"
  grep -q "nivex-test.vdb: .* records" <<<"$out" || fail "bundled base not listed"
  ! grep -q "1970-01-01" <<<"$out" || fail "a bundled base is dated 1970"
  # The installed Python module, when Debian's python3-protobuf is there.
  if /usr/bin/python3 -c 'import google.protobuf' 2>/dev/null; then
    out="$(PYTHONPATH="$root$prefix/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, nivex
with nivex.Client(sys.argv[1], timeout=60) as client:
    for path, name in nivex.findings(client.scan(sys.argv[2])):
        print(path, name)' "$sock" "$work/samples/eicar.com")" || fail "the Python module failed"
    [ "$out" = "$work/samples/eicar.com EICAR-Test-File" ] || fail "the Python module found: $out"
  fi
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 107 ] || { cat "$log" >&2; fail "daemon exit status $status, expected 107"; }
  ! grep -q "1970/01/01" "$log" || { cat "$log" >&2; fail "the daemon logs a base of 1970"; }
}
