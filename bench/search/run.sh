#!/bin/sh
# Compares search_workspace over the synthetic library with ripgrep: a word in almost every note,
# a word and a misspelt word in no note, and a title phrase in about ten notes.
# Usage: bench/search/run.sh [--full] [rounds]      (BUILD=dir to use another build folder)
# Runs at 1,000 and 10,000 notes; --full adds 100,000 (minutes to generate the first time).
set -eu
sizes="1000 10000"
if [ "${1:-}" = "--full" ]; then
  sizes="$sizes 100000"
  shift
fi
rounds=${1:-7}
for notes in $sizes; do
  echo "== $notes notes"
  "$(dirname "$0")/../common/run_bench.sh" bench/search/search_bench.cpp search-bench "$notes" "$rounds"
done
