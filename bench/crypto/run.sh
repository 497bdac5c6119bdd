#!/bin/sh
# Builds the release vault cryptography library and the passphrase-key benchmark, and runs it
# against Debian's argon2. Usage: bench/crypto/run.sh [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly-kek-bench
"$build/vellumly-kek-bench" "$(command -v argon2)" "$@"
