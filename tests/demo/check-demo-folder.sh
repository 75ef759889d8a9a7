#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/demo.sh never removes a folder it did not make: a folder of the user's, a link to one
# and a plain file are refused and left as they were; a folder the demo made is made afresh.
#   check-demo-folder.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail
build=$1
scratch=$2
demo="$(cd "$(dirname "$0")/../.." && pwd)/scripts/demo.sh"
unset DISPLAY WAYLAND_DISPLAY  # no desktop application: the script ends after the CLI part

rm -rf "$scratch"
mkdir -p "$scratch"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

refused() {
    local target=$1
    if "$demo" "$build" "$target" >"$scratch/out" 2>&1; then
        fail "the demo ran on $target"
    fi
    grep -q "was not made by the demo" "$scratch/out" || fail "no reason given for $target"
}

# A user's folder (as DEMO_DIR=$HOME would be), with a file in it.
mkdir "$scratch/home"
echo keep >"$scratch/home/notes"
refused "$scratch/home"
[ "$(cat "$scratch/home/notes")" = keep ] || fail "the user's file was touched"
[ "$(ls -A "$scratch/home")" = notes ] || fail "the demo wrote into the user's folder"

# A link to that folder, and a plain file.
ln -s "$scratch/home" "$scratch/link"
refused "$scratch/link"
[ -L "$scratch/link" ] && [ -f "$scratch/home/notes" ] || fail "the link or its folder was touched"
echo keep >"$scratch/file"
refused "$scratch/file"
[ "$(cat "$scratch/file")" = keep ] || fail "the plain file was touched"

# A new folder: the demo makes it; a second run makes it afresh.
"$demo" "$build" "$scratch/demo" >"$scratch/out" 2>&1 || fail "the demo failed: $(cat "$scratch/out")"
[ -f "$scratch/demo/machine.json" ] || fail "no demo machine was made"
echo old >"$scratch/demo/left-over"
"$demo" "$build" "$scratch/demo" >"$scratch/out" 2>&1 || fail "the second run failed"
[ ! -e "$scratch/demo/left-over" ] || fail "the second run did not start afresh"
[ -f "$scratch/demo/machine.json" ] || fail "the second run made no machine"

if [ "$failures" -gt 0 ]; then
    exit 1
fi
echo "the demo keeps to its own folder"
