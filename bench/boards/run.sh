#!/bin/sh
# parse_board on a 1 MiB board note (about 3,900 cards) against a plain line scan that collects
# the same note's "##" and "###" headings, in the same run: the ratio is what the board's parser
# costs on every keystroke over the least any board view must do; then the same for the note
# without its "Last Task ID:" line, which the parser looks for through the whole text.
# Usage: sh bench/boards/run.sh [rounds]
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
(cd "$root/frontend" && npx --no-install rolldown src/board/parse.ts --format esm --file "$out/parse.mjs" >/dev/null)
node "$here/parse.mjs" "$out/parse.mjs" "${1:-30}"
