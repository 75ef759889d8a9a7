#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Assembles the boot loaders and prints them as C++ byte lists for BootCode.cpp.
# Usage: build.sh FILE.S [OFFSET LENGTH]   (bytes OFFSET..OFFSET+LENGTH-1 of the image)
set -eu
src=$1
offset=${2:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
as --32 -o "$tmp/o" "$src"
objcopy -O binary -j .text "$tmp/o" "$tmp/bin"
size=$(stat -c %s "$tmp/bin")
length=${3:-$((size - offset))}
od -An -v -tx1 -j "$offset" -N "$length" "$tmp/bin" | tr -s ' \n' ' ' |
    sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/0x\1,/g' | fold -w 96 | sed 's/ *$//'
echo
