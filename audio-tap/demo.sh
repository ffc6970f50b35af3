#!/usr/bin/env bash
# Demonstrates quillbeam-audio-tap on a fresh simulated audio system: hello, ping, list with an
# application playing, a global capture, stop, and end of input.
# Usage: demo.sh path/to/quillbeam-audio-tap
set -euo pipefail
exe=${1:?usage: demo.sh path/to/quillbeam-audio-tap}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/simulator.json" <<'JSON'
{
  "systemVersion": "14.2.0",
  "nextObjectId": 200,
  "defaultInputDevice": 40,
  "devices": [
    {"id": 40, "uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone",
     "nominalSampleRate": 48000, "inputBuffers": [1]}
  ],
  "processes": [
    {"objectId": 100, "pid": 4242, "bundleId": "com.example.player", "runningOutput": true}
  ],
  "taps": [],
  "aggregates": [],
  "faults": {}
}
JSON

export QUILLBEAM_AUDIOTAP_SIMULATOR="$tmp/simulator.json"
unset QUILLBEAM_AUDIOTAP_CHANNEL QUILLBEAM_HOST_BUNDLE_ID
coproc HELPER { exec "$exe" 2>"$tmp/stderr"; }
pid=$HELPER_PID                           # bash forgets it once the helper has ended
out=${HELPER[0]}
in=${HELPER[1]}

receive() {
  local line
  if ! IFS= read -r -t 10 line <&"$out"; then
    echo "(no answer within 10 s)" >&2
    exit 1
  fi
  echo "< $line"
}
send() {
  echo "> $1"
  printf '%s\n' "$1" >&"$in"
}

receive                                   # hello
send '{"cmd":"ping"}'; receive
sleep 0.6                                 # let the first poll (at start-up) fill the table
send '{"cmd":"list"}'; receive
send '{"cmd":"start","global":true}'; receive
send '{"cmd":"stop"}'; receive
echo "> (end of input)"
exec {in}>&-
status=0
wait "$pid" || status=$?
echo "helper exited with status $status"
echo "diagnostics (standard error):"
sed 's/^/  /' "$tmp/stderr"
