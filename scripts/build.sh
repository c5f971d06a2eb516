#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh [release|asan|fuzz] (default release).
# fuzz builds only the fuzz harnesses, with clang and libFuzzer (scripts/fuzz.sh runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=${SORVANO_JOBS:-$(nproc)}
target=()
case "$kind" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DSORVANO_SANITIZE=ON -DSORVANO_BUILD_BENCH=OFF) ;;
  fuzz)
    dir=build-fuzz
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      -DSORVANO_FUZZ=ON -DSORVANO_BUILD_TESTS=OFF -DSORVANO_BUILD_BENCH=OFF)
    target=(--target sorvano-fuzzers) ;;
  *) echo "usage: $0 [release|asan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${target[@]}"
