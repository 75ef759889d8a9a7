#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes screenshots of the desktop application on a demo machine in a real (Xvfb) window: each of
# the three pages at 100 % and at 200 % scaling.
#   scripts/screenshot.sh [BUILD_DIR] [OUTPUT_DIR]
# writes OUTPUT_DIR/page-N-100.png and page-N-200.png (N = 0, 1, 2: the partition, security and
# hidden-area pages); the README shows page-0-100.png.
set -euo pipefail
build=${1:-build/default}
outdir=${2:-docs}
q="$build/src/cli/quorvan"
app="$build/src/ui/QuorvanManageTool"
machine=$(mktemp -d)
trap 'rm -rf "$machine"' EXIT

"$q" --sim "$machine/m" sim init >/dev/null
"$q" --sim "$machine/m" sim add-key --model 3257EN --size-mb 4096 --serial DEMO0001 \
    --mode 4 --cdrom 1080 --public 2000 --security 1000 --hidden 16 >/dev/null
"$q" --sim "$machine/m" sim add-key --model SM3252 --size-mb 1024 --serial DEMO0002 \
    --mode 0 --public 1000 --hidden 24 >/dev/null

mkdir -p "$outdir"
# The application refreshes its device list, selects the first key, opens the page and saves
# its window.
for scale in 1 2; do
    for tab in 0 1 2; do
        out="$outdir/page-$tab-${scale}00.png"
        QT_SCALE_FACTOR=$scale xvfb-run -a -s '-screen 0 2200x1600x24' \
            "$app" --sim "$machine/m" --screenshot "$out" --tab "$tab"
        echo "wrote $out"
    done
done
