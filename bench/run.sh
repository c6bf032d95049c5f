#!/bin/sh
# Builds the fetch benchmark in release mode and runs it once (about 15 minutes).
# Usage: bench/run.sh [build-dir]
# BENCH_ROUNDS (5), BENCH_SMALL (2000), BENCH_LARGE (200), BENCH_HUGE_MIB (100),
# BENCH_LISTED (100000; 0 skips), BENCH_LINK_SMALL (500), BENCH_LINK_LARGE (20)
# change the load; BENCH_LINK=0 skips the 50 ms link, which needs root (it
# makes two network namespaces); BENCH_TOOLS="corvane floor" runs only those.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-"$source_dir/build-bench"}
"$source_dir/tools/install-deps.sh" --bench  # mpop and fetchmail, the peers
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_QT=OFF >/dev/null
cmake --build "$build_dir" --target bench_fetch -j 8
exec "$build_dir/bench/bench_fetch"
