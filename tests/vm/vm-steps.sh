#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The steps of the kernel-stack test, run twice: inside the virtual machine on the emulated key
# through the Linux backend ("vm"), and on the host under --sim ("host"). Each step's standard
# output and exit status go to one file in OUT_DIR; the two sides' files must be equal.
#
#   vm-steps.sh vm|host OUT_DIR
#
# host: QUORVAN (the program), SIM_DIR (created here) and TEST_DIR (test.iso, hidden.bin) come
# from the environment. vm: the programs are on PATH, the test files in /test.
# POSIX sh: it runs under busybox in the virtual machine.
side=$1
out=$2
mkdir -p "$out"
n=0

if [ "$side" = vm ]; then
    sim=/tmp/sim
    test_dir=/test
    quorvan_bin=quorvan
    vhci=/sys/devices/platform/vhci_hcd.0
else
    sim=$SIM_DIR
    test_dir=$TEST_DIR
    quorvan_bin=$QUORVAN
fi

# The simulated machine, built by the same commands on both sides: one key in mode 0 with a
# hidden area.
rm -rf "$sim"
"$quorvan_bin" --sim "$sim" sim init || exit 1
"$quorvan_bin" --sim "$sim" sim add-key --model 3257EN --size-mb 256 --serial VMKEY0001 \
    --mode 0 --hidden 8 || exit 1

q() {
    if [ "$side" = vm ]; then
        "$quorvan_bin" "$@"
    else
        "$quorvan_bin" --sim "$sim" "$@"
    fi
}

# step NAME COMMAND...: the command's standard output and exit status into OUT_DIR/NN-NAME.
step() {
    name=$1
    shift
    n=$((n + 1))
    file=$out/$(printf '%02d' "$n")-$name
    echo "--- $name: $*"
    "$@" >"$file"
    echo "exit $?" >>"$file"
}

# What `list` prints before the device nodes that only real keys show.
list_entries() {
    q list >"$out/.list"
    rc=$?
    cut -f1 "$out/.list"
    return $rc
}

units() {
    ls /sys/class/scsi_generic 2>/dev/null | grep -c '^sg'
}

# Waits up to 60 s until the kernel shows $1 SCSI units with sg nodes and their block devices.
wait_units() {
    i=0
    while [ $i -lt 120 ]; do
        if [ "$(units)" -eq "$1" ] && [ "$(ls /sys/class/block | grep -c '^s[rd]')" -ge "$1" ]; then
            # A moment for the disk driver to read the partition table.
            sleep 1
            return 0
        fi
        sleep 0.5
        i=$((i + 1))
    done
    echo "timed out waiting for $1 units; have $(units)"
    ls -l /sys/class/scsi_generic /sys/class/block
    return 1
}

attach() {
    usbip-key --sim "$sim" --key 0 --port 0 >>/tmp/usbip-key.log 2>&1 &
    emulator=$!
    wait_units "$1"
}

# A re-plug: the port is detached (the kernel removes the units) and the key attached again.
replug() {
    if [ "$side" = vm ]; then
        echo 0 >"$vhci/detach"
        wait "$emulator"
        i=0
        while [ "$(units)" -ne 0 ] && [ $i -lt 60 ]; do
            sleep 0.5
            i=$((i + 1))
        done
        attach "$1"
    else
        "$quorvan_bin" --sim "$sim" sim replug >/dev/null
    fi
}

# The kernel's device node (sdb, sr0) of the unit behind letter $1, as quorvan lists it.
node_of() {
    q list | sed -n "s/.*$1: \/dev\/\([a-z0-9]*\).*/\1/p"
}

