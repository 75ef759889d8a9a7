#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Throughput of `quorvan iso` (a 700 MB image) and of `quorvan hidden read|write` (999 sectors) on
# a simulated key, each against `dd` moving the same bytes with the same block size (64 KiB, the
# tool's chunk) between files on the same disk, in one run.
#
# Usage: bench/areas_bench.sh [QUORVAN_BINARY] [WORK_DIR]
#   QUORVAN_BINARY  default build/default/src/cli/quorvan
#   WORK_DIR        where the simulated machine, the image and dd's files go (default: a new
#                   folder under ./build); needs about 2.2 GB free.
# Environment: ISO_MB (default 700), HIDDEN_RUNS (default 20, runs averaged for the small
# hidden transfers, where starting the process dominates).
set -euo pipefail
cd "$(dirname "$0")/.."

quorvan=$(realpath "${1:-build/default/src/cli/quorvan}")
[ -x "$quorvan" ] || { echo "no quorvan binary at $quorvan (build it first)" >&2; exit 2; }
mkdir -p build
work=${2:-$(mktemp -d "$PWD/build/areas-bench.XXXXXX")}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

iso_mb=${ISO_MB:-700}
runs=${HIDDEN_RUNS:-20}
block=65536          # bytes per WRITE(10) / dd block: 32 CD-ROM blocks
hidden_sectors=999   # the hidden-area page's largest sector count
hidden_bytes=$((hidden_sectors * 512))

now() { date +%s%N; }
# seconds between two now() values
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
report() {  # name bytes tool_seconds dd_seconds
    awk -v n="$1" -v bytes="$2" -v t="$3" -v d="$4" 'BEGIN {
        printf "%-28s %10d B  tool %8.3f s %9.1f MB/s   dd %8.3f s %9.1f MB/s   tool/dd %6.2f\n",
               n, bytes, t, bytes / t / 1e6, d, bytes / d / 1e6, t / d }'
}

sim="$work/machine"
q() { "$quorvan" --sim "$sim" "$@"; }
q sim init >/dev/null
# 1 GB key: CD-ROM area 768 MB, public area 200 MB, hidden area the remaining 56 MB.
added=$(q sim add-key --model 3257EN --size-mb 1024 --mode 2 --cdrom 768 --public 200)
letters=${added##*plugged in as }
cdrom=${letters%%;*}
disk=${letters##*;}

echo "making a ${iso_mb} MB image ..."
head -c $((iso_mb * 1024 * 1024)) /dev/urandom >"$work/image.iso"
iso_bytes=$(stat -c %s "$work/image.iso")
# Untimed first passes: both sides then overwrite blocks that already exist on the disk, with the
# image in the page cache, so that neither pays for allocating its file.
dd if="$work/image.iso" of="$work/dd-target.iso" bs=$block status=none
q iso "$cdrom" "$work/image.iso" --no-verify >/dev/null 2>&1

t0=$(now); dd if="$work/image.iso" of="$work/dd-target.iso" bs=$block conv=notrunc status=none; t1=$(now)
dd_iso=$(secs "$t0" "$t1")
t0=$(now); q iso "$cdrom" "$work/image.iso" --no-verify >/dev/null 2>&1; t1=$(now)
tool_iso=$(secs "$t0" "$t1")
t0=$(now); q iso "$cdrom" "$work/image.iso" >/dev/null 2>&1; t1=$(now)
tool_iso_verify=$(secs "$t0" "$t1")
# The verified load moves the image twice (write, then read back): dd writes it and reads it back.
t0=$(now)
dd if="$work/image.iso" of="$work/dd-target.iso" bs=$block conv=notrunc status=none
dd if="$work/dd-target.iso" of=/dev/null bs=$block status=none
t1=$(now)
dd_iso_verify=$(secs "$t0" "$t1")

head -c $hidden_bytes /dev/urandom >"$work/hidden.bin"
cp "$work/hidden.bin" "$work/dd-hidden.bin"
t0=$(now)
for _ in $(seq "$runs"); do q hidden write "$disk" --start 0 -i "$work/hidden.bin" >/dev/null; done
t1=$(now); tool_hw=$(secs "$t0" "$t1")
t0=$(now)
for _ in $(seq "$runs"); do
    dd if="$work/hidden.bin" of="$work/dd-hidden.bin" bs=$block conv=notrunc status=none
    dd if="$work/dd-hidden.bin" of=/dev/null bs=$block status=none  # the tool reads back too
done
t1=$(now); dd_hw=$(secs "$t0" "$t1")
t0=$(now)
for _ in $(seq "$runs"); do
    q hidden read "$disk" --start 0 --count $hidden_sectors -o "$work/hidden-back.bin"
done
t1=$(now); tool_hr=$(secs "$t0" "$t1")
cmp -s "$work/hidden.bin" "$work/hidden-back.bin" || { echo "hidden read-back differs" >&2; exit 1; }
t0=$(now)
for _ in $(seq "$runs"); do
    dd if="$work/dd-hidden.bin" of="$work/dd-hidden-back.bin" bs=$block status=none
done
t1=$(now); dd_hr=$(secs "$t0" "$t1")

echo
echo "quorvan $(basename "$quorvan") on a simulated key, dd with bs=$block on $(df -P "$work" | awk 'NR==2 {print $1}')"
report "iso (--no-verify)" "$iso_bytes" "$tool_iso" "$dd_iso"
report "iso (write + read back)" "$iso_bytes" "$tool_iso_verify" "$dd_iso_verify"
report "hidden write x$runs (+ verify)" $((hidden_bytes * runs)) "$tool_hw" "$dd_hw"
report "hidden read x$runs" $((hidden_bytes * runs)) "$tool_hr" "$dd_hr"
