#!/bin/sh
# Model downloads: download_model of a file from the model host stand-in against curl -o (and curl
# -o then sha256sum) of the same blob in the same run, with the program's peak resident memory;
# the digest rebuild of a resumed download's part file against sha256sum.
# Usage: bench/models/run.sh [MiB to download] [MiB to rebuild] [rounds]   (BUILD=dir for another build)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
mib=${1:-2048}
rebuild=${2:-1024}
rounds=${3:-3}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target fake-model-host vellumly_app
libs=$(grep -m1 'LINK_LIBRARIES = libvellumly_app.a' "$build/build.ninja" | sed 's/.*LINK_LIBRARIES = //')
(cd "$build" && c++ -std=c++20 -O2 -DNDEBUG -ffp-contract=off -I"$root/src" "$root/bench/models/download_bench.cpp" \
  -o "$build/download-bench" $libs -pthread)
# The work folder lies beside the build, on a real disk (not a memory file system).
cd "$build" && "$build/download-bench" "$build/fake-model-host" "$mib" "$rebuild" "$rounds"