# The size in sectors and the first sector's digest of the disk unit behind letter $1: on the
# virtual machine as the kernel's block device shows it, on the host as the simulated key's unit.
unit_view() {
    if [ "$side" = vm ]; then
        node=$(node_of "$1")
        [ -n "$node" ] || return 1
        cat "/sys/class/block/$node/size"
        dd if="/dev/$node" bs=512 count=1 2>/dev/null | sha256sum | cut -d' ' -f1
    else
        "$quorvan_bin" --sim "$sim" sim show --json |
            awk -v letter="\"$1\"" '$1 == "\"blocks\":" { blocks = $2 + 0 }
                $1 == "\"letter\":" && $2 ~ letter { print blocks }'
        "$quorvan_bin" --sim "$sim" sim export "$1" -o "$work/unit.bin" >/dev/null || return 1
        head -c 512 "$work/unit.bin" | sha256sum | cut -d' ' -f1
    fi
}

# A key in use is never changed (virtual machine only: the host has no kernel to mount with).
# check_refused LABEL INPUT COMMAND...: the command, with INPUT as standard input, must fail with
# status 7 (the key is busy) and name the mount point; otherwise a line says what happened and the
# verdict fails.
check_refused() {
    label=$1
    input=$2
    shift 2
    "$@" <"$input" >"$work/refused.out" 2>&1
    rc=$?
    if [ $rc -ne 7 ] || ! grep -q "mounted at /mnt/key" "$work/refused.out"; then
        echo "$label: exit $rc: $(cat "$work/refused.out")"
        verdict=failed
    fi
}

# key_state: what a refused command must leave as it was: the status and the first hidden
# sectors of the key behind E.
key_state() {
    q status E --json
    q hidden read E --start 0 --count 8 -o "$work/state-hidden.bin" >/dev/null
    sha256sum <"$work/state-hidden.bin"
}

# mount_e [OPTIONS]: mounts the first partition of the disk unit behind E at /mnt/key, read-only
# unless OPTIONS say otherwise.
mount_e() {
    node=$(node_of E)
    mkdir -p /mnt/key
    mount -t vfat -o "${1:-ro}" "/dev/${node}1" /mnt/key || {
        echo "cannot mount /dev/${node}1"
        verdict=failed
    }
}

# What the tool made, through the kernel's own drivers (virtual machine only). Each check prints
# what went wrong and sets the verdict to failed.

# check_fat_volume: the FAT volume on the disk unit behind E takes a file written through the
# kernel's vfat driver and gives it back after a fresh mount; then fsck.fat finds nothing to
# mend in the volume as the key holds it (the unit's bytes exported from the simulated machine
# the emulator serves, the volume found through the partition table).
check_fat_volume() {
    mount_e rw
    cp test.iso /mnt/key/copy.iso || { echo "cannot write a file to the volume"; verdict=failed; }
    umount /mnt/key || { echo "cannot unmount the volume"; verdict=failed; }
    mount_e ro
    cmp test.iso /mnt/key/copy.iso || { echo "the file read back differs"; verdict=failed; }
    umount /mnt/key
    "$quorvan_bin" --sim "$sim" sim export E -o "$work/unit.img" >/dev/null ||
        { echo "cannot export unit E"; verdict=failed; }
    # The first partition's start sector: bytes 454 to 457 of the master boot record.
    start=$(od -An -tu4 -j454 -N4 "$work/unit.img" | tr -d ' ')
    losetup -r -o $((start * 512)) /dev/loop0 "$work/unit.img" &&
        fsck.fat -n /dev/loop0 >"$work/fsck.out" 2>&1 ||
        { echo "fsck.fat -n failed:"; cat "$work/fsck.out"; verdict=failed; }
    losetup -d /dev/loop0
    rm -f "$work/unit.img"
}

# check_cdrom_image: the CD-ROM unit behind D, mounted with the kernel's iso9660 driver, holds
# the test image's file with the same bytes.
check_cdrom_image() {
    node=$(node_of D)
    mkdir -p /mnt/cd
    if mount -t iso9660 -o ro "/dev/$node" /mnt/cd; then
        cmp iso-readme.txt /mnt/cd/readme.txt || { echo "the image's file differs"; verdict=failed; }
        umount /mnt/cd
    else
        echo "cannot mount /dev/$node"
        verdict=failed
    fi
}

