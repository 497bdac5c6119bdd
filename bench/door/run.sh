#!/bin/sh
# A command's own cost through the door, from a keep-alive C client, against a minimal Node.js
# HTTP server. Usage: bench/door/run.sh [calls] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
calls=${1:-20000}
rounds=${2:-5}
out="${TMPDIR:-/tmp}/vellumly-door-client"
cc -O2 -Wall -Wextra -o "$out" "$root/bench/door/client.c"
. "$root/bench/common/release_bin.sh"
node "$root/bench/door/bench.mjs" --client "$out" --calls "$calls" --rounds "$rounds"
