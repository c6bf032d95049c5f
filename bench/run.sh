#!/bin/sh
# Builds the benchmarks in release mode and runs each once: the fetch
# (bench_fetch), the program's own windows under Xvfb (bench_gui), and what each
# way of signing in adds to a check (bench_signin).
# Usage: bench/run.sh [build-dir]   (BENCH_ROUNDS, BENCH_SMALL, BENCH_LARGE override the load)
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-"$source_dir/build-bench"}
"$source_dir/tools/install-deps.sh" --bench  # mpop and fetchmail, the peers; xdotool for the windows
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_QT=ON >/dev/null
cmake --build "$build_dir" --target bench_fetch bench_gui bench_signin -j 8
status=0
"$build_dir/bench/bench_fetch" || status=$?
"$build_dir/bench/bench_gui" || status=$?
"$build_dir/bench/bench_signin" || status=$?
exit $status
