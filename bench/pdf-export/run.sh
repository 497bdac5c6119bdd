#!/bin/sh
# PDF export of a 1 MB note from the page against Chromium printing the same exported HTML.
# Usage: bench/pdf-export/run.sh [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-3}
. "$root/bench/common/release_bin.sh"
node "$root/bench/pdf-export/bench.mjs" --rounds "$rounds"
