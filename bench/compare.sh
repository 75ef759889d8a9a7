#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One run that sets quorvan on a simulated machine beside the tool that moves the same bytes on
# the same disk: ISO load (with and without the read-back) against dd, hidden write against dd
# writing and reading back, hidden read against cp, `list` with 1, 4 and 16 keys, and the
# repartition of a 4 and a 32 GiB key against mkfs.fat on an image file of that size. Each row has
# wall time, CPU time (user + system) and peak memory (maximum resident set size) from
# /usr/bin/time, for both sides, and the ratios; the last column holds the goal a row has and
# whether this run met it, or a note. Prints a Markdown table and the load average before and
# after the run (the machine may be shared).
#
# Usage: bench/compare.sh [QUORVAN_BINARY] [WORK_DIR]
#   QUORVAN_BINARY  default build/default/src/cli/quorvan
#   WORK_DIR        where the machines and files go (default: a new folder under ./build, removed
#                   at the end); needs about 3 x LARGE_MB + 2 x ISO_MB of free space.
# Environment: LARGE_MB (default 3072, the large hidden range), ISO_MB (default 2048), RUNS
# (default 5: runs averaged for the 1- and 999-sector transfers and for `list`, where starting a
# process dominates), ISO_RUNS (default 3: runs averaged for the ISO loads, whose CPU time moves
# by a tenth from run to run), REPART_GB (default "4 32"), KEYS (default "1 4 16").
# When the simulator writes a command trace (QUORVAN_SIM_TRACE=FILE), `list` also shows the
# number of commands it sent.
set -euo pipefail
cd "$(dirname "$0")/.."
# English messages, whatever the user's locale: the letters are taken from sim add-key's output.
export LC_ALL=C.UTF-8

quorvan=$(realpath "${1:-build/default/src/cli/quorvan}")
[ -x "$quorvan" ] || { echo "no quorvan binary at $quorvan (build it first)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time at /usr/bin/time (Debian package time)" >&2; exit 2; }
command -v mkfs.fat >/dev/null || { echo "needs mkfs.fat (Debian package dosfstools)" >&2; exit 2; }
mkdir -p build
work=${2:-$(mktemp -d "$PWD/build/compare.XXXXXX")}
mkdir -p "$work"
[ -n "${2:-}" ] || trap 'rm -rf "$work"' EXIT

large_mb=${LARGE_MB:-3072}
iso_mb=${ISO_MB:-2048}
runs=${RUNS:-5}
iso_runs=${ISO_RUNS:-3}
block=65536

rows=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Runs "$@" `count` times under /usr/bin/time; prints "wall cpu peak_mb" (the mean wall and CPU
# seconds of one run, the largest peak).
measure() {
    local count=$1
    shift
    local wall=0 cpu=0 peak=0 line
    for _ in $(seq "$count"); do
        if ! /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt"; then
            echo "failed: $*" >&2
            cat "$work/err.txt" >&2
            exit 1
        fi
        line=$(tail -n 1 "$work/time.txt")
        read -r wall cpu peak < <(awk -v w="$wall" -v c="$cpu" -v p="$peak" -v l="$line" 'BEGIN {
            split(l, f, " ");
            printf "%f %f %f\n", w + f[1], c + f[2] + f[3], ((f[4] / 1024 > p) ? f[4] / 1024 : p) }')
    done
    awk -v w="$wall" -v c="$cpu" -v p="$peak" -v n="$count" \
        'BEGIN { printf "%.3f %.3f %.1f\n", w / n, c / n, p }'
}
# goal TEXT VALUE LIMIT [below]: "TEXT (VALUE): met" when VALUE is at most LIMIT (with "below":
# under it), else "TEXT (VALUE): missed".
goal() {
    awk -v t="$1" -v v="$2" -v l="$3" -v below="${4:-}" 'BEGIN {
        ok = (below == "below") ? (v + 0 < l + 0) : (v + 0 <= l + 0)
        printf "%s (%s): %s", t, v, ok ? "met" : "missed" }'
}
# field N "figures": the Nth of "wall cpu peak".
field() { awk -v n="$1" -v f="$2" 'BEGIN { split(f, a, " "); print a[n] }'; }
# quotient A B with two decimals.
quotient() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
# row NAME BYTES "ours" "reference tool" "reference figures" [goal or note]
row() {
    local name=$1 bytes=$2 ours=$3 tool=$4 ref=$5 note=${6:--}
    rows+=("$(awk -v n="$name" -v b="$bytes" -v o="$ours" -v t="$tool" -v r="$ref" -v note="$note" 'BEGIN {
        split(o, a, " "); split(r, d, " ");
        size = (b == 0) ? "-" : ((b >= 1048576) ? sprintf("%.0f MiB", b / 1048576) : sprintf("%d B", b));
        if (t == "-") {
            printf "| %s | %s | %.3f | %.3f | %.1f | - | - | - | - | - | - | %s |\n",
                   n, size, a[1], a[2], a[3], note
        } else {
            printf "| %s | %s | %.3f | %.3f | %.1f | %s | %.3f | %.3f | %.1f | %s | %s | %s |\n",
                   n, size, a[1], a[2], a[3], t, d[1], d[2], d[3],
                   (d[1] > 0 ? sprintf("%.2f", a[1] / d[1]) : "-"), (d[2] > 0 ? sprintf("%.2f", a[2] / d[2]) : "-"), note
        } }')")
}

