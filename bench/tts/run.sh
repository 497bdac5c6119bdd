#!/bin/sh
# Builds the release read-aloud library and the MP3 benchmark, and runs it against Debian's lame
# on the same samples. Usage: bench/tts/run.sh [rounds] [seconds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly-mp3-bench
"$build/vellumly-mp3-bench" "$(command -v lame)" "$build/mp3-bench" "$@"
