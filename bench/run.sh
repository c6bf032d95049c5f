#!/bin/sh
# Builds the fetch benchmark in release mode and runs it once.
# Usage: bench/run.sh [build-dir]   (BENCH_ROUNDS, BENCH_SMALL, BENCH_LARGE override the load)
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-"$source_dir/build-bench"}
"$source_dir/tools/install-deps.sh" --bench  # mpop and fetchmail, the peers
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_QT=OFF >/dev/null
cmake --build "$build_dir" --target bench_fetch -j 8
exec "$build_dir/bench/bench_fetch"