cd "$test_dir" || exit 1
work=$out/.work
mkdir -p "$work"
if [ "$side" = vm ]; then
    attach 1 || exit 1
fi

step list list_entries
step status-D q status D --json
step info-D q info D --json
# Mode 2: a CD-ROM area of 16 MB and the public area; the hidden area stays at 8 MB.
step partition q partition D --mode 2 --cdrom 16 --hidden 8 --yes --json
replug 2 || exit 1
if [ "$side" = vm ]; then
    { verdict=ok; check_fat_volume; echo "$verdict"; } >"$out/vmonly-public-volume" 2>&1
fi
step list-after-replug list_entries
step status-D-after q status D --json
step status-E-after q status E --json
step info-E q info E --json
step iso q iso D test.iso --yes
if [ "$side" = vm ]; then
    { verdict=ok; check_cdrom_image; echo "$verdict"; } >"$out/vmonly-cdrom-image" 2>&1
fi
step hidden-write q hidden write E --start 0 -i hidden.bin --yes
step hidden-read q hidden read E --start 0 --count 8 -o hidden-back.bin
step hidden-data sha256sum hidden-back.bin
step status-final q status E --json

# Mode 4 with a security area, repartitioned through the public unit's letter of a key whose
# first unit is its CD-ROM unit; the first password comes from standard input.
printf 'first secret\nfirst secret\n' >"$work/new-password"
echo 'first secret' >"$work/password"
echo 'not the secret' >"$work/wrong-password"
step partition-security q partition E --mode 4 --cdrom 16 --security 32 --hidden 8 --yes --json \
    --password-stdin <"$work/new-password"
replug 2 || exit 1
step list-security list_entries
step status-security q status E --json
if [ "$side" = vm ]; then
    printf 'first secret\nsecond secret\nsecond secret\n' >"$work/passwd-change"
    {
        verdict=ok
        mount_e
        before=$(key_state)
        check_refused login "$work/password" q login E --password-stdin
        check_refused partition /dev/null q partition E --mode 2 --cdrom 16 --hidden 8 --yes
        check_refused iso /dev/null q iso E test.iso
        check_refused hidden-write /dev/null q hidden write E --start 0 -i hidden.bin
        check_refused passwd "$work/passwd-change" q passwd E --password-stdin
        [ "$(key_state)" = "$before" ] || { echo "the key changed"; verdict=failed; }
        umount /mnt/key
        echo "$verdict"
    } >"$out/vmonly-refused-public" 2>&1
fi
step login-wrong q login E --password-stdin <"$work/wrong-password"
step status-wrong q status E --json
step login q login E --password-stdin <"$work/password"
step status-login q status E --json
if [ "$side" = vm ]; then
    {
        verdict=ok
        mount_e  # the security volume now
        before=$(key_state)
        check_refused logout /dev/null q logout E
        [ "$(key_state)" = "$before" ] || { echo "the key changed"; verdict=failed; }
        umount /mnt/key
        echo "$verdict"
    } >"$out/vmonly-refused-security" 2>&1
    { verdict=ok; check_fat_volume; echo "$verdict"; } >"$out/vmonly-security-volume" 2>&1
fi
# What the disk unit shows now: the security volume, as the kernel reads it after the re-read.
step security-volume unit_view E
step logout q logout E
step public-volume unit_view E
step status-logout q status E --json

