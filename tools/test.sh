#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: a plain build,
# AddressSanitizer with UBSan, ThreadSanitizer, and the fuzz targets (clang);
# after the plain build, clang-tidy checks our sources (tools/tidy.sh) and the
# Debian package is built, installed and checked.
# CORVANE_JOBS limits the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
# Debian's other POP3 servers conflict with Dovecot: unpacked, never installed.
# Without them their tests skip, or fail where CI=true says they must run.
[ "$(id -u)" -ne 0 ] || tools/foreign-servers.sh || echo "test.sh: the other POP3 servers could not be unpacked" >&2

jobs=${CORVANE_JOBS:-$(nproc)}
status=0

configure_and_build() {
  local dir=$1; shift
  local target=all
  if [ "${1:-}" = "--target" ]; then target=$2; shift 2; fi
  cmake -S . -B "$dir" -G Ninja -DCORVANE_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs" --target "$target"
}

run_tests() {
  local dir=$1; shift
  echo "=== tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@") || status=1
}

run_package_check() {
  echo "=== package"
  CORVANE_JOBS=$jobs tools/package.sh build/package || return 1
  local deb=(build/package/corvane_*.deb)
  tests/package/check-package.sh "${deb[0]}" build/test/tests/package/corvane_package_tests
}

configure_and_build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
CORVANE_JOBS=$jobs tools/tidy.sh build/test || status=1
run_tests build/test
run_package_check || status=1

configure_and_build build/test-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build/test-asan

configure_and_build build/test-tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build/test-tsan

CXX=clang++ CC=clang configure_and_build build/test-fuzz --target fuzz_all -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_FUZZ=ON -DCORVANE_QT=OFF -DCORVANE_SANITIZE=address
run_tests build/test-fuzz -R '^fuzz\.'

exit $status
