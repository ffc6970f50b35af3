#!/bin/sh
# Builds the Debian package of both helpers: a release build of the two programs in
# build-package (or the directory given), then CPack. Prints the package's path.
# Usage: scripts/package.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-package}
./scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target quillbeam-eventkit quillbeam-audio-tap
(cd "$build" && cpack >/dev/null)
ls "$build"/quillbeam-helpers_*.deb
