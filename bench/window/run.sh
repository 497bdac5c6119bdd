#!/usr/bin/env bash
# The window's start and memory against a bare WebKitGTK window (run.mjs says what is measured).
# Usage: bench/window/run.sh [rounds]   (BUILD_DIR: the build to measure, build/release by default)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
cmake --build "$build" --target vellumly bare-webkit >/dev/null
export VELLUMLY_TEST_CONSOLE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" node "$root/bench/window/run.mjs" "$build/vellumly" "$build/bare-webkit" "${1:-5}"