q() { "$quorvan" --sim "$1" "${@:2}"; }
# Adds a key and prints its letters as "CDROM;DISK" or "DISK".
add_key() {
    local out
    # The line that names the letters; a note on how the areas fill the key may follow it.
    out=$(q "$@" | grep 'plugged in as')
    echo "${out##*plugged in as }"
}

# --- ISO load -----------------------------------------------------------------------------------
echo "ISO load of ${iso_mb} MiB ..." >&2
iso_sim="$work/iso-machine"
q "$iso_sim" sim init >/dev/null
letters=$(add_key "$iso_sim" sim add-key --model 3257EN --size-mb $((iso_mb + 160)) --mode 2 \
    --cdrom $((iso_mb + 32)) --public 64)
cdrom=${letters%%;*}
head -c $((iso_mb * 1048576)) /dev/urandom >"$work/image.iso"
iso_bytes=$(stat -c %s "$work/image.iso")
# Untimed first passes: both sides then overwrite what already exists, with the image cached.
dd if="$work/image.iso" of="$work/dd.iso" bs=$block status=none
q "$iso_sim" iso "$cdrom" "$work/image.iso" --no-verify --yes >/dev/null 2>&1
ours=$(measure "$iso_runs" "$quorvan" --sim "$iso_sim" iso "$cdrom" "$work/image.iso" --no-verify --yes)
ref=$(measure "$iso_runs" dd if="$work/image.iso" of="$work/dd.iso" bs=$block conv=notrunc status=none)
row "iso load, no verify" "$iso_bytes" "$ours" "dd" "$ref" \
    "$(goal "CPU at most 2x dd" "$(quotient "$(field 2 "$ours")" "$(field 2 "$ref")")" 2)"
