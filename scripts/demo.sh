#!/bin/sh
# Builds both helpers and shows a short conversation with each on a fresh, temporary
# calendar store and a private sound server. Usage: scripts/demo.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
./scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quillbeam-eventkit quillbeam-audio-tap pulse_tone_player
echo
echo "== quillbeam-eventkit =="
./eventkit/demo.sh "$build/eventkit/quillbeam-eventkit"
echo
echo "== quillbeam-audio-tap =="
./audio-tap/demo.sh "$build/audio-tap/quillbeam-audio-tap" "$build/audio-tap/pulse/pulse_tone_player"
