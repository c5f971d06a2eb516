#!/usr/bin/env bash
# Builds the project and runs every test suite: the release build, then the sanitizer build, then a
# short fixed-seed run of each fuzz harness. Set SORVANO_SKIP_ASAN=1 or SORVANO_SKIP_FUZZ=1 to leave a stage out.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SORVANO_JOBS:-$(nproc)}
# CTest counts in halves of a processor: a test that mostly waits on the X, sound and bus servers and
# the programs it starts takes one, a test that keeps processors busy (a real recognition) says so and
# takes two per processor (cmake/SorvanoSuites.cmake). SORVANO_TEST_JOBS sets the halves to fill.
test_jobs=${SORVANO_TEST_JOBS:-$((jobs * 2))}

bash scripts/build.sh release
ctest --test-dir build --output-on-failure -j "$test_jobs"

if [ "${SORVANO_SKIP_ASAN:-0}" != "1" ]; then
  bash scripts/build.sh asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/sanitizer/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j "$test_jobs" -LE no-sanitizer
fi

if [ "${SORVANO_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/build.sh fuzz
  bash scripts/fuzz.sh
fi
