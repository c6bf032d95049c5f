#!/usr/bin/env bash
# Builds the Debian package: a release build for /usr with Debian's hardening
# flags, then cpack. Prints the path of the .deb on its last line.
#   tools/package.sh [BUILD_DIR]      (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}
tools/install-deps.sh

# Debian's compiler and linker flags for packages: fortified functions, stack
# protector, full RELRO and immediate binding. CMake has no CPPFLAGS, so the
# preprocessor's go with the compiler's. Fortified glibc marks calls such as
# fchown warn_unused_result, which GCC reports even through a (void) cast where
# a result is ignored on purpose; that one warning stays off.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -Wno-unused-result"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
# The page dates and the changelog's: the last commit, not the build's day.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

# Only what the package holds is built (cpack then builds nothing more); a
# target added to the install but not here makes cpack fail on its file.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCORVANE_WERROR=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" -j "${CORVANE_JOBS:-$(nproc)}" \
  --target corvane mailcheck mail_daemon corvane_man corvane_changelog
rm -f "$dir"/corvane_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$PWD/$dir"/corvane_*.deb
