#!/bin/sh
# Shared by the C++ benchmarks: builds the release back end library, compiles one benchmark
# against it, makes the synthetic library once, and runs the benchmark on it.
# Usage: bench/common/run_bench.sh SOURCE NAME [notes] [rounds]   (BUILD=dir for another build folder)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
source=$1
name=$2
notes=${3:-10000}
rounds=${4:-7}
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly_app
libs=$(grep -m1 'LINK_LIBRARIES = libvellumly_app.a' "$build/build.ninja" | sed 's/.*LINK_LIBRARIES = //')
(cd "$build" && c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" "$root/$source" -o "$build/$name" $libs -pthread)
library="$build/bench-library-$notes"
if [ ! -d "$library" ]; then
  node "$root/bench/library/generate.mjs" --out "$library.partial" --notes "$notes" --seed 1
  mv "$library.partial" "$library"
fi
"$build/$name" "$library" "$rounds"
