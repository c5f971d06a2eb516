#!/usr/bin/env bash
# Builds the project and runs every test suite: the release build, then the sanitizer build.
# Set SORVANO_SKIP_ASAN=1 to run only the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SORVANO_JOBS:-$(nproc)}

bash scripts/build.sh release
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${SORVANO_SKIP_ASAN:-0}" != "1" ]; then
  bash scripts/build.sh asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/sanitizer/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-sanitizer
fi
