#!/bin/sh
# Builds the release program and the semantic-search benchmark against it, then runs the three
# comparisons (kNN in process and over the door, indexing, all pairs). The kNN store (about
# 330 MB) is written once into build/release/bench-rag and kept for later runs.
# Usage: bench/rag/run.sh [rounds] [knn|upsert|pairs|sweep]   (the three benchmarks by default;
# sweep checks every float against the vector text form, a few minutes on three cores).
# NOSYNC=1 makes every flush to disk a no-op for the upsert comparison (both programs' own work).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
rounds=${1:-7}
only=${2:-all}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
# The program itself: its build puts vec0.so beside it, where the benchmark loads it from too.
cmake --build "$build" --target vellumly
libs=$(grep -m1 'LINK_LIBRARIES = libvellumly_app.a' "$build/build.ninja" | sed 's/.*LINK_LIBRARIES = //')
(cd "$build" && c++ -std=c++20 -O2 -DNDEBUG -ffp-contract=off -I"$root/src" "$root/bench/rag/rag_bench.cpp" \
  -o "$build/rag-bench" $libs -pthread)
work="$build/bench-rag"
mkdir -p "$work"
if [ "$only" = all ] || [ "$only" = knn ]; then
  "$build/rag-bench" knn "$work/knn-home" "$rounds"
  node "$root/bench/rag/knn_door.mjs" "$build/vellumly" "$work/knn-home" "$rounds"
fi
if [ "$only" = all ] || [ "$only" = upsert ]; then
  if [ "${NOSYNC:-0}" = 1 ]; then
    cc -shared -fPIC -O2 "$root/bench/rag/nosync.c" -o "$build/rag-nosync.so"
    LD_PRELOAD="$build/rag-nosync.so" "$build/rag-bench" upsert "$work" 3
  else
    "$build/rag-bench" upsert "$work" 3
  fi
fi
if [ "$only" = all ] || [ "$only" = pairs ]; then "$build/rag-bench" pairs "$work" 3; fi
if [ "$only" = sweep ]; then "$build/rag-bench" sweep "$work"; fi
