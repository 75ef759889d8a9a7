#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Wall time of `quorvan provision` on simulated machines of 1, 4, 8 and 16 keys with --jobs 4
# (one key: --jobs 1), a mode-4 recipe with an image and a hidden payload, and each time's ratio
# to one key's. The simulated machine's pauses are virtual: they take no wall time, so a simulated
# key's work is all processor time; the CPU column (user + system, from /usr/bin/time) and the
# least wall time the machine's cores allow for it (CPU / cores) show how far the cores bound a
# row.
#
# Usage: bench/provision_bench.sh [QUORVAN_BINARY] [WORK_DIR]
# Environment: IMAGE_MB (default 32), PAYLOAD_KB (default 1024), KEY_MB (default 512), JOBS
# (default 4), COUNTS (default "1 4 8 16").
set -euo pipefail
cd "$(dirname "$0")/.."

quorvan=$(realpath "${1:-build/default/src/cli/quorvan}")
[ -x "$quorvan" ] || { echo "no quorvan binary at $quorvan (build it first)" >&2; exit 2; }
mkdir -p build
work=${2:-$(mktemp -d "$PWD/build/provision-bench.XXXXXX")}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

image_mb=${IMAGE_MB:-32}
payload_kb=${PAYLOAD_KB:-1024}
key_mb=${KEY_MB:-512}
jobs=${JOBS:-4}
counts=${COUNTS:-1 4 8 16}

head -c $((image_mb * 1048576)) /dev/urandom >"$work/product.iso"
head -c $((payload_kb * 1024)) /dev/urandom >"$work/payload.bin"
cat >"$work/recipe.toml" <<RECIPE
[layout]
mode = 4
cdrom = "$((image_mb + 1))M"
public = "rest"
security = "64M"
hidden = "$(((payload_kb + 1023) / 1024))M"
[iso]
image = "product.iso"
[security]
hint = "bench"
[hidden]
payload = "payload.bin"
RECIPE

[ -x /usr/bin/time ] || { echo "needs GNU time at /usr/bin/time (Debian package time)" >&2; exit 2; }
cores=$(nproc)
base=""
printf '| keys | jobs | wall s | ratio to 1 key | per key s | CPU s | CPU / %d cores s |\n' "$cores"
printf '|---|---|---|---|---|---|---|\n'
for n in $counts; do
    machine="$work/m$n"
    "$quorvan" --sim "$machine" sim init >/dev/null
    for _ in $(seq "$n"); do
        "$quorvan" --sim "$machine" sim add-key --model 3257EN --size-mb "$key_mb" >/dev/null
    done
    j=$([ "$n" = 1 ] && echo 1 || echo "$jobs")
    start=$(date +%s%N)
    echo bench | /usr/bin/time -f '%U %S' -o "$work/time.txt" "$quorvan" --sim "$machine" \
        provision "$work/recipe.toml" --jobs "$j" --yes --password-stdin >/dev/null 2>&1 ||
        { echo "provision of $n keys failed" >&2; exit 1; }
    end=$(date +%s%N)
    wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    read -r user system < <(tail -n 1 "$work/time.txt")
    base=${base:-$wall}
    awk -v n="$n" -v j="$j" -v w="$wall" -v b="$base" -v u="$user" -v s="$system" -v p="$cores" \
        'BEGIN { printf "| %d | %d | %.3f | %.2f | %.3f | %.2f | %.2f |\n",
                 n, j, w, w / b, w / n, u + s, (u + s) / p }'
    rm -rf "$machine"
done
