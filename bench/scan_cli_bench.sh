#!/usr/bin/env bash
# nivex-scan over a directory of many small files through the real daemon:
# the default window (twice max_forks requests in flight on one connection)
# against one request at a time (--jobs 1). Early in a default run
# the daemon is sent SIGUSR1 three times; its "Forks (max total idle)" and "Queue 4"
# lines show whether every engine child was busy. Best of three runs each.
#
#   bench/scan_cli_bench.sh [build-dir [files [max-forks]]]
# Figures on a shared machine are noisy: run it on a quiet one.
set -euo pipefail

BUILD="$(cd "${1:-build}" && pwd)"
FILES="${2:-5000}"
FORKS="${3:-$(( $(nproc) * 2 > 4 ? $(nproc) * 2 : 4 ))}"
DIR="$(mktemp -d /tmp/nv-cli-bench-XXXXXX)"
DAEMON=""
cleanup() {
  if [ -n "$DAEMON" ]; then
    kill -TERM "$DAEMON" 2>/dev/null || true
    wait "$DAEMON" 2>/dev/null || true
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT

python3 - "$DIR/files" "$FILES" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(12)
for i in range(count):
    sub = os.path.join(root, "d%02d" % (i % 50))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d" % i), "wb") as f:
        f.write(random.randbytes(random.randint(1024, 16 * 1024)))
PY

SOCK="$DIR/se.sock"
"$BUILD/src/frame/nivex-se" "$SOCK" --TempDir "$DIR" --MaxForks "$FORKS" --Log "$DIR/se.log" \
  --CoreEnginePath "$BUILD/engine/libnivexengine.so" --VirusBaseDir "$BUILD/bases" &
DAEMON=$!
for _ in $(seq 300); do [ -S "$SOCK" ] && break; sleep 0.1; done
SCAN=("$BUILD/tools/nivex-scan/nivex-scan" --socket "$SOCK" --infected --no-progress)

# Warm every child once.
"${SCAN[@]}" "$DIR/files" >/dev/null

best() {
  local best="" start end t
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "${SCAN[@]}" "$@" "$DIR/files" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

echo "$FILES files of 1-16 KiB, MaxForks $FORKS, $(nproc) CPUs"
# The state of the pool while the default window is in flight.
( "${SCAN[@]}" "$DIR/files" >/dev/null ) &
scan=$!
for _ in 1 2 3; do
  sleep 0.1
  kill -USR1 "$DAEMON"
done
wait "$scan"
sleep 0.2
grep -E "Notice: (Forks \(max total idle\)|Queue 4 )" "$DIR/se.log" | tail -6 | sed 's/^/  daemon: /'

window=$(best)
one=$(best --jobs 1)
printf '%-34s %8.2f s  %8.0f files/s\n' "default window ($((FORKS * 2)) in flight)" "$window" \
  "$(echo "$FILES / $window" | bc -l)"
printf '%-34s %8.2f s  %8.0f files/s\n' "--jobs 1" "$one" "$(echo "$FILES / $one" | bc -l)"
