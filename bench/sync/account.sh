#!/bin/sh
# Builds the release program's account benchmark and runs it against the stand-in service:
# `sync_state` p99 while sign-ins stretch their keys, against idle `sync_state` (goal <= 2x).
# Usage: bench/sync/account.sh [samples]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly-account-bench
"$build/vellumly-account-bench" "$@"