no_verify_cpu=$(field 2 "$ours")
ours=$(measure "$iso_runs" "$quorvan" --sim "$iso_sim" iso "$cdrom" "$work/image.iso" --yes)
ref=$(measure "$iso_runs" bash -c "dd if='$work/image.iso' of='$work/dd.iso' bs=$block conv=notrunc status=none &&
    dd if='$work/dd.iso' of=/dev/null bs=$block status=none")
row "iso load + verify" "$iso_bytes" "$ours" "dd + dd back" "$ref" \
    "$(goal "CPU at most 1.5x no verify" "$(quotient "$(field 2 "$ours")" "$no_verify_cpu")" 1.5)"
rm -rf "$iso_sim" "$work/image.iso" "$work/dd.iso"

# --- hidden read and write ----------------------------------------------------------------------
echo "hidden transfers (1 sector, 999 sectors, ${large_mb} MiB) ..." >&2
hidden_sim="$work/hidden-machine"
q "$hidden_sim" sim init >/dev/null
disk=$(add_key "$hidden_sim" sim add-key --model 3257EN --size-mb $((large_mb + 128)) --mode 0 \
    --public 64 --hidden "$large_mb")
for sectors in 1 999 $((large_mb * 2048)); do
    bytes=$((sectors * 512))
    count=$runs
    [ "$sectors" -le 999 ] || count=1
    head -c $bytes /dev/urandom >"$work/in.bin"
    cp "$work/in.bin" "$work/dd.bin"
    # Untimed first pass: the sectors and dd's file exist before the timed runs.
    q "$hidden_sim" hidden write "$disk" --yes -i "$work/in.bin" >/dev/null
    ours=$(measure "$count" "$quorvan" --sim "$hidden_sim" hidden write "$disk" --yes -i "$work/in.bin")
    # quorvan reads every written sector back and compares: dd writes, then reads back.
    ref=$(measure "$count" bash -c "dd if='$work/in.bin' of='$work/dd.bin' bs=$block conv=notrunc status=none &&
        dd if='$work/dd.bin' of=/dev/null bs=$block status=none")
    note=""
    # The whole large area: flat memory and at most 1.5 times dd's wall time.
    [ "$sectors" -le 999 ] || note="$(goal "peak under 64 MB" "$(field 3 "$ours")" 64 below); $(goal \
        "wall at most 1.5x" "$(quotient "$(field 1 "$ours")" "$(field 1 "$ref")")" 1.5)"
    row "hidden write $sectors" "$bytes" "$ours" "dd + dd back" "$ref" "$note"
    ours=$(measure "$count" "$quorvan" --sim "$hidden_sim" hidden read "$disk" --count "$sectors" \
        -o "$work/out.bin")
    cmp -s "$work/in.bin" "$work/out.bin" || { echo "hidden read-back differs" >&2; exit 1; }
    ref=$(measure "$count" cp "$work/dd.bin" "$work/cp.bin")
    note=""
    [ "$sectors" -le 999 ] || note="$(goal "peak under 64 MB" "$(field 3 "$ours")" 64 below); $(goal \
        "wall at most 1.5x" "$(quotient "$(field 1 "$ours")" "$(field 1 "$ref")")" 1.5)"
    row "hidden read $sectors" "$bytes" "$ours" "cp" "$ref" "$note"
    rm -f "$work/in.bin" "$work/dd.bin" "$work/out.bin" "$work/cp.bin"
done
rm -rf "$hidden_sim"

# --- list ---------------------------------------------------------------------------------------
for keys in ${KEYS:-1 4 16}; do
    echo "list with $keys keys ..." >&2
    list_sim="$work/list-machine-$keys"
    q "$list_sim" sim init >/dev/null
    for _ in $(seq "$keys"); do
        q "$list_sim" sim add-key --model 3257EN --size-mb 64 --mode 2 --cdrom 8 --public 56 >/dev/null
    done
    ours=$(measure "$runs" "$quorvan" --sim "$list_sim" list)
    note=""
    rm -f "$work/trace.txt"
    if QUORVAN_SIM_TRACE="$work/trace.txt" q "$list_sim" list >/dev/null 2>&1 && [ -s "$work/trace.txt" ]; then
        commands=$(wc -l <"$work/trace.txt")
        # At most 20 commands per key and the 20-letter scan.
        note=$(goal "commands, at most $((keys * 20 + 20))" "$commands" $((keys * 20 + 20)))
    fi
    row "list, $keys keys" 0 "$ours" "-" "" "$note"
    rm -rf "$list_sim"
done

# --- repartition --------------------------------------------------------------------------------
for gib in ${REPART_GB:-4 32}; do
    echo "repartition of a ${gib} GiB key ..." >&2
    part_sim="$work/part-machine"
    q "$part_sim" sim init >/dev/null
    letter=$(add_key "$part_sim" sim add-key --model 3257EN --size-mb $((gib * 1024)))
    ours=$(measure 1 "$quorvan" --sim "$part_sim" partition "${letter##*;}" --mode 0 --yes)
    rm -f "$work/fat.img"
    truncate -s "${gib}G" "$work/fat.img"
    ref=$(measure 1 mkfs.fat -F 32 "$work/fat.img")
    row "repartition ${gib} GiB, mode 0" $((gib * 1073741824)) "$ours" "mkfs.fat -F 32" "$ref"
    rm -rf "$part_sim" "$work/fat.img"
done

echo
echo "quorvan on a simulated key; references on $(df -P "$work" | awk 'NR==2 {print $1}'), $(nproc) cores; times in s, memory in MB; one run each (ISO loads: mean of $iso_runs; 1- and 999-sector transfers and list: mean of $runs); load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo
echo "| operation | bytes | ours wall | ours CPU | ours peak | reference | ref wall | ref CPU | ref peak | wall ratio | CPU ratio | goal |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
