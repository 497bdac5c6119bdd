#!/bin/sh
# A canvas of many cards and connections to its first drawn frame against the flow library alone.
# Usage: bench/canvas/run.sh [cards] [connections] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common/release_bin.sh"
node "$root/bench/canvas/bench.mjs" --cards "${1:-2000}" --connections "${2:-2000}" --rounds "${3:-5}"
