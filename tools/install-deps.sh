#!/usr/bin/env bash
# Installs what building, running and testing Corvane needs, from Debian 12's
# packages. Runs apt-get as root, through sudo for other users.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format clang-tidy pkg-config
  googletest libgtest-dev libgmock-dev
  qt6-base-dev libx11-dev
  libssl-dev openssl ca-certificates libsystemd-dev
  libgsasl-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev
  dovecot-core dovecot-pop3d dovecot-lmtpd        # the test server, and its LMTP for the LMTP destination
  procmail maildrop python3                       # real MDAs behind the command destination; a Maildir reader
  neomutt                                         # a reader that opens what the move step delivers
  liblockfile1                                    # solid-pop3d's, unpacked by tools/foreign-servers.sh
  xvfb xauth x11-utils openbox
  scdoc gzip man-db                               # the manual pages, and their check
  dpkg-dev file lintian                           # the Debian package (cpack, dpkg-shlibdeps) and its check
  desktop-file-utils appstream systemd            # checks of the desktop entry, metainfo and user units
  python3-gi weston qt6-wayland                   # the desktop entry's command line; the window under Wayland
  python3-pyatspi at-spi2-core dbus-daemon        # the accessible names, read through AT-SPI
  dbus dbus-bin dunst                             # mailcheck --notify's tests: a session bus, a notification server
  libsecret-1-dev gnome-keyring libsecret-tools   # the Secret Service, and its tests
)
for extra in "$@"; do
  case "$extra" in
    --bench) packages+=(mpop fetchmail xdotool vde-switch vde-wirefilter iproute2) ;;  # the peers; the clicks; the slow link
    --screenshot) packages+=(xdotool imagemagick) ;;   # tools/screenshot.sh
    *) echo "usage: $0 [--bench] [--screenshot]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
