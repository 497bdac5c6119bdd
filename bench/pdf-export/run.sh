#!/bin/sh
# PDF export of a 1 MB note from the page against Chromium printing the same exported HTML.
# Usage: bench/pdf-export/run.sh [rounds] [note bytes] [folder to keep the first PDFs in]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-3}
bytes=${2:-1000000}
keep=${3:-}
. "$root/bench/common/release_bin.sh"
node "$root/bench/pdf-export/bench.mjs" --rounds "$rounds" --bytes "$bytes" ${keep:+--keep "$keep"}
