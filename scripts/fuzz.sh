#!/usr/bin/env bash
# Runs each fuzz harness of build-fuzz (scripts/build.sh fuzz) on its seed corpus.
# Usage: scripts/fuzz.sh [HARNESS...]  (default: all, e.g. AudioFile WhisperModel)
# By default each harness makes a fixed number of runs (SORVANO_FUZZ_RUNS, default 30000) from a fixed
# seed and a fresh working corpus, so a run gives the same verdict on every machine and every time.
# SORVANO_FUZZ_SECONDS=N explores instead: a random seed, N seconds per harness, and a working corpus
# in build-fuzz/corpus/<harness> kept between runs. Either way an input that ends a run is kept in
# build-fuzz/findings/<harness>/ and fails the script: copy it into fuzz/corpus/<harness>/ with the
# fix, so every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for dir in fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi
if [ -n "${SORVANO_FUZZ_SECONDS:-}" ]; then
  bounds=(-max_total_time="$SORVANO_FUZZ_SECONDS")
  fresh=0
else
  # The time bound only guards a very slow machine; the run count decides the verdict.
  bounds=(-seed=1 -runs="${SORVANO_FUZZ_RUNS:-30000}" -max_total_time=600)
  fresh=1
fi
# Each harness is one process: they run side by side, as many at once as there are processors.
jobs=${SORVANO_JOBS:-$(nproc)}
for harness in "${harnesses[@]}"; do
  [ -x "build-fuzz/bin/fuzz_$harness" ] || { echo "build-fuzz/bin/fuzz_$harness is not built (scripts/build.sh fuzz)" >&2; exit 2; }
done

# run_harness NAME: runs one harness; its output goes to build-fuzz/NAME.log, its verdict to NAME.status.
run_harness() {
  local harness=$1
  local program=build-fuzz/bin/fuzz_$harness
  local work=build-fuzz/corpus/$harness findings=build-fuzz/findings/$harness
  [ "$fresh" = 1 ] && rm -rf "$work"
  mkdir -p "$work" "$findings"
  # Leaks of other libraries that are not ours to free are in tests/sanitizer/lsan.supp.
  # whisper.cpp keeps some of what it allocated when it refuses a model part-way through loading; the
  # model check turns away the files that would make that large, the rest is not ours to free.
  local leaks=1
  [ "$harness" = WhisperModel ] && leaks=0
  local verdict=0
  ASAN_OPTIONS=detect_leaks=$leaks LSAN_OPTIONS=suppressions="$PWD/tests/sanitizer/lsan.supp" "$program" "${bounds[@]}" \
    -detect_leaks="$leaks" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$harness" 2> "build-fuzz/$harness.log" || verdict=1
  echo "$verdict" > "build-fuzz/$harness.status"
}

for harness in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "build-fuzz/$harness.status"
  run_harness "$harness" &
done
wait

status=0
for harness in "${harnesses[@]}"; do
  echo "== $harness: ${bounds[*]}"
  if [ "$(cat "build-fuzz/$harness.status" 2>/dev/null)" != 0 ]; then
    tail -n 60 "build-fuzz/$harness.log" >&2
    echo "$harness: a fault was found; the input is in build-fuzz/findings/$harness/" >&2
    status=1
  else
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "build-fuzz/$harness.log" || true
  fi
done
exit $status
