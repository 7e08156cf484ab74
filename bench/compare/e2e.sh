# shellcheck shell=bash
# End to end, sourced by bench/compare/run (its variables and functions): our
# daemon with MaxForks = cores against clamd with MaxThreads = cores, both on
# the 10k set. Rows of $E2E_RESULTS: what engine value.
CORES=$(nproc)
N_E2E=10000
say "end to end: daemons, $CORES cores"
SE_DIR="$WORK/se"
mkdir -p "$SE_DIR/bases" "$SE_DIR/tmp"
cp "$WORK/sigs/sigs-$N_E2E.vdb" "$SE_DIR/bases/"
SE_SOCK="$SE_DIR/se.sock"
"$BUILD/src/frame/nivex-se" "$SE_SOCK" --TempDir "$SE_DIR/tmp" --MaxForks "$CORES" \
  --Log "$SE_DIR/se.log" --CoreEnginePath "$IMAGE" --VirusBaseDir "$SE_DIR/bases" \
  >/dev/null 2>"$SE_DIR/se.stderr" &
SE_PID=$!
SCAN=("$BUILD/tools/nivex-scan/nivex-scan" --socket "$SE_SOCK" --infected --no-progress)
for _ in $(seq 600); do
  "${SCAN[@]}" --info >/dev/null 2>&1 && break
  kill -0 "$SE_PID" 2>/dev/null || { echo "compare: nivex-se did not start; see $SE_DIR/se.log" >&2; exit 2; }
  sleep 0.1
done
start_clamd "$N_E2E" "$CORES"

"${GEN[@]}" smallfiles "$SEED" "$SMALL_FILES" "$WORK/small"
head -c 4096 "$C/random" >"$WORK/clean-4k"
# Warm both: every child and thread has scanned once, the files are cached.
"${SCAN[@]}" "$WORK/small" >/dev/null || true
"${CLAMC[@]}" scan "$CLAMD_SOCK" MULTISCAN "$WORK/small" >/dev/null

# e2e_se TARGET OUT: nivex-scan's whole run, timed around it.
e2e_se() {
  local t0 t1 rc=0
  t0=$(date +%s.%N)
  "${SCAN[@]}" "$1" >"$2" 2>&1 || rc=$?
  t1=$(date +%s.%N)
  [ "$rc" = 0 ] || echo "nivex-se, end to end, $1: exit status $rc: $(head -c 300 "$2")" >>"$PROBLEMS"
  echo "$t1 - $t0" | bc -l
}
e2e_clamd() {
  "${CLAMC[@]}" scan "$CLAMD_SOCK" MULTISCAN "$1" >"$2"
  grep -E '^(found|error) ' "$2" | sed "s|^|clamd, end to end, $1: |" >>"$PROBLEMS" || true
  value seconds "$2"
}

SMALL_COUNT=$(find "$WORK/small" -type f | wc -l)
for r in $(seq "$RUNS"); do
  say "end to end, round $r"
  for corpus in $CORPORA; do
    target="$C/$corpus"
    [ "$corpus" = real ] && target="$C/real.d"
    bytes=$(du -sb --apparent-size "$target" | cut -f1)
    s=$(e2e_se "$target" "$WORK/e2e.se.$corpus.$r")
    echo -e "mbs-$corpus\tse\t$(echo "$bytes / 1000000 / $s" | bc -l)" >>"$E2E_RESULTS"
    s=$(e2e_clamd "$target" "$WORK/e2e.clamd.$corpus.$r")
    echo -e "mbs-$corpus\tclamd\t$(echo "$bytes / 1000000 / $s" | bc -l)" >>"$E2E_RESULTS"
  done
  s=$(e2e_se "$WORK/small" "$WORK/e2e.se.small.$r")
  echo -e "files\tse\t$(echo "$SMALL_COUNT / $s" | bc -l)" >>"$E2E_RESULTS"
  s=$(e2e_clamd "$WORK/small" "$WORK/e2e.clamd.small.$r")
  echo -e "files\tclamd\t$(echo "$SMALL_COUNT / $s" | bc -l)" >>"$E2E_RESULTS"

  PYTHONPATH="$BUILD/python" /usr/bin/python3 "$HERE/se_latency.py" "$SE_SOCK" "$WORK/clean-4k" \
    "$LATENCY_REQUESTS" >"$WORK/e2e.se.latency.$r"
  "${CLAMC[@]}" latency "$CLAMD_SOCK" "$WORK/clean-4k" "$LATENCY_REQUESTS" >"$WORK/e2e.clamd.latency.$r"
  for e in se clamd; do
    f="$WORK/e2e.$e.latency.$r"
    grep '^error ' "$f" | sed "s/^/$e, latency: /" >>"$PROBLEMS" || true
    echo -e "p50\t$e\t$(value p50_ms "$f")" >>"$E2E_RESULTS"
    echo -e "p99\t$e\t$(value p99_ms "$f")" >>"$E2E_RESULTS"
  done
done
stop_clamd
stop_pid "$SE_PID"
SE_PID=""
