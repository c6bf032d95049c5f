#!/usr/bin/env bash
# Runs clang-tidy with the root's .clang-tidy over our sources in a build's
# compile_commands.json (default build/test, built as tools/test.sh does) and
# fails if any file has a finding; prints only the files that do.
# CORVANE_JOBS limits the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
jobs=${CORVANE_JOBS:-$(nproc)}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) || {
  echo "tidy.sh: clang-tidy is missing: run tools/install-deps.sh" >&2
  exit 1
}
[ -f "$build/compile_commands.json" ] || {
  echo "tidy.sh: no $build/compile_commands.json: configure that build first" >&2
  exit 1
}

# Our translation units (generated ones in the build tree are Qt's, not ours).
python3 - "$build/compile_commands.json" "$PWD" <<'EOF' >"$build/tidy-files.txt"
import json, os, sys
db, root = sys.argv[1], sys.argv[2]
for entry in json.load(open(db)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split("/")[0] in ("src", "platform", "tools", "tests", "bench"):
        print(path)
EOF
count=$(wc -l <"$build/tidy-files.txt")
echo "=== clang-tidy over $count files"

# The build's own flags may hold -Werror; compiler warnings are the build's
# business, so they must not fail a file here.
# shellcheck disable=SC2016 # the inner script expands its own arguments
tr '\n' '\0' <"$build/tidy-files.txt" |
  xargs -0 -P "$jobs" -n 1 sh -c '
    out=$("$0" -p "$1" --quiet --extra-arg=-Wno-error --extra-arg=-Wno-unknown-warning-option "$2" 2>&1) && exit 0
    printf "%s\n" "$out" | grep -v " warnings\? generated\.$"
    exit 1' "$tidy" "$build" || {
  echo "tidy.sh: clang-tidy findings above (fix them, or justify one with // NOLINT(check): reason)" >&2
  exit 1
}
echo "=== clang-tidy: no findings"
