#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows build's tests under Wine: every test program of the Windows build (ctest, each
# program under Wine), then the same workflow with the Linux and the Windows quorvan on copies of
# one simulated machine (scripts/same-bytes-windows.sh). Wine runs in a private prefix made
# afresh and removed at the end; its diagnostics are off.
# Usage: test-windows.sh WINDOWS_BUILD_DIR LINUX_QUORVAN
set -euo pipefail
build=$(realpath "$1")
linux=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINE WINEDEBUG=-all
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvan-wine.XXXXXX")
export WINEPREFIX=$scratch/prefix
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

started=$(date +%s)
# The prefix is made once, before test programs start side by side.
"$WINE" "$build/src/cli/quorvan.exe" --version >/dev/null 2>&1
"$wineserver" -w
echo "Wine prefix made in $(($(date +%s) - started)) s"

(cd "$build" && ctest --output-on-failure -j 2)
"$here/same-bytes-windows.sh" "$linux" "$build/src/cli/quorvan.exe" "$scratch/same-bytes"
echo "Windows tests took $(($(date +%s) - started)) s"
