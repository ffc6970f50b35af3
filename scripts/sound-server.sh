#!/bin/sh
# Runs a private, headless sound server for tests, the demonstration or trying the audio tap
# helper by hand, without touching the user's own sound session.
#
#   scripts/sound-server.sh [pulseaudio|pipewire]
#
# The server lives in a fresh temporary directory (its own XDG_RUNTIME_DIR and HOME). Once it
# answers, the script prints one line "PULSE_SERVER=unix:<dir>/run/pulse/native" on standard
# output; point clients at it with that variable. It keeps running until its standard input
# ends (Ctrl-D) or it gets SIGTERM or SIGINT; then it stops every process it started, by pid,
# waits for them and removes the directory.
#
# Devices: a null sink "speaker" (the default sink) and the virtual microphone "virtual_mic"
# (the default source, 1 channel), remapped from the monitor of a second null sink "mic_feed":
# whatever plays into mic_feed is what the microphone hears.
set -eu
kind=${1:-pulseaudio}
case $kind in pulseaudio|pipewire) ;; *) echo "usage: $0 [pulseaudio|pipewire]" >&2; exit 2 ;; esac

dir=$(mktemp -d "${TMPDIR:-/tmp}/sound-server-XXXXXX")
mkdir -m 700 "$dir/run"
mkdir "$dir/home"
pids=""
reader=""
stop() {
  trap - EXIT INT TERM
  [ -z "$reader" ] || kill "$reader" 2>/dev/null || true
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done  # last started first
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap stop EXIT
trap 'exit 0' INT TERM

export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
       XDG_STATE_HOME="$dir/home/.local/state" XDG_DATA_HOME="$dir/home/.local/share"
unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
server="unix:$dir/run/pulse/native"
speaker="sink_name=speaker sink_properties=device.description=Speaker"
feed="sink_name=mic_feed channels=1 rate=48000 sink_properties=\"device.description='Microphone feed'\""
mic="source_name=virtual_mic master=mic_feed.monitor channels=1 source_properties=\"device.description='Virtual Microphone'\""

# Waits up to 30 s (two busy cores slow everything down) until the command succeeds.
until_ok() {
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    if [ "$i" -gt 600 ]; then echo "sound-server: gave up waiting for: $*" >&2; exit 1; fi
    sleep 0.05
  done
}

if [ "$kind" = pulseaudio ]; then
  cat > "$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink $speaker
load-module module-null-sink $feed
load-module module-remap-source $mic
set-default-sink speaker
set-default-source virtual_mic
PA
  pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=stderr 2>"$dir/pulseaudio.log" </dev/null &
  pids="$!"
  until_ok env PULSE_SERVER="$server" pactl info
else
  # WirePlumber will not run without a session bus: a private one.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    2>"$dir/dbus.log" </dev/null &
  pids="$!"
  until_ok test -S "$dir/run/bus"
  pipewire 2>"$dir/pipewire.log" </dev/null &
  pids="$! $pids"
  until_ok test -S "$dir/run/pipewire-0"
  wireplumber 2>"$dir/wireplumber.log" </dev/null &
  pids="$! $pids"
  pipewire-pulse 2>"$dir/pipewire-pulse.log" </dev/null &
  pids="$! $pids"
  until_ok env PULSE_SERVER="$server" pactl info
  export PULSE_SERVER="$server"
  pactl load-module module-null-sink $speaker >/dev/null
  pactl load-module module-null-sink $feed >/dev/null
  pactl load-module module-remap-source $mic >/dev/null
  # WirePlumber takes new defaults on its own time.
  defaults_set() {
    pactl set-default-sink speaker && pactl set-default-source virtual_mic &&
      [ "$(pactl get-default-sink)" = speaker ] && [ "$(pactl get-default-source)" = virtual_mic ]
  }
  until_ok defaults_set
fi

echo "PULSE_SERVER=$server"
echo "sound-server: $kind ready (pids $pids); end input or send SIGTERM to stop it" >&2
exec 3<&0
cat <&3 >/dev/null &
reader=$!
wait "$reader" || true
