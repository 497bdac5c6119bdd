#!/bin/sh
# Compares list_markdown_hashes / list_markdown_meta over the synthetic library with
# find … -name '*.md' | xargs sha256sum.
# Usage: bench/walks/run.sh [notes] [rounds]      (BUILD=dir to use another build folder)
exec "$(dirname "$0")/../common/run_bench.sh" bench/walks/walks_bench.cpp walks-bench "$@"
