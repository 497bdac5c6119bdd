#!/bin/sh
# Compares search_workspace with ripgrep over the synthetic library (a word in almost every note,
# a word and a misspelt word in no note, a title phrase in about ten notes, a word beyond ASCII in
# no note in lower and upper case) and over a library of Cyrillic, Greek, CJK and accented Latin
# notes (a Cyrillic word in some notes and in upper case, words of three scripts in no note, a
# misspelt Cyrillic word).
# Usage: bench/search/run.sh [--full] [rounds]      (BUILD=dir to use another build folder)
# Runs at 1,000 and 10,000 notes; --full adds 100,000 (minutes to generate the first time).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-"$root/build/release"}
sizes="1000 10000"
if [ "${1:-}" = "--full" ]; then
  sizes="$sizes 100000"
  shift
fi
rounds=${1:-7}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for notes in $sizes; do
  echo "== $notes notes"
  "$here/../common/run_bench.sh" bench/search/search_bench.cpp search-bench "$notes" "$rounds"
  mixed="$build/bench-mixed-library-$notes"
  if [ ! -d "$mixed" ]; then
    node "$here/mixed_library.mjs" --out "$mixed.partial" --notes "$notes" --seed 1
    mv "$mixed.partial" "$mixed"
  fi
  echo "== $notes notes, mixed scripts"
  "$build/search-bench" "$mixed" "$rounds" mixed
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
