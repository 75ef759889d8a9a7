#!/bin/sh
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

[ "$failures" -eq 0 ] && echo "all udev helper cases passed"
[ "$failures" -eq 0 ]
