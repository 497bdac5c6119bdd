#!/bin/sh
# A command's own cost through the door, from a keep-alive C client, against a minimal Node.js
# HTTP server. Usage: bench/door/run.sh [calls] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
calls=${1:-20000}
rounds=${2:-5}
out="${TMPDIR:-/tmp}/vellumly-door-client"
cc -O2 -Wall -Wextra -o "$out" "$root/bench/door/client.c"
if [ -z "${VELLUMLY_BIN:-}" ]; then
  build="$root/build/release"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
  fi
  cmake --build "$build" --target vellumly
  VELLUMLY_BIN="$build/vellumly"
  export VELLUMLY_BIN
fi
node "$root/bench/door/bench.mjs" --client "$out" --calls "$calls" --rounds "$rounds"
