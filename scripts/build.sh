#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [release|programs|asan|fuzz] (default release).
# release   build/: everything (the programs, tests, benchmarks, the fuzz harnesses' corpus replays).
# programs  build/: only the sorvano program and the command-line tools; a tree that release
#           configured keeps its tests, they are just not built now.
# asan      build-asan/: the programs and tests with AddressSanitizer and UndefinedBehaviorSanitizer,
#           built with clang, which compiles this tree unoptimised in about two thirds of gcc's time.
# fuzz      build-fuzz/: only the fuzz harnesses, with clang and libFuzzer (scripts/fuzz.sh runs them).
# Nothing reads the release trees' debug information, so they have none; the sanitizer tree keeps
# line tables for its stack traces. SORVANO_JOBS sets the parallel jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=${SORVANO_JOBS:-$(nproc)}
target=()
case "$kind" in
  release)
    dir=build
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANO_DEBUG_INFO=none -DSORVANO_BUILD_TESTS=ON -DSORVANO_BUILD_BENCH=ON) ;;
  programs)
    dir=build
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANO_DEBUG_INFO=none)
    # A fresh tree leaves the tests and benchmarks out: their packages may not be installed.
    [ -f "$dir/CMakeCache.txt" ] || flags+=(-DSORVANO_BUILD_TESTS=OFF -DSORVANO_BUILD_BENCH=OFF)
    target=(--target sorvano-programs) ;;
  asan)
    dir=build-asan
    flags=(-DCMAKE_BUILD_TYPE=Debug -DSORVANO_DEBUG_INFO=lines -DSORVANO_SANITIZE=ON -DSORVANO_BUILD_BENCH=OFF
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  fuzz)
    dir=build-fuzz
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANO_DEBUG_INFO=lines -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      -DSORVANO_FUZZ=ON -DSORVANO_BUILD_TESTS=OFF -DSORVANO_BUILD_BENCH=OFF)
    target=(--target sorvano-fuzzers) ;;
  *) echo "usage: $0 [release|programs|asan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${target[@]}"
