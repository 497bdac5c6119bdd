#!/bin/sh
# The real engine's reply through the door against curl -N on the same server (real.mjs).
# Usage: bench/llm/real.sh [tokens] [rounds]        (BUILD=dir for another build folder)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly
BUILD="$build" node "$root/bench/llm/real.mjs" --tokens "${1:-2000}" --rounds "${2:-5}"
