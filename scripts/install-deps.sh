#!/bin/sh
# Installs every Debian package the build, the tests and the demonstration need.
# Packages already present are left alone, so a second run costs nothing.
set -eu
pkgs="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev dpkg-dev
nlohmann-json3-dev libical-dev libicu-dev libsqlite3-dev libhowardhinnant-date-dev tzdata
googletest libgtest-dev libgmock-dev libbenchmark-dev
faketime khal python3-dateutil
radicale vdirsyncer
libpulse-dev libpipewire-0.3-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus sox
chromium"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing:$missing" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
