#!/bin/sh
# Key-to-paint latency of the Editor and the Visual Editor against bare CodeMirror 6 and TipTap
# pages, and opening a 2 MB note. Usage: bench/editor/run.sh [keys] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
keys=${1:-200}
rounds=${2:-1}
if [ -z "${VELLUMLY_BIN:-}" ]; then
  build="$root/build/release"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
  fi
  cmake --build "$build" --target vellumly -j 3
  VELLUMLY_BIN="$build/vellumly"
  export VELLUMLY_BIN
fi
node "$root/bench/editor/bench.mjs" --keys "$keys" --rounds "$rounds"
