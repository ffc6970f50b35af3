#!/bin/sh
# Builds the Debian package from a build tree, installs it, has one short conversation with
# each installed helper, removes the package and checks that nothing it installed is left.
# Usage: package_test.sh <build>/CPackConfig.cmake <package name>
# Exit status 77: skipped (not root, or the package is already installed on this machine).
set -u
config=$1
package=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing a package needs root (CI runs as root); run the suite as root to test it"
  exit 77
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
  echo "SKIPPED: $package is already installed here; the test leaves that installation alone"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/package-test-XXXXXX")
installed=no
finish() {
  status=$?
  # Never leave the package behind, however the test ended. Every step has a time limit, so
  # this runs well before ctest's own limit would kill the script outright.
  if [ "$installed" = yes ]; then dpkg -r "$package" >/dev/null 2>&1 || status=1; fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM
fail() { echo "FAILED: $*"; exit 1; }

echo "== building the package"
timeout 300 cpack --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/"$package"_*.deb 2>/dev/null)
[ -n "$deb" ] && [ -f "$deb" ] || { cat "$work/cpack.log"; fail "no $package .deb was made"; }
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/\1:/p'
dpkg-deb --field "$deb" Depends | grep -q libc6 ||
  fail "the dependencies were not computed from the linked libraries"

# What the package holds, and which of its paths exist before it is installed.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's#^\./#/#' -e 's#/$##' |
  grep -v '^/\?$' >"$work/paths"
while read -r path; do
  [ -e "$path" ] && echo "$path"
done <"$work/paths" >"$work/before"

echo "== installing"
installed=yes
timeout 120 dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
eventkit=$(dpkg -L "$package" | grep '/quillbeam-eventkit$')
audiotap=$(dpkg -L "$package" | grep '/quillbeam-audio-tap$')
[ -x "$eventkit" ] || fail "quillbeam-eventkit is not installed as a program"
[ -x "$audiotap" ] || fail "quillbeam-audio-tap is not installed as a program"
echo "installed: $eventkit $audiotap"

# A clean environment whose every directory is the test's own.
mkdir "$work/home" "$work/run"
chmod 700 "$work/run"
run_clean() {
  env -i PATH=/usr/bin:/bin TZ=UTC HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    ${TSAN_OPTIONS:+TSAN_OPTIONS="$TSAN_OPTIONS"} "$@"
}

echo "== quillbeam-eventkit: status on an empty store"
printf '%s\n' '{"id":1,"method":"status"}' |
  run_clean QUILLBEAM_CALENDAR_STORE="$work/store" timeout 60 "$eventkit" >"$work/eventkit.out" ||
  fail "quillbeam-eventkit did not end with status 0"
cat "$work/eventkit.out"
[ "$(cat "$work/eventkit.out")" = '{"id":1,"result":{"status":"notDetermined"}}' ] ||
  fail "quillbeam-eventkit answered something else"

echo "== quillbeam-audio-tap: ping on the simulated audio system"
printf '%s\n' '{"cmd":"ping"}' |
  run_clean QUILLBEAM_AUDIOTAP_SIMULATOR="$work/audio-state.json" timeout 60 "$audiotap" \
    >"$work/audiotap.out" 2>"$work/audiotap.err" || {
    cat "$work/audiotap.err"; fail "quillbeam-audio-tap did not end with status 0"; }
cat "$work/audiotap.out"
head -n 1 "$work/audiotap.out" | grep '"type":"hello"' | grep -q '"supported":true' ||
  fail "quillbeam-audio-tap did not say hello first"
sed -n 2p "$work/audiotap.out" | grep -q '"type":"pong"' || fail "quillbeam-audio-tap did not answer ping"

echo "== removing"
timeout 120 dpkg -r "$package" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
installed=no
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed\|config-files" &&
  fail "dpkg still knows $package: $(dpkg-query -W -f='${Status}' "$package")"
left=$(while read -r path; do
  [ -e "$path" ] && ! grep -qxF "$path" "$work/before" && echo "$path"
done <"$work/paths")
[ -z "$left" ] || fail "left behind after removal: $left"
echo "package built, installed, run and removed: nothing left"
