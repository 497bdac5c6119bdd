#!/bin/sh
# Times convert_to_markdown on a generated 200-page DOCX and a 200-page PDF against plain pandoc
# and pdftotext on the same files, in the same run.
# Usage: bench/import/run.sh [pages] [rounds]      (BUILD=dir to use another build folder)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
pages=${1:-200}
rounds=${2:-5}
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly_app vellum-convert
libs=$(grep -m1 'LINK_LIBRARIES = libvellumly_app.a' "$build/build.ninja" | sed 's/.*LINK_LIBRARIES = //')
(cd "$build" && c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" "$root/bench/import/import_bench.cpp" -o "$build/import-bench" $libs -pthread)
"$build/import-bench" "$build" "$pages" "$rounds"
