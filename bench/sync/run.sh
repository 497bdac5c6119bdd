#!/bin/sh
# Builds the release sync library and the journal benchmark, and runs it in a folder on the same
# disk as the build (not a memory file system, where a flush costs nothing).
# Usage: bench/sync/run.sh [appends] [replay_lines] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" -j 3 --target vellumly-journal-bench
folder="$build/journal-bench"
mkdir -p "$folder"
"$build/vellumly-journal-bench" "$(command -v b3sum)" "$folder" "$@"
rm -rf "$folder"
