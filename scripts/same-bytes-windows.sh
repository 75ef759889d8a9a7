#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The same workflow on copies of one simulated machine, once with the Linux build's quorvan and
# once with the Windows build's quorvan.exe under Wine: partition (mode 4 with a Chinese password
# and hint), replug, ISO load, hidden write and read, login; every unit of the key exported;
# logout; then a second key provisioned from a recipe and its units exported. The
# two machines' bytes, status, lists and hidden sectors must be the same, and the
# machine changed on Windows must open on Linux.
# Usage: same-bytes-windows.sh LINUX_QUORVAN WINDOWS_QUORVAN_EXE SCRATCH_DIR
# (WINE, WINEPREFIX and WINEDEBUG from the environment; scripts/test-windows.sh sets them).
set -euo pipefail
linux=$(realpath "$1")
windows=$(realpath "$2")
scratch=$3
wine=${WINE:-wine64}

rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"

# One machine, made on Linux; the Windows side opens the copy made on Linux.
"$linux" --sim made sim init >/dev/null
"$linux" --sim made sim add-key --model 3257EN --size-mb 96 >/dev/null
cp -a made linux
cp -a made windows

# The image: 3 MiB that carry an ISO 9660 signature, and a payload of hidden sectors whose
# length is no whole sector (the rest of the last sector is written as zeros).
python3 - <<'PY'
import random
rng = random.Random(936)
image = bytearray(rng.randbytes(3 * 1024 * 1024))
image[32768:32774] = b"\x01CD001"
open("image.iso", "wb").write(image)
open("payload.bin", "wb").write(rng.randbytes(5000))
PY
cat >recipe.toml <<'TOML'
[layout]
mode = 4
cdrom = "4M"
public = "rest"
security = "32M"
hidden = "1M"
[iso]
image = "image.iso"
[security]
hint = "配方"
[hidden]
payload = "payload.bin"
start = 2
TOML

# Runs the workflow with one program ("$@" starts it) on the machine in folder $1.
workflow() {
  local dir=$1
  shift
  local q=("$@")
  printf '密码\n' | "${q[@]}" --sim "$dir" partition D --mode 4 --cdrom 8 --public 24 \
    --security 16 --hint 提示 --yes --password-stdin
  "${q[@]}" --sim "$dir" sim replug
  "${q[@]}" --sim "$dir" iso D image.iso --yes
  "${q[@]}" --sim "$dir" hidden write D --start 3 -i payload.bin --yes
  "${q[@]}" --sim "$dir" hidden read D --start 0 --count 16 -o "$dir-hidden.bin"
  printf '密码\n' | "${q[@]}" --sim "$dir" login E --password-stdin
  "${q[@]}" --sim "$dir" status E --json >"$dir-status.json"
  "${q[@]}" --sim "$dir" list >"$dir-list.txt"
  for letter in D E; do
    "${q[@]}" --sim "$dir" sim export "$letter" -o "$dir-$letter.img"
  done
  "${q[@]}" --sim "$dir" logout E
  "${q[@]}" --sim "$dir" status E --json >"$dir-logged-out.json"
  # A second key, brought to the recipe by the provisioning workflow.
  "${q[@]}" --sim "$dir" sim add-key --model SM3255 --size-mb 128 --serial SAMEBYTES2 >/dev/null
  printf '口令\n' | "${q[@]}" --sim "$dir" provision recipe.toml --keys sim:1 --yes \
    --password-stdin >/dev/null
  "${q[@]}" --sim "$dir" sim replug
  "${q[@]}" --sim "$dir" list >"$dir-provisioned.txt"
  for letter in F G; do
    "${q[@]}" --sim "$dir" sim export "$letter" -o "$dir-$letter.img"
  done
}

echo "== the Linux build"
workflow linux "$linux"
echo "== the Windows build under Wine"
# Z: is the host's root under Wine; relative paths name the same files on both sides.
workflow windows "$wine" "$windows"

# And the machine the Windows build changed opens on Linux as the Linux one.
"$linux" --sim windows status E --json >windows-reopened-status.json
cp linux-status.json linux-reopened-status.json

status=0
for file in hidden.bin status.json reopened-status.json list.txt D.img E.img logged-out.json \
  provisioned.txt F.img G.img; do
  if cmp -s "linux-$file" "windows-$file"; then
    echo "same: $file ($(stat -c %s "linux-$file") bytes)"
  else
    echo "DIFFERENT: $file"
    status=1
  fi
done
# The security area was opened and holds a formatted volume: the export is not all zeros.
if ! tr -d '\0' <linux-E.img | head -c 1 | grep -q .; then
  echo "the security area's export is empty"
  status=1
fi
exit $status
