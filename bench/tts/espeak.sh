#!/bin/sh
# Builds the release read-aloud library and the built-in voice's benchmark, and runs it against
# the espeak-ng program on the same text. Usage: bench/tts/espeak.sh [rounds] [words]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly-espeak-bench vellumly_tts_resources
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/vellumly-espeak-bench" "$(command -v espeak-ng)" "$build" "$build/espeak-bench" "$@"
