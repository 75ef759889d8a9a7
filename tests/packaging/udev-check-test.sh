#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# quorvan-udev-check against sysfs trees of SCSI units: which units it accepts, in both forms.
#   udev-check-test.sh PATH_OF_quorvan-udev-check
check=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0

# unit NAME VENDOR(8) MODEL(16) BYTE1: an sg class directory whose device/ holds the attributes
# the kernel shows (vendor and model as "%.8s\n" / "%.16s\n", inquiry as the raw answer).
unit() {
    dir=$root/$1/device
    mkdir -p "$dir"
    printf '%s\n' "$2" >"$dir/vendor"
    printf '%s\n' "$3" >"$dir/model"
    # Bytes 0 to 7 of the answer, then vendor and model as the kernel keeps them.
    printf "\\000\\$(printf '%03o' "$4")\\006\\002\\037\\000\\000\\000%s%s" "$2" "$3" >"$dir/inquiry"
}

# expect STATUS ARGS...: the helper's exit status must be STATUS.
expect() {
    want=$1
    shift
    "$check" "$@"
    got=$?
    if [ "$got" -ne "$want" ]; then
        echo "FAIL: quorvan-udev-check $* gave $got, want $want"
        failures=$((failures + 1))
    fi
}

unit smi 'SMI     ' 'USB DISK        ' 128
unit smi-lower 'smi     ' 'USB DISK        ' 128
unit bar '        ' 'USB MEMORY BAR  ' 128
unit smi-fixed 'SMI     ' 'USB DISK        ' 0
unit other 'Kingston' 'DataTraveler 3.0' 128
unit blank-other '        ' 'USB FLASH DRIVE ' 128
unit smil 'SMIL    ' 'USB DISK        ' 128

expect 0 "$root/smi"
expect 0 "$root/smi-lower"
expect 0 "$root/bar"
expect 1 "$root/smi-fixed"      # a fixed medium is never offered
expect 1 "$root/other"
expect 1 "$root/blank-other"
expect 0 "$root/smil"           # the first three characters decide, as in the tool
expect 1 "$root/missing"
expect 0 --removable "$root/other"
expect 1 --removable "$root/smi-fixed"

# USB devices: a key whose second unit passes, and a stick whose unit does not. The SCSI devices
# sit below the USB device as the kernel places them; the sg class directory links to one.
usb_unit() {
    scsi=$root/usb/$1/$1:1.0/host$2/target$2:0:0/$2:0:0:$3
    mkdir -p "$scsi"
    unit tmp "$4" "$5" "$6"
    mv "$root/tmp/device/"* "$scsi/"
    rm -rf "$root/tmp"
    : >"$root/usb/$1/idVendor"
    : >"$root/usb/$1/uevent"
    mkdir -p "$root/class/sg$2$3"
    ln -s "$scsi" "$root/class/sg$2$3/device"
}
usb_unit 1-2 6 0 'Generic ' 'CD-ROM          ' 128
usb_unit 1-2 6 1 'SMI     ' 'USB DISK        ' 128
usb_unit 1-3 7 0 'Kingston' 'DataTraveler 3.0' 128
expect 0 --usb-device "$root/usb/1-2"
expect 1 --usb-device "$root/usb/1-3"
expect 1 --usb-device "$root/usb/1-9"
expect 0 --announce "$root/class/sg61"
if [ "$(cat "$root/usb/1-2/uevent")" != change ]; then
    echo "FAIL: --announce did not send a change event for the USB device"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "all udev helper cases passed"
[ "$failures" -eq 0 ]
