#!/bin/sh
# Builds the all-accounts benchmark in release mode and runs it once.
# Usage: bench/run-all-accounts.sh [build-dir]   (BENCH_ACCOUNTS, BENCH_MESSAGES,
# BENCH_BYTES, BENCH_ROUNDS, BENCH_MAX_CHECKS, BENCH_JOBS, BENCH_SERVERS override the
# load; BENCH_ALONE=0 and BENCH_MPOP_ALL=0 skip the single accounts and mpop
# --all-accounts; BENCH_BEFORE=DIR runs the mail_daemon and mailcheck in DIR beside ours)
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-"$source_dir/build-bench"}
"$source_dir/tools/install-deps.sh" --bench  # mpop, the peer
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_QT=OFF >/dev/null
cmake --build "$build_dir" --target bench_all_accounts -j "${CORVANE_JOBS:-8}"
exec "$build_dir/bench/bench_all_accounts"
