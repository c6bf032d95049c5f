#!/usr/bin/env bash
# Fetches Debian's POP3 servers other than Dovecot for the interoperability
# tests and benchmarks, and unpacks each into a directory of its own. They
# are never installed: every one of them `Conflicts: pop3-server` with
# Dovecot. The fixture (tools/fixture/ForeignServer) runs them from there in
# a private mount namespace. Needs root (apt-get download, the directory).
set -euo pipefail

dir=${CORVANE_POP3_SERVERS:-/opt/corvane-pop3-servers}
# Each server's directory, and the packages unpacked into it (the first
# names its version).
servers=(
  popa3d=popa3d
  solid-pop3d=solid-pop3d
  courier-pop=courier-pop,courier-base,courier-authlib,courier-authlib-userdb,courier-authdaemon
  cyrus-pop3d=cyrus-pop3d,cyrus-common,libical3,sasl2-bin,libsasl2-modules,libsasl2-modules-db
  mailutils-pop3d=mailutils-pop3d,libmailutils9,libmu-dbm9,mailutils-common,libkyotocabinet16v5,libmariadb3,guile-3.0-libs,libpq5,libltdl7,libpython3.11
)

mkdir -p "$dir"
for entry in "${servers[@]}"; do
  p=${entry%%=*}
  IFS=, read -r -a debs <<<"${entry#*=}"
  [ -f "$dir/$p/VERSION" ] && continue
  work=$(mktemp -d)
  chmod 755 "$work"  # apt's download user writes into it where it can
  # A machine that installed everything earlier may have no package lists.
  (cd "$work" && { apt-get download -q "${debs[@]}" || { apt-get update -q && apt-get download -q "${debs[@]}"; }; } </dev/null)
  rm -rf "$dir/$p.new"
  for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$dir/$p.new"
  done
  dpkg-deb -f "$(ls "$work"/"${debs[0]}"_*.deb)" Version >"$dir/$p.new/VERSION"
  rm -rf "$dir/$p" "$work"
  mv "$dir/$p.new" "$dir/$p"
  echo "unpacked $p $(cat "$dir/$p/VERSION") into $dir/$p"
done
