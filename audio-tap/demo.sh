#!/usr/bin/env bash
# Demonstrates quillbeam-audio-tap on a private sound server (nothing of the user's sound
# session is touched): two applications play 440 Hz and 660 Hz, the virtual microphone hears
# 1 kHz; the helper lists the applications and builds a capture of the 440 Hz one; a recorder
# opens the device by its UID for two seconds; each channel's loudest frequency and level show
# the microphone and the one application on channels of their own.
# Usage: demo.sh path/to/quillbeam-audio-tap path/to/pulse_tone_player [pulseaudio|pipewire]
set -euo pipefail
exe=${1:?usage: demo.sh quillbeam-audio-tap pulse_tone_player [pulseaudio|pipewire]}
player=${2:?usage: demo.sh quillbeam-audio-tap pulse_tone_player [pulseaudio|pipewire]}
kind=${3:-pulseaudio}
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
players=()
cleanup() {
  for p in "${players[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${players[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${server:-}" ]; then
    exec {server_in}>&-                     # the server stops when its input ends
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The private server: it prints its PULSE_SERVER line, and stops when its input ends.
mkfifo "$tmp/server.in"
"$root/scripts/sound-server.sh" "$kind" <"$tmp/server.in" >"$tmp/server.out" 2>"$tmp/server.log" &
server=$!
exec {server_in}>"$tmp/server.in"
for ((i = 0; i < 600; i++)); do
  grep -q '^PULSE_SERVER=' "$tmp/server.out" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
line=$(grep '^PULSE_SERVER=' "$tmp/server.out") || { echo "the sound server did not start" >&2; cat "$tmp/server.log" >&2; exit 1; }
export "$line"
echo "private $kind server: $PULSE_SERVER"
unset PULSE_SINK QUILLBEAM_AUDIOTAP_SIMULATOR QUILLBEAM_AUDIOTAP_CHANNEL QUILLBEAM_HOST_BUNDLE_ID

# Test applications; they play until they are ended.
mkfifo "$tmp/hold"
exec {hold}<>"$tmp/hold"
play() {  # frequency app-id [sink]
  if [ -n "${3:-}" ]; then
    PULSE_SINK=$3 "$player" --frequency="$1" --name="$2" --app-id="$2" <"$tmp/hold" >/dev/null 2>&1 &
  else
    "$player" --frequency="$1" --name="$2" --app-id="$2" <"$tmp/hold" >/dev/null 2>&1 &
  fi
  players+=($!)
}
play 440 org.example.Music
play 660 org.example.Call
play 1000 org.example.Microphone mic_feed      # what the virtual microphone hears
echo "playing: org.example.Music 440 Hz, org.example.Call 660 Hz; microphone 1000 Hz"

coproc HELPER { exec "$exe" 2>"$tmp/stderr"; }
pid=$HELPER_PID
out=${HELPER[0]}
in=${HELPER[1]}
receive() {
  if ! IFS= read -r -t 10 reply <&"$out"; then echo "(no answer within 10 s)" >&2; exit 1; fi
  echo "< $reply"
}
send() { echo "> $1"; printf '%s\n' "$1" >&"$in"; }

receive                                   # hello
sleep 1                                   # the applications connect and the polls see them play
send '{"cmd":"list"}'; receive
send '{"cmd":"start","bundleId":"org.example.Music"}'; receive
case $reply in *'"ready"'*) ;; *) echo "no device was built" >&2; exit 1 ;; esac
field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^,\"}]*\).*/\1/p" <<<"$reply"; }
uid=$(field deviceUID); rate=$(field sampleRate); channels=$(field channels)
mic=$(field micChannel); tapch=$(field tapChannel)
rate=${rate%.*}

echo
echo "recording 2 s from the device by its UID ($uid, $channels channels, $rate Hz):"
timeout -s INT 2.3 parecord --device="$uid" --format=float32le --rate="$rate" --channels="$channels" \
  --latency-msec=20 --raw "$tmp/device.raw" || true
for ((c = 0; c < channels; c++)); do
  stats=$(sox -t raw -r "$rate" -e floating-point -b 32 -c "$channels" "$tmp/device.raw" -n \
          remix $((c + 1)) stat 2>&1)
  freq=$(awk '/Rough +frequency/ {print $3}' <<<"$stats")
  rms=$(awk '/RMS +amplitude/ {print $3}' <<<"$stats")
  bar=$(awk -v r="$rms" 'BEGIN { n = int(r * 100); s = ""; for (i = 0; i < n; i++) s = s "#"; print s }')
  role=other; [ "$c" = "$mic" ] && role=microphone; [ "$c" = "$tapch" ] && role="org.example.Music"
  printf '  channel %d (%-17s) loudest ~%5s Hz  level %-6s %s\n' "$c" "$role" "$freq" "$rms" "$bar"
done
echo

send '{"cmd":"stop"}'; receive
echo "> (end of input)"
exec {in}>&-
status=0
wait "$pid" || status=$?
echo "helper exited with status $status"
echo "diagnostics (standard error):"
sed 's/^/  /' "$tmp/stderr"
