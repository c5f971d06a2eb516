#!/usr/bin/env bash
# Builds the project and runs every test suite: the release build, then the sanitizer build, then a
# short fixed-seed run of each fuzz harness. Set SORVANO_SKIP_ASAN=1 or SORVANO_SKIP_FUZZ=1 to leave a stage out,
# SORVANO_SKIP_ASAN=0 to run the sanitizer stage on any machine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SORVANO_JOBS:-$(nproc)}
# CTest counts in halves of a processor: a test that mostly waits on the X, sound and bus servers and
# the programs it starts takes one, a test that keeps processors busy (a real recognition) says so and
# takes two per processor (cmake/SorvanoSuites.cmake). SORVANO_TEST_JOBS sets the halves to fill.
test_jobs=${SORVANO_TEST_JOBS:-$((jobs * 2))}
# The sanitizer tree takes more processor time to build than the release tree, and its tests about
# four times what the release tests take: on fewer than six processors the three stages
# together run past an hour and a half. There the sanitizer stage is left out unless asked for; the
# release tests still run every suite, and the fuzz harnesses, built with the same sanitizers, still
# run every input parser.
if [ -n "${SORVANO_SKIP_ASAN:-}" ]; then
  asan=$([ "$SORVANO_SKIP_ASAN" != "1" ] && echo 1 || echo 0)
elif [ "$jobs" -ge 6 ]; then
  asan=1
else
  asan=0
  echo "The sanitizer stage is left out on $jobs processors (SORVANO_SKIP_ASAN=0 runs it)"
fi
fuzz=$([ "${SORVANO_SKIP_FUZZ:-0}" != "1" ] && echo 1 || echo 0)

# The next stage's tree builds while a stage's tests run, at the lowest priority: the tests wait on
# servers and programs much of the time, and the build takes only what they leave of the processors.
# Its output is shown once the tests have run.
background=
start_building() {
  mkdir -p build-logs
  # A session of its own, so that an early end takes the whole build down with it.
  setsid nice -n 19 bash scripts/build.sh "$1" > "build-logs/$1.log" 2>&1 &
  background="$! $1"
}
finish_building() {
  [ -n "$background" ] || return 0
  local pid=${background% *} kind=${background#* } status=0
  background=
  wait "$pid" || status=$?
  tail -n 3 "build-logs/$kind.log"
  if [ "$status" != 0 ]; then
    cat "build-logs/$kind.log" >&2
    echo "the $kind build failed" >&2
    return 1
  fi
}
stop_building() {
  if [ -n "$background" ]; then
    kill -- "-${background% *}" 2>/dev/null || true
    wait "${background% *}" 2>/dev/null || true
  fi
}
trap 'status=$?; stop_building; exit $status' EXIT

bash scripts/build.sh release
[ "$asan" = 1 ] && start_building asan
[ "$asan" = 0 ] && [ "$fuzz" = 1 ] && start_building fuzz
ctest --test-dir build --output-on-failure -j "$test_jobs"
finish_building

if [ "$asan" = 1 ]; then
  [ "$fuzz" = 1 ] && start_building fuzz
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/sanitizer/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j "$test_jobs" -LE no-sanitizer
  finish_building
fi

if [ "$fuzz" = 1 ]; then
  bash scripts/fuzz.sh
fi
