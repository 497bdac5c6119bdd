#!/bin/sh
# Builds the release dictation library and the sample-work benchmark, and runs it against sox.
# Usage: bench/stt/run.sh [minutes] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly-stt-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/vellumly-stt-bench" "$(command -v sox)" "$work" "$@"
