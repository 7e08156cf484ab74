#!/usr/bin/env bash
# nivex-scan on one big file through the real daemon: by path (the daemon
# reads the file itself) against --stream (the daemon scans a sparse
# placeholder and the client copies in each range the engine reads). Prints
# the time of each, best of three, their throughput and the ratio, and what
# the streamed scan fetched.
#
#   bench/stream_bench.sh [build-dir [MiB]]        (256 MiB by default)
# Figures on a shared machine are noisy: run it on a quiet one.
set -euo pipefail

BUILD="$(cd "${1:-build}" && pwd)"
MIB="${2:-256}"
DIR="$(mktemp -d /tmp/nv-stream-bench-XXXXXX)"
DAEMON=""
cleanup() {
  if [ -n "$DAEMON" ]; then
    kill -TERM "$DAEMON" 2>/dev/null || true
    wait "$DAEMON" 2>/dev/null || true
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT

mkdir "$DIR/spool"
head -c "$((MIB << 20))" /dev/urandom >"$DIR/big.bin"

SOCK="$DIR/se.sock"
"$BUILD/src/frame/nivex-se" "$SOCK" --TempDir "$DIR" --MaxForks 2 --Log "$DIR/se.log" \
  --CoreEnginePath "$BUILD/engine/libnivexengine.so" --VirusBaseDir "$BUILD/bases" &
DAEMON=$!
for _ in $(seq 300); do [ -S "$SOCK" ] && break; sleep 0.1; done
SCAN=("$BUILD/tools/nivex-scan/nivex-scan" --socket "$SOCK" --no-summary --no-progress)

# The file in the page cache, the children forked, the bases loaded.
"${SCAN[@]}" "$DIR/big.bin" >/dev/null

best() {
  local best="" start end t
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "${SCAN[@]}" "$@" "$DIR/big.bin" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

path=$(best)
stream=$(best --stream --stream-dir "$DIR/spool")
echo "$MIB MiB of random bytes, $(nproc) CPUs"
printf '%-10s %8.3f s  %8.1f MiB/s\n' "by path" "$path" "$(echo "$MIB / $path" | bc -l)"
printf '%-10s %8.3f s  %8.1f MiB/s\n' "--stream" "$stream" "$(echo "$MIB / $stream" | bc -l)"
printf 'stream/path throughput ratio: %.2f\n' "$(echo "$path / $stream" | bc -l)"
"${SCAN[@]}" --stream --stream-dir "$DIR/spool" --verbose "$DIR/big.bin" 2>&1 >/dev/null | tail -1 |
  sed 's/^nivex-scan: [^:]*: /streamed: /'
