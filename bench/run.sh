#!/bin/sh
# Builds the benchmarks in release mode and runs each once: the fetch
# (bench_fetch, about 15 minutes), the program's own windows under Xvfb
# (bench_gui), what each way of signing in adds to a check (bench_signin),
# the LMTP destination into Dovecot beside a plain LMTP client (bench_lmtp),
# a check of a kept mailbox of BENCH_KEPT (100000) messages with nothing
# new against the listing alone (bench_keep, about 2 minutes), and the same
# check into each destination with the daemon started cold, what the move
# step adds, beside mpop (bench_destinations; BENCH_TLS=1: implicit TLS),
# and servers without PIPELINING (bench_servers: popa3d, solid-pop3d,
# unpacked by tools/foreign-servers.sh, which needs root; about 8 minutes,
# mpop's 44 ms a message).
# Usage: bench/run.sh [build-dir]
# BENCH_ROUNDS (5), BENCH_SMALL (2000), BENCH_LARGE (200), BENCH_HUGE_MIB (100),
# BENCH_LISTED (100000; 0 skips), BENCH_LINK_SMALL (500), BENCH_LINK_LARGE (20)
# change the load; BENCH_LINK=0 skips the 50 ms link, which needs root (it
# makes two network namespaces); BENCH_TOOLS="corvane floor" runs only those;
# BENCH_KEPT ("10000 100000"; 0 skips) are the sizes of the keep-on-server
# check that finds nothing new; BENCH_BEFORE=DIR runs the mail_daemon and
# mailcheck in DIR beside ours as "before".
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-"$source_dir/build-bench"}
"$source_dir/tools/install-deps.sh" --bench  # the peers, xdotool for the windows, the slow link
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_QT=ON >/dev/null
cmake --build "$build_dir" --target bench_fetch bench_gui bench_signin bench_lmtp bench_keep bench_destinations bench_servers -j 8
status=0
"$build_dir/bench/bench_fetch" || status=$?
"$build_dir/bench/bench_gui" || status=$?
"$build_dir/bench/bench_signin" || status=$?
"$build_dir/bench/bench_lmtp" || status=$?
"$build_dir/bench/bench_keep" || status=$?
"$build_dir/bench/bench_destinations" || status=$?
if [ "$(id -u)" -eq 0 ] && "$source_dir/tools/foreign-servers.sh"; then
  "$build_dir/bench/bench_servers" || status=$?
fi
exit $status
