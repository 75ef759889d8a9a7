#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds a demo machine with two simulated keys, shows what quorvan sees of them and, where a
# display is available, starts the desktop application on it.
#   scripts/demo.sh BUILD_DIR DEMO_DIR
set -euo pipefail
build=${1:-build/default}
dir=${2:-demo-machine}
q="$build/src/cli/quorvan"
app="$build/src/ui/QuorvanManageTool"

run() {
    echo "\$ quorvan $*"
    "$q" "$@"
    echo
}

# The password of the demo key's security area (the demo's own, printed below).
password=demo1234

# The demo's folder carries this marker. An existing folder is removed (to start afresh) only
# when it has the marker, that is when an earlier demo made it; any other is left alone.
marker=.quorvan-demo-machine
if [ -e "$dir" ] || [ -L "$dir" ]; then
    if [ -d "$dir" ] && [ ! -L "$dir" ] && [ -f "$dir/$marker" ]; then
        rm -rf -- "$dir"
    else
        echo "demo: $dir exists and was not made by the demo, so it is left as it is." >&2
        echo "demo: choose another folder (make demo DEMO_DIR=...) or remove it yourself." >&2
        exit 1
    fi
fi
# sim init makes the folder (it takes no folder with files in it); the marker follows.
run --sim "$dir" sim init
: >"$dir/$marker"
# A second-generation key in mode 4: CD-ROM area and a volume for the public or security area,
# with a password and hint set as its owner would have set them.
echo "\$ echo $password | quorvan --sim $dir sim add-key ... --password-stdin --hint demo"
echo "$password" | "$q" --sim "$dir" sim add-key --model 3257EN --size-mb 4096 --serial DEMO0001 \
    --mode 4 --cdrom 1080 --public 2000 --security 1000 --hidden 16 \
    --password-stdin --hint demo
echo
# A first-generation key in mode 0 with a hidden area.
run --sim "$dir" sim add-key --model SM3252 --size-mb 1024 --serial DEMO0002 \
    --mode 0 --public 1000 --hidden 24
run --sim "$dir" list
for entry in $("$q" --sim "$dir" list); do
    letter=${entry%%;*}
    run --sim "$dir" status "$letter"
    run --sim "$dir" info "$letter"
done

# The mode-4 key's second letter is the volume that shows the public or the security area.
first=$("$q" --sim "$dir" list | head -n 1)
secure=${first##*;}
echo "The security area of key DEMO0001 opens with the password \"$password\":"
echo "  echo $password | $q --sim $dir login $secure --password-stdin"
echo "  $q --sim $dir logout $secure"
echo

if [ -x "$app" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "Starting the desktop application on the demo machine."
    exec "$app" --sim "$dir"
fi
echo "No display is available, so the desktop application was not started."
echo "On a desktop, run: $app --sim $dir"
echo "The demo machine is in $dir; try: $q --sim $dir status E"
