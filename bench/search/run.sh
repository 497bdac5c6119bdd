#!/bin/sh
# Compares search_workspace over the synthetic library with ripgrep (exact and misspelt queries).
# Usage: bench/search/run.sh [notes] [rounds]      (BUILD=dir to use another build folder)
exec "$(dirname "$0")/../common/run_bench.sh" bench/search/search_bench.cpp search-bench "$@"
