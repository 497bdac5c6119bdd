#!/bin/sh
# Knowledge Health scan and note map over the 10,000-note library.
# Usage: bench/knowledge/run.sh [notes] [rounds] [--scan-only | --map-only] [--profile FILE]
#   (--scan-only leaves the note map out, --map-only the scan; --profile: see bench.mjs)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
notes=${1:-10000}
rounds=${2:-5}
scan_only=${3:-}
[ $# -gt 3 ] && shift 3 || set --
library="${TMPDIR:-/tmp}/vellumly-bench-library-$notes"
if [ ! -d "$library" ]; then
  node "$root/bench/library/generate.mjs" --out "$library" --notes "$notes" --seed 1
fi
. "$root/bench/common/release_bin.sh"
node "$root/bench/knowledge/bench.mjs" --library "$library" --rounds "$rounds" $scan_only "$@"
