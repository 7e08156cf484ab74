#!/usr/bin/env bash
# The manual pages format without a warning, and each names every option its
# program's help lists.
#   check_man.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC="$1" BUILD="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v groff >/dev/null || { echo "groff missing: skipped"; exit 77; }

pages=(nivex-se.8 nivex-scan.1 nivex-vdb.1)
for page in "${pages[@]}"; do
  out="$(groff -ww -z -man "$SRC/docs/man/$page" 2>&1)"
  [ -z "$out" ] || { echo "$out"; fail "groff warns on $page"; }
done

# help_options PAGE COMMAND...: every --option of the help must be in the page.
help_options() {
  local page="$1" text options
  shift
  # The roff source without its escapes: \-\-max\-ratio reads --max-ratio.
  text="$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$SRC/docs/man/$page")"
  options="$("$@" 2>&1 | grep -o -- '--[A-Za-z][A-Za-z-]*' | sort -u)" || true
  [ -n "$options" ] || fail "no options in the help of $*"
  for option in $options; do
    grep -q -- "$option\b" <<<"$text" || fail "$page lacks $option"
  done
}
help_options nivex-se.8 "$BUILD/src/frame/nivex-se" --help
help_options nivex-scan.1 "$BUILD/tools/nivex-scan/nivex-scan" --help
help_options nivex-vdb.1 "$BUILD/tools/nivex-vdb"
# Options the daemon takes but does not list.
grep -q -- 'dump\\-app\\-info' "$SRC/docs/man/nivex-se.8" || fail "nivex-se.8 lacks --dump-app-info"
echo "manual pages: OK"
