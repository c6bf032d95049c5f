#!/usr/bin/env bash
# Fetches Debian's POP3 servers other than Dovecot for the interoperability
# tests and benchmarks, and unpacks each into a directory of its own. They
# are never installed: every one of them `Conflicts: pop3-server` with
# Dovecot. The fixture (tools/fixture/ForeignServer) runs them from there in
# a private mount namespace. Needs root (apt-get download, the directory).
set -euo pipefail

dir=${CORVANE_POP3_SERVERS:-/opt/corvane-pop3-servers}
packages=(popa3d solid-pop3d)

mkdir -p "$dir"
for p in "${packages[@]}"; do
  [ -f "$dir/$p/VERSION" ] && continue
  work=$(mktemp -d)
  chmod 755 "$work"  # apt's download user writes into it where it can
  # A machine that installed everything earlier may have no package lists.
  (cd "$work" && { apt-get download -q "$p" </dev/null || { apt-get update -q && apt-get download -q "$p"; }; } </dev/null)
  deb=$(ls "$work"/*.deb)
  rm -rf "$dir/$p.new"
  dpkg-deb -x "$deb" "$dir/$p.new"
  dpkg-deb -f "$deb" Version >"$dir/$p.new/VERSION"
  rm -rf "$dir/$p" "$work"
  mv "$dir/$p.new" "$dir/$p"
  echo "unpacked $p $(cat "$dir/$p/VERSION") into $dir/$p"
done
