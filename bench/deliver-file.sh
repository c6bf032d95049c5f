#!/bin/sh
# MDA for the benchmark's fetchmail runs: one file per message in "$1".
exec cat > "$(mktemp "$1/msg.XXXXXXXXXX")"
