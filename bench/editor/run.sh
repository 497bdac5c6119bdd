#!/bin/sh
# Key-to-paint latency of the Editor and the Visual Editor against bare CodeMirror 6 and TipTap
# pages, opening a 2 MB note, and switching notes of several sizes to the Visual Editor against
# bare TipTap. Usage: bench/editor/run.sh [keys] [rounds] [--sizes 128,256,...] [--switch-only]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
keys=${1:-200}
rounds=${2:-1}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
. "$root/bench/common/release_bin.sh"
node "$root/bench/editor/bench.mjs" --keys "$keys" --rounds "$rounds" "$@"
