#!/bin/sh
# Builds the release back end library and the search benchmark against it, makes the synthetic
# library once, and compares search_workspace with ripgrep (exact and misspelt queries).
# Usage: bench/search/run.sh [notes] [rounds]      (BUILD=dir to use another build folder)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
notes=${1:-10000}
rounds=${2:-7}
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly_core
libs=$(grep -m1 'LINK_LIBRARIES = libvellumly_core.a' "$build/build.ninja" | sed 's/.*LINK_LIBRARIES = //')
(cd "$build" && c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" "$root/bench/search/search_bench.cpp" -o "$build/search-bench" $libs -pthread)
library="$build/bench-library-$notes"
if [ ! -d "$library" ]; then
  node "$root/bench/library/generate.mjs" --out "$library.partial" --notes "$notes" --seed 1
  mv "$library.partial" "$library"
fi
"$build/search-bench" "$library" "$rounds"
