#!/usr/bin/env bash
# Checks the Debian package as a user gets it: lintian, then the package
# installed, its user units verified, and corvane_package_tests run against
# the installed programs.
#   check-package.sh DEB PACKAGE_TESTS
# As root under CI it installs the package on the machine with apt-get (and
# removes it again); elsewhere it unpacks it into a fresh root directory.
# CORVANE_PACKAGE_INSTALL=system or =unpack chooses either way.
set -euo pipefail
deb=$(realpath "$1")
tests=$(realpath "$2")

echo "=== lintian $(basename "$deb")"
# Errors fail; warnings and notes are shown. Lintian prefers not to run as
# root, and says so; the checks are the same.
lintian_status=0
lintian_output=$(lintian --fail-on error --display-info "$deb" 2>&1) || lintian_status=$?
grep -v '^running with root privileges' <<<"$lintian_output" || true
[ "$lintian_status" -eq 0 ] || { echo "lintian found errors (status $lintian_status)"; exit 1; }

mode=${CORVANE_PACKAGE_INSTALL:-}
if [ -z "$mode" ]; then
  if [ "$(id -u)" -eq 0 ] && [ "${CI:-}" = true ]; then mode=system; else mode=unpack; fi
fi

scratch=$(mktemp -d /tmp/corvane-package-check-XXXXXX)
was_installed=no
cleanup() {
  if [ "$mode" = system ] && [ "$was_installed" = no ]; then
    dpkg --purge corvane >/dev/null || echo "could not remove the corvane package" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

case "$mode" in
  system)
    [ "$(id -u)" -eq 0 ] || { echo "installing on the machine needs root"; exit 1; }
    dpkg-query -W -f='${Status}' corvane 2>/dev/null | grep -q "install ok installed" && was_installed=yes
    echo "=== apt-get install $(basename "$deb")"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --reinstall \
      -o DPkg::Lock::Timeout=300 "$deb" </dev/null
    root=/
    ;;
  unpack)
    # The dependencies dpkg-shlibdeps computed must be installable here.
    echo "=== apt-get --simulate install $(basename "$deb")"
    apt-get install --simulate -q "$deb" >"$scratch/simulate.log" 2>&1 || {
      cat "$scratch/simulate.log"; exit 1; }
    root=$scratch/root
    echo "=== dpkg -x $(basename "$deb") $root"
    dpkg -x "$deb" "$root"
    ;;
  *) echo "CORVANE_PACKAGE_INSTALL must be system or unpack"; exit 2 ;;
esac

echo "=== systemd-analyze verify (installed units)"
units=$scratch/units
mkdir -p "$units" "$scratch/run"
chmod 0700 "$scratch/run"
cp "$root"/usr/lib/systemd/user/corvane-* "$units/"
if [ "$root" != / ]; then
  # The units name /usr/...; unpacked, the programs lie under the root.
  sed -i "s|^ExecStart=/usr/|ExecStart=$root/usr/|" "$units"/*.service
fi
# It reports unknown keys without failing, so any output fails too; with
# --man=yes it opens each Documentation= page from the package.
verify_status=0
verify_output=$(MANPATH="$root/usr/share/man" XDG_RUNTIME_DIR="$scratch/run" \
  systemd-analyze --user verify --man=yes "$units"/* 2>&1) || verify_status=$?
if [ "$verify_status" -ne 0 ] || [ -n "$verify_output" ]; then
  echo "systemd-analyze verify (status $verify_status): $verify_output"; exit 1
fi

echo "=== installed package tests ($mode)"
CORVANE_PACKAGE_ROOT=$root "$tests"
