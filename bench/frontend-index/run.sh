#!/bin/sh
# The front end's first full index of the 10,000-note library against a plain index_upsert loop,
# and a second start that must send nothing. Usage: bench/frontend-index/run.sh [notes] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
notes=${1:-10000}
rounds=${2:-1}
library="${TMPDIR:-/tmp}/vellumly-bench-library-$notes"
if [ ! -d "$library" ]; then
  node "$root/bench/library/generate.mjs" --out "$library" --notes "$notes" --seed 1
fi
. "$root/bench/common/release_bin.sh"
node "$root/bench/frontend-index/bench.mjs" --library "$library" --rounds "$rounds"
