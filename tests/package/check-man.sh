#!/bin/sh
# A manual page renders without a single warning from man and groff (the
# way lintian runs them), and its NAME section parses for whatis.
set -u
page=$1
[ -s "$page" ] || { echo "$page: missing or empty"; exit 1; }
lexgrog "$page" || exit 1
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s: %s\n' "$page" "$warnings"
  exit 1
fi
text=$(MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
case "$text" in
  *SYNOPSIS*DESCRIPTION*) ;;
  *) echo "$page: renders without SYNOPSIS and DESCRIPTION"; exit 1 ;;
esac