# ---------------------------------------------------------------------------------------------
# An ordinary user without administrator rights. In the virtual machine the user quser (uid 1234)
# may open the key's USB device node and nothing else of the key (its sg and block nodes stay
# root's); on the host the simulated machine's user is a standard one. The keys are listed from
# what the system publishes, the hint, login and logout go through the key's USB hub, and what
# needs the rights is refused with exit status 6. The hint goes to the terminal only: in the
# virtual machine a serial port is the terminal, and the host checks what reached it.
printf 'first secret\nfirst secret\nfirst secret\n' >"$work/same-password"
step user-set-hint q passwd E --hint 'vm hint' --password-stdin <"$work/same-password"
if [ "$side" = vm ]; then
    for dev in /sys/bus/usb/devices/*; do
        if [ "$(cat "$dev/idVendor" 2>/dev/null)" = 090c ]; then
            chown 1234 "$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$dev/busnum")" \
                "$(cat "$dev/devnum")")"
        fi
    done
else
    "$quorvan_bin" --sim "$sim" sim set --user standard >/dev/null || exit 1
fi
uq() {
    if [ "$side" = vm ]; then
        # "--": the command's own options are not su's.
        su -p -s /bin/sh -c 'exec quorvan "$@"' -- quser quorvan "$@"
    else
        "$quorvan_bin" --sim "$sim" "$@"
    fi
}
user_list() {
    uq list >"$out/.list"
    rc=$?
    cut -f1 "$out/.list"
    return $rc
}
step user-list user_list
if [ "$side" = vm ]; then
    {
        setsid -c su -p -s /bin/sh -c 'exec quorvan hint E' -- quser </dev/ttyS2 \
            >"$work/hint.out" 2>&1
        rc=$?
        echo "exit $rc: $(cat "$work/hint.out")"
        [ $rc -eq 0 ] && [ ! -s "$work/hint.out" ] && echo ok
    } >"$out/vmonly-user-hint" 2>&1
fi
step user-login-wrong uq login E --password-stdin <"$work/wrong-password"
step user-login uq login E --password-stdin <"$work/password"
step user-logout uq logout E
step user-partition uq partition E --mode 2 --cdrom 16 --hidden 8 --yes
step user-iso uq iso D test.iso --yes
if [ "$side" = host ]; then
    "$quorvan_bin" --sim "$sim" sim set --user admin >/dev/null || exit 1
fi
step user-status-after q status E --json
# ---------------------------------------------------------------------------------------------

# A second key with the same serial number on another port: the list shows two keys, and a
# write to the first leaves the second's hidden sectors as they were.
"$quorvan_bin" --sim "$sim" sim add-key --model 3257EN --size-mb 256 --serial VMKEY0001 \
    --mode 0 --hidden 8 >/dev/null || exit 1
if [ "$side" = vm ]; then
    usbip-key --sim "$sim" --key 1 --port 1 >>/tmp/usbip-key.log 2>&1 &
    wait_units 3 || exit 1
fi
step list-two-keys list_entries
step second-before q hidden read F --start 0 --count 8 -o "$work/second-before.bin"
head -c 4096 /dev/zero | tr '\000' 'P' >"$work/first-payload.bin"
step write-first q hidden write E --start 0 -i "$work/first-payload.bin" --yes
step second-after q hidden read F --start 0 --count 8 -o "$work/second-after.bin"
step second-unchanged cmp "$work/second-before.bin" "$work/second-after.bin"

# ---------------------------------------------------------------------------------------------
# Provisioning: three more keys, each on a port of its own, brought to one recipe in parallel
# (repartition with the first password and hint, the image with its read-back, the hidden
# payload with its read-back), then each checked on its own: its status, its CD-ROM unit as the
# system reads it against the image's SHA-256, its hidden sectors against the payload, and a login
# with the recipe's password. Small keys keep the formatting short under software emulation. The
# keys start in the recipe's layout, so their units stay the same and no re-plug is needed on the
# virtual machine. Keys are found by serial number: the letters a repartition hands out may come
# back in another order on the simulated machine.
for k in 2 3 4; do
    "$quorvan_bin" --sim "$sim" sim add-key --model 3257EN --size-mb 64 --serial "VMPROV000$k" \
        --mode 4 --cdrom 1 --security 8 --hidden 1 >/dev/null || exit 1
done
if [ "$side" = vm ]; then
    for k in 2 3 4; do
        usbip-key --sim "$sim" --key $k --port $k >>/tmp/usbip-key.log 2>&1 &
    done
    wait_units 9 || exit 1
fi
cat >"$work/recipe.toml" <<RECIPE
[layout]
mode = 4
cdrom = "1M"
public = "rest"
security = "8M"
hidden = "1M"
[iso]
image = "$test_dir/test.iso"
[security]
hint = "vm hint"
[hidden]
payload = "$test_dir/hidden.bin"
start = 0
RECIPE
printf 'prov secret\nprov secret\n' >"$work/prov-new-password"
echo 'prov secret' >"$work/prov-password"

# key_field SERIAL FIELD: the id, or the letters one a line, of the key with that serial number.
key_field() {
    q list --json | awk -F'"' -v serial="$1" -v field="$2" '
        $2 == "id" { id = $4 }
        $2 == "serial" { match_key = ($4 == serial); if (match_key && field == "id") print id }
        $2 == "letter" && match_key && field == "letter" { print $4 }'
}
ids=$(for k in 2 3 4; do key_field "VMPROV000$k" id; done | tr '\n' ',' | sed 's/,$//')
# The run's table names ids and times, which differ between the two sides: the step keeps each
# key's serial number and result from the report, and the exit status.
provision_results() {
    q provision "$work/recipe.toml" --keys "$ids" --jobs 3 --yes --password-stdin \
        --report "$work/report.json" <"$work/prov-new-password" >"$work/provision.out"
    rc=$?
    grep -oE '"(serial|result)": ?"[^"]*"' "$work/report.json"
    return $rc
}
step provision provision_results

image_bytes=$(wc -c <"$test_dir/test.iso")
image_sha=$(sha256sum <"$test_dir/test.iso" | cut -d' ' -f1)
payload_sha=$(sha256sum <"$test_dir/hidden.bin" | cut -d' ' -f1)
# cdrom_matches LETTER: the CD-ROM unit's first bytes, as long as the image, are the image.
cdrom_matches() {
    if [ "$side" = vm ]; then
        node=$(node_of "$1")
        [ -n "$node" ] || { echo "no device node for $1"; return 1; }
        echo 3 >/proc/sys/vm/drop_caches
        have=$(head -c "$image_bytes" "/dev/$node" | sha256sum | cut -d' ' -f1)
    else
        "$quorvan_bin" --sim "$sim" sim export "$1" -o "$work/cd.bin" >/dev/null || return 1
        have=$(head -c "$image_bytes" "$work/cd.bin" | sha256sum | cut -d' ' -f1)
    fi
    [ "$have" = "$image_sha" ] && echo "the CD-ROM unit holds the image" && return 0
    echo "the CD-ROM unit differs from the image"
    return 1
}
# hidden_matches LETTER: the hidden sectors the payload went to hold the payload.
hidden_matches() {
    q hidden read "$1" --start 0 --count 8 -o "$work/prov-hidden.bin" >/dev/null || return 1
    [ "$(sha256sum <"$work/prov-hidden.bin" | cut -d' ' -f1)" = "$payload_sha" ] &&
        echo "the hidden sectors hold the payload" && return 0
    echo "the hidden sectors differ from the payload"
    return 1
}
# prov_status LETTER: the key's status without the letter it was asked by.
prov_status() {
    q status "$1" --json >"$work/prov-status"
    rc=$?
    grep -v '"letter":' "$work/prov-status"
    return $rc
}
for k in 2 3 4; do
    letters=$(key_field "VMPROV000$k" letter)
    cd_letter=$(echo "$letters" | sed -n 1p)
    disk_letter=$(echo "$letters" | sed -n 2p)
    step "prov$k-status" prov_status "$disk_letter"
    step "prov$k-cdrom" cdrom_matches "$cd_letter"
    step "prov$k-hidden" hidden_matches "$disk_letter"
    step "prov$k-login" q login "$disk_letter" --password-stdin <"$work/prov-password"
    step "prov$k-logout" q logout "$disk_letter"
done
exit 0
