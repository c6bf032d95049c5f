#!/usr/bin/env bash
# Installs what is needed, builds Corvane and starts it on a private demo
# mail server (see "First run" in the README).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)" --target corvane-demo mailcheck
exec build/release/tools/demo/corvane-demo
