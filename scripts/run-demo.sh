#!/usr/bin/env bash
# The main job on a fresh machine: install, build, then replay a recording of read speech through
# the dictation pipeline and print each burst it finds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
wav=${1:-/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav}
exec build/bin/sorvano-replay "$wav"
