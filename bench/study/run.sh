#!/bin/sh
# Builds the release back end library, then the study rebuild benchmark against it, and runs it.
# Usage: bench/study/run.sh [decks] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly_app
libs=$(grep -m1 'LINK_LIBRARIES = libvellumly_app.a' "$build/build.ninja" | sed 's/.*LINK_LIBRARIES = //')
(cd "$build" && c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" "$root/bench/study/rebuild_bench.cpp" \
  -o "$build/study-rebuild-bench" $libs -pthread)
"$build/study-rebuild-bench" "$@"
