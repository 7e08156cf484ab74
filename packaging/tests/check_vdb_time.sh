#!/usr/bin/env bash
# nivex-vdb dates a base by --time, else $SOURCE_DATE_EPOCH, else the newest
# source's modification time: never 1970 for the bundled bases.
#   check_vdb_time.sh NIVEX_VDB
set -euo pipefail
VDB="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo 'Time.Test pattern=54494d452d54455354' >"$WORK/a.sig"
echo 'Time.Test.B pattern=54494d452d54455354422d' >"$WORK/b.sig"
touch -d @1600000000 "$WORK/a.sig"
touch -d @1650000000 "$WORK/b.sig"

# stamp ENV... -- ARGS...: the time stamp of the base compiled with ARGS.
stamp() {
  env "$@" "$VDB" compile -o "$WORK/out.vdb" "$WORK/a.sig" "$WORK/b.sig" >/dev/null
  "$VDB" info "$WORK/out.vdb" | sed -n 's/^timestamp: //p'
}
[ "$(stamp -u SOURCE_DATE_EPOCH)" = 1650000000 ] || fail "not the newest source's time"
[ "$(stamp SOURCE_DATE_EPOCH=1700000000)" = 1700000000 ] || fail "SOURCE_DATE_EPOCH not used"
[ "$(env SOURCE_DATE_EPOCH=1700000000 "$VDB" compile --time 5 -o "$WORK/out.vdb" "$WORK/a.sig" &&
     "$VDB" info "$WORK/out.vdb" | sed -n 's/^timestamp: //p')" = 5 ] || fail "--time does not win"
if SOURCE_DATE_EPOCH=yesterday "$VDB" compile -o "$WORK/out.vdb" "$WORK/a.sig" 2>/dev/null; then
  fail "a bad SOURCE_DATE_EPOCH was accepted"
fi
echo "base time stamps: OK"
