#!/usr/bin/env bash
# The main job on a fresh machine: install what the application needs, build the sorvano program and
# the command-line tools (scripts/test.sh builds the tests and the rest), then start the Sorvano tray
# application.
# Without an X display (a server, a container, a CI job) it says so and replays read speech through
# the dictation pipeline instead, printing each burst it finds. With no argument the recording is five
# read sentences (Debian's pocketsphinx-testdata) joined with 1.5 s pauses; pass a file of your own to
# replay that. Options after the file go to sorvano-replay (e.g. --streaming).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== Installing what Sorvano needs to build and run"
bash scripts/install-deps.sh --app
echo "== Building the sorvano program and the command-line tools"
bash scripts/build.sh programs

if [ $# -eq 0 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo
  echo "Starting Sorvano: its icon is in the tray (or run build/bin/sorvano --show to open its window)."
  exec build/bin/sorvano
fi
if [ $# -eq 0 ]; then
  echo
  echo "No X display (DISPLAY is ${DISPLAY:-not set}): Sorvano's window and tray need an X11 desktop."
  echo "Running the headless replay demo instead."
fi

if [ $# -gt 0 ]; then
  wav=$1
  shift
else
  data=/usr/share/pocketsphinx/test/data/librivox
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  sox -n -r 16000 -c 1 -b 16 "$work/pause.wav" trim 0 1.5
  parts=()
  for id in 0870 0880 0890 0920 0930; do
    parts+=("$data/sense_and_sensibility_01_austen_64kb-$id.wav" "$work/pause.wav")
  done
  wav=$work/read-sentences.wav
  sox "${parts[@]}" "$wav"
fi
echo
build/bin/sorvano-replay "$wav" "$@"
