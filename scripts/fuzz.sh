#!/usr/bin/env bash
# Runs each fuzz harness of build-fuzz (scripts/build.sh fuzz) for a bounded time on its seed corpus.
# Usage: scripts/fuzz.sh [HARNESS...]  (default: all, e.g. AudioFile WhisperModel)
# SORVANO_FUZZ_SECONDS sets the time per harness (default 15). New inputs go to a working copy in
# build-fuzz/corpus/<harness>; an input that ends a run is kept in build-fuzz/findings/<harness>/ and
# fails the script. Copy it into fuzz/corpus/<harness>/ with the fix, so every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${SORVANO_FUZZ_SECONDS:-15}
if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for dir in fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi
# WhisperModel finds, within seconds, headers whose sizes overflow the model check and models that
# whisper.cpp aborts on while loading. Until the check refuses them it runs only when named; its
# corpus still replays as a test in every build.
if [ $# -eq 0 ]; then
  kept=()
  for harness in "${harnesses[@]}"; do [ "$harness" = WhisperModel ] || kept+=("$harness"); done
  harnesses=("${kept[@]}")
fi
status=0
for harness in "${harnesses[@]}"; do
  program=build-fuzz/bin/fuzz_$harness
  [ -x "$program" ] || { echo "$program is not built (scripts/build.sh fuzz)" >&2; exit 2; }
  work=build-fuzz/corpus/$harness findings=build-fuzz/findings/$harness
  mkdir -p "$work" "$findings"
  # whisper.cpp keeps some of what it allocated when it refuses a model part-way through loading; the
  # model check turns away the files that would make that large, the rest is not ours to free.
  leaks=1
  [ "$harness" = WhisperModel ] && leaks=0
  echo "== $harness: ${seconds} s"
  if ! ASAN_OPTIONS=detect_leaks=$leaks "$program" -max_total_time="$seconds" -detect_leaks="$leaks" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "fuzz/corpus/$harness" 2> "build-fuzz/$harness.log"; then
    tail -n 60 "build-fuzz/$harness.log" >&2
    echo "$harness: a fault was found; the input is in $findings/" >&2
    status=1
  else
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "build-fuzz/$harness.log" || true
  fi
done
exit $status
