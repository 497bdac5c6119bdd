#!/bin/sh
# The page's semantic index run over the note library with the embedding stand-in, against a
# plain Node client sending the same commands. Usage: bench/rag-index/run.sh [notes] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
notes=${1:-10000}
rounds=${2:-1}
library="${TMPDIR:-/tmp}/vellumly-bench-library-$notes"
if [ ! -d "$library" ]; then
  node "$root/bench/library/generate.mjs" --out "$library" --notes "$notes" --seed 1
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly fake-llama-server
VELLUMLY_BIN="$build/vellumly" FAKE_LLAMA_BIN="$build/fake-llama-server" node "$root/bench/rag-index/bench.mjs" --library "$library" --rounds "$rounds"
