#!/bin/sh
# Key-to-paint latency of the Editor and the Visual Editor against bare CodeMirror 6 and TipTap
# pages, and opening a 2 MB note. Usage: bench/editor/run.sh [keys] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
keys=${1:-200}
rounds=${2:-1}
. "$root/bench/common/release_bin.sh"
node "$root/bench/editor/bench.mjs" --keys "$keys" --rounds "$rounds"
