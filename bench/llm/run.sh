#!/bin/sh
# The local chat stream: the stand-in server streams 100,000 one-token deltas to a page over the
# door (stream.mjs, against curl -N on the same stream), and the stream cutter's linearity
# (cutter_bench.cpp, against one memchr pass).
# Usage: bench/llm/run.sh [tokens] [rounds]        (BUILD=dir for another build folder)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
tokens=${1:-100000}
rounds=${2:-5}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly fake-llama-server vellumly_app
libs=$(grep -m1 'LINK_LIBRARIES = libvellumly_app.a' "$build/build.ninja" | sed 's/.*LINK_LIBRARIES = //')
(cd "$build" && c++ -std=c++20 -O2 -DNDEBUG -ffp-contract=off -I"$root/src" "$root/bench/llm/cutter_bench.cpp" -o "$build/cutter-bench" $libs -pthread)
echo "== stream cutter"
"$build/cutter-bench" "$rounds"
echo "== chat stream through the door"
VELLUMLY_BIN="$build/vellumly" FAKE_LLAMA_BIN="$build/fake-llama-server" node "$root/bench/llm/stream.mjs" --tokens "$tokens" --rounds "$rounds"
