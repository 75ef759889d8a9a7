#!/usr/bin/env bash
# Takes a screenshot of the desktop application on a demo machine in a real (Xvfb) window.
#   scripts/screenshot.sh BUILD_DIR OUTPUT.png
set -euo pipefail
build=${1:-build/default}
out=${2:-docs/main-window.png}
q="$build/src/cli/quorvan"
app="$build/src/ui/QuorvanManageTool"
machine=$(mktemp -d)
trap 'rm -rf "$machine"' EXIT

"$q" --sim "$machine/m" sim init >/dev/null
"$q" --sim "$machine/m" sim add-key --model 3257EN --size-mb 4096 --serial DEMO0001 \
    --mode 4 --cdrom 1080 --public 2000 --security 1000 --hidden 16 >/dev/null
"$q" --sim "$machine/m" sim add-key --model SM3252 --size-mb 1024 --serial DEMO0002 \
    --mode 0 --public 1000 --hidden 24 >/dev/null

# The application refreshes its device list, selects the first key and saves its window.
xvfb-run -a -s '-screen 0 1024x700x24' "$app" --sim "$machine/m" --screenshot "$out"
echo "wrote $out"
