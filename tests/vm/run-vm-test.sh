#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Linux backend on a real kernel. Boots Debian's kernel under QEMU (software emulation) with a
# small initramfs; inside, usbip-key attaches a simulated key to the kernel's USB/IP virtual host
# controller, the kernel's usb-storage, sd, sr and sg drivers bind to it, and quorvan without
# --sim lists it, reads its status and information, repartitions it (then the key is detached
# and attached again, as a re-plug), loads an ISO image, writes and reads hidden sectors, then
# repartitions it with a security area and a first password, logs in (a wrong password, then the
# right one) and out, and reads what the kernel shows of the disk unit after each. With a volume of
# the key mounted (the public one, then the security one after the login), every command that
# would change the key must be refused with the mount point named and leave the key as it was.
# What the tool made is mounted with the kernel's own file-system drivers: the public volume after
# the repartition and the security volume after the login (vfat: a file written, read back after
# a fresh mount, then fsck.fat -n on the volume as the key holds it), and the CD-ROM unit after
# the image load (iso9660: a file's bytes equal the image's). An ordinary user who may open only
# the key's USB device node lists the keys, reads the hint, logs in (wrongly, then rightly) and
# out, and is refused a repartition and an image load for want of rights. Then three more keys are
# provisioned from one recipe in parallel and each is checked. The same steps run on the host
# under --sim on a machine built by the same commands; every step's output and exit status must be
# equal.
#
#   run-vm-test.sh --quorvan PATH --usbip-key PATH --work DIR [--keep]
#
# Prints PASS/FAIL lines and exits 0 or 1; exits 77 with "skipped: reason" where the machine
# cannot run the test (no qemu or busybox-static, no kernel package, the VM does not boot).
# The kernel package is downloaded once into DIR/kernel and reused.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
quorvan=""
usbip_key=""
work=""
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --quorvan) quorvan=$2; shift 2 ;;
        --usbip-key) usbip_key=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        *) echo "usage: $0 --quorvan PATH --usbip-key PATH --work DIR [--keep]" >&2; exit 2 ;;
    esac
done
[ -n "$quorvan" ] && [ -n "$usbip_key" ] && [ -n "$work" ] || {
    echo "usage: $0 --quorvan PATH --usbip-key PATH --work DIR [--keep]" >&2
    exit 2
}

skip() {
    echo "skipped: $*"
    exit 77
}

# Seconds the virtual machine may run: a boot under software emulation takes 10 to 30 s, the
# steps (with the file-system checks and the provisioning of three keys) a few minutes more; the
# rest is slack for a loaded build machine, where a whole run has taken 430 s.
vm_timeout=${QUORVAN_VM_TIMEOUT:-540}

for tool in qemu-system-x86_64 cpio dpkg-deb gzip xorriso; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
fsck_fat=$(PATH=$PATH:/usr/sbin:/sbin command -v fsck.fat) || skip "fsck.fat is not installed"
busybox=""
for candidate in /bin/busybox /usr/bin/busybox; do
    if [ -x "$candidate" ] && ! ldd "$candidate" >/dev/null 2>&1; then
        busybox=$candidate  # statically linked: ldd has nothing to say about it
        break
    fi
done
[ -n "$busybox" ] || skip "no statically linked busybox (Debian package busybox-static)"
[ -x "$quorvan" ] || { echo "FAIL: $quorvan is not built"; exit 1; }
[ -x "$usbip_key" ] || { echo "FAIL: $usbip_key is not built"; exit 1; }
quorvan=$(realpath "$quorvan")
usbip_key=$(realpath "$usbip_key")

mkdir -p "$work"
work=$(realpath "$work")

# ---------------------------------------------------------------------------------------------
# The kernel: an installed Debian linux-image if there is one, else the newest installable 6.1
# one (the kernel the backend was checked against), else the newest installable of any version.

kernel_dir=$work/kernel
mkdir -p "$kernel_dir"
deb=$(ls "$kernel_dir"/linux-image-*-amd64_*.deb 2>/dev/null | sort -V | tail -1)
if [ -z "$deb" ]; then
    pkg=$(dpkg-query -W -f='${Package} ${Status}\n' 'linux-image-*-amd64' 2>/dev/null |
        awk '$NF == "installed" {print $1}' | grep -Ev -- '-(cloud|rt)-amd64$' |
        grep -E -- '-[0-9]+-amd64$|\+deb[0-9]+-amd64$' | sort -V | tail -1)
    if [ -z "$pkg" ]; then
        pkg=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' 2>/dev/null |
            awk '{print $1}' | sort -V | tail -1)
    fi
    if [ -z "$pkg" ]; then
        pkg=$(apt-cache search --names-only '^linux-image-[0-9].*-amd64$' 2>/dev/null |
            awk '{print $1}' | grep -Ev -- '-(cloud|rt)-amd64$' |
            grep -E -- '-[0-9]+-amd64$|\+deb[0-9]+-amd64$' | sort -V | tail -1)
    fi
    [ -n "$pkg" ] || skip "no Debian linux-image package is installed or installable"
    echo "downloading $pkg into $kernel_dir"
    (cd "$kernel_dir" && timeout 180 apt-get download -q "$pkg" >/dev/null 2>&1) ||
        skip "apt-get download $pkg failed (no network or no package source)"
    deb=$(ls "$kernel_dir"/linux-image-*-amd64_*.deb 2>/dev/null | sort -V | tail -1)
    [ -n "$deb" ] || skip "apt-get download $pkg left no package"
fi
kroot=$kernel_dir/root
stamp=$kroot/.unpacked-$(basename "$deb")
if [ ! -e "$stamp" ]; then
    rm -rf "$kroot"
    mkdir -p "$kroot"
    dpkg-deb -x "$deb" "$kroot" || skip "cannot unpack $deb"
    touch "$stamp"
fi
vmlinuz=$(ls "$kroot"/boot/vmlinuz-* 2>/dev/null | head -1)
[ -n "$vmlinuz" ] || skip "$deb holds no kernel image"
kver=${vmlinuz##*/vmlinuz-}
moddir=$kroot/lib/modules/$kver
[ -d "$moddir" ] || skip "$deb holds no modules for $kver"

# ---------------------------------------------------------------------------------------------
# The initramfs.

rm -rf "$work/run"
mkdir -p "$work/run"
run=$work/run
initrd_root=$run/initramfs
mkdir -p "$initrd_root"/{bin,dev,proc,sys,tmp,etc,modules,test}
cp "$busybox" "$initrd_root/bin/busybox"

# Modules in load order: each after the modules it depends on ("depends=" in its .modinfo).
declare -A module_path=()
while IFS= read -r -d '' ko; do
    name=$(basename "$ko")
    name=${name%%.ko*}
    module_path[${name//-/_}]=$ko
done < <(find "$moddir/kernel" -name '*.ko*' -print0)
declare -A module_seen=()
module_order=()
add_module() {
    local name=${1//-/_}
    [ -n "${module_seen[$name]:-}" ] && return 0
    module_seen[$name]=1
    local ko=${module_path[$name]:-}
    if [ -z "$ko" ]; then
        # Built into the kernel: nothing to load.
        grep -q "/${1}.ko\$\|/${name}.ko\$" "$moddir/modules.builtin" 2>/dev/null && return 0
        echo "FAIL: module $1 is neither in $moddir nor built in"
        exit 1
    fi
    local plain=$run/mod-$name.ko
    case "$ko" in
        *.ko.xz) xz -dc "$ko" >"$plain" ;;
        *.ko.zst) zstd -dcq "$ko" >"$plain" ;;
        *.ko.gz) gzip -dc "$ko" >"$plain" ;;
        *) cp "$ko" "$plain" ;;
    esac
    local deps
    deps=$(tr '\0' '\n' <"$plain" | grep -a '^depends=' | head -1 | cut -d= -f2 | tr ',' ' ')
    local d
    for d in $deps; do
        add_module "$d"
    done
    mv "$plain" "$initrd_root/modules/$name.ko"
    module_order+=("$name")
}
for m in usbcore usb-common scsi_mod sd_mod cdrom sr_mod sg usb-storage uas fat vfat nls_ascii \
    nls_cp437 isofs loop usbip-core vhci-hcd; do
    add_module "$m"
done
printf '%s\n' "${module_order[@]}" >"$initrd_root/modules/order"

# The two programs and their shared libraries, at the paths the dynamic loader expects.
copy_with_libs() {
    cp "$1" "$initrd_root/bin/"
    ldd "$1" | awk '/=> \// {print $3} /^\t\/[^ ]+ \(/ {print $1}' | while read -r lib; do
        mkdir -p "$initrd_root$(dirname "$lib")"
        cp -L "$lib" "$initrd_root$lib"
    done
}
copy_with_libs "$quorvan"
copy_with_libs "$usbip_key"
copy_with_libs "$fsck_fat"
# The C library loads its code-page converters at run time, so ldd does not name them: the
# security commands need the one for code page 936 (GBK), at the path the host's library uses.
gbk=$(ls /usr/lib/*/gconv/GBK.so /usr/lib/gconv/GBK.so 2>/dev/null | head -1)
[ -n "$gbk" ] || { echo "FAIL: the C library's GBK converter (GBK.so) is not installed"; exit 1; }
gconv=$(dirname "$gbk")
mkdir -p "$initrd_root$gconv"
cp "$gbk" "$gconv/gconv-modules" "$initrd_root$gconv/"
[ -d "$gconv/gconv-modules.d" ] && cp -r "$gconv/gconv-modules.d" "$initrd_root$gconv/"

# The test data: an ISO image and a pattern for the hidden area, the same files on both sides.
mkdir -p "$run/iso-content"
for i in $(seq 1 64); do echo "line $i of the test image for the CD-ROM area"; done \
    >"$run/iso-content/readme.txt"
xorriso -as mkisofs -quiet -V QVMTEST -o "$initrd_root/test/test.iso" "$run/iso-content" \
    >/dev/null 2>&1 || { echo "FAIL: xorriso could not make the test image"; exit 1; }
cp "$run/iso-content/readme.txt" "$initrd_root/test/iso-readme.txt"
for i in $(seq 0 199); do printf 'hidden sector pattern %05d\n' "$i"; done | head -c 4096 \
    >"$initrd_root/test/hidden.bin"  # 8 sectors
cp "$here/vm-steps.sh" "$initrd_root/test/steps.sh"
# An ordinary user for the steps without administrator rights.
printf 'root:x:0:0:root:/:/bin/sh\nquser:x:1234:1234:ordinary user:/tmp:/bin/sh\n' \
    >"$initrd_root/etc/passwd"
printf 'root:x:0:\nquser:x:1234:\n' >"$initrd_root/etc/group"
printf 'passwd: files\ngroup: files\n' >"$initrd_root/etc/nsswitch.conf"

cat >"$initrd_root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
echo "quorvan-vm: booted"
for m in $(cat /modules/order); do
    insmod /modules/$m.ko 2>/dev/null || echo "quorvan-vm: insmod $m failed"
done
stty -F /dev/ttyS1 raw -echo 2>/dev/null
stty -F /dev/ttyS2 raw -echo 2>/dev/null
# The steps' log goes to the console too: a run that times out shows how far it came.
sh /test/steps.sh vm /tmp/results 2>&1 | tee /tmp/steps.log
echo "quorvan-vm: steps finished"
{
    for f in /tmp/results/*; do
        echo "=== $(basename "$f")"
        cat "$f"
    done
    echo "=== steps.log"
    cat /tmp/steps.log
    echo "=== dmesg"
    dmesg | tail -n 80
    echo "=== end"
} >/dev/ttyS1
sync
poweroff -f
EOF
chmod +x "$initrd_root/init"
(cd "$initrd_root" && find . | cpio -o -H newc --quiet | gzip -1) >"$run/initrd.gz" ||
    { echo "FAIL: cannot build the initramfs"; exit 1; }

# ---------------------------------------------------------------------------------------------
# The host side: the same steps under --sim.

mkdir -p "$run/host-test"
cp "$initrd_root"/test/* "$run/host-test/"
QUORVAN="$quorvan" USBIP_KEY="$usbip_key" TEST_DIR="$run/host-test" SIM_DIR="$run/host-sim" \
    sh "$here/vm-steps.sh" host "$run/host-results" >"$run/host-steps.log" 2>&1
host_rc=$?

# ---------------------------------------------------------------------------------------------
# The virtual machine.

echo "booting $kver under qemu (software emulation, at most ${vm_timeout}s)"
start=$(date +%s)
timeout --kill-after=10 "$vm_timeout" qemu-system-x86_64 -accel tcg -cpu max -m 768 -smp 1 \
    -display none -monitor none -no-reboot -kernel "$vmlinuz" -initrd "$run/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    -serial file:"$run/console.txt" -serial file:"$run/vm-output.txt" \
    -serial file:"$run/vm-terminal.txt" \
    -nic none >"$run/qemu.txt" 2>&1
qemu_rc=$?
echo "virtual machine ended after $(($(date +%s) - start))s (status $qemu_rc)"

if ! grep -q "quorvan-vm: booted" "$run/console.txt" 2>/dev/null; then
    tail -n 20 "$run/qemu.txt" "$run/console.txt" 2>/dev/null
    skip "the virtual machine did not boot under software emulation (see $run/console.txt)"
fi
if ! grep -q "^=== end" "$run/vm-output.txt" 2>/dev/null; then
    tail -n 30 "$run/console.txt"
    echo "FAIL: the virtual machine did not finish its steps (timeout ${vm_timeout}s)"
    exit 1
fi

# Splits the VM's output into one file per step.
mkdir -p "$run/vm-results"
tr -d '\r' <"$run/vm-output.txt" | awk -v dir="$run/vm-results" '
    /^=== / { out = dir "/" substr($0, 5); next }
    out != "" { print > out }'

status=0
if [ $host_rc -ne 0 ]; then
    echo "FAIL: the steps on the simulated machine did not run (see $run/host-steps.log)"
    cat "$run/host-steps.log"
    status=1
fi
steps=$(ls "$run/host-results" 2>/dev/null)
[ -n "$steps" ] || { echo "FAIL: no results on the host side"; status=1; }
# A key's id names the device as each system knows it (the simulator's slot, the kernel's USB
# path), so it is left out of the comparison.
for dir in host-results vm-results; do
    for file in "$run/$dir"/*; do
        if [ -f "$file" ]; then sed -i '/^ *"id": /d' "$file"; fi
    done
done
for step in $steps; do
    if [ ! -e "$run/vm-results/$step" ]; then
        echo "FAIL: $step: no result from the virtual machine"
        status=1
    elif cmp -s "$run/host-results/$step" "$run/vm-results/$step"; then
        echo "PASS: $step: $(head -c 100 "$run/host-results/$step" | tr '\n' ' ')"
    else
        echo "FAIL: $step differs (host <, virtual machine >):"
        diff "$run/host-results/$step" "$run/vm-results/$step" | head -n 20
        status=1
    fi
done
# Checks only the virtual machine can make (a mounted key): each result ends with "ok".
for check in vmonly-public-volume vmonly-cdrom-image vmonly-refused-public \
    vmonly-refused-security vmonly-security-volume vmonly-user-hint; do
    if [ "$(tail -n 1 "$run/vm-results/$check" 2>/dev/null)" = ok ]; then
        echo "PASS: $check"
    else
        echo "FAIL: $check:"
        cat "$run/vm-results/$check" 2>/dev/null || echo "(no result)"
        status=1
    fi
done
# The hint that the ordinary user's `hint` wrote to its terminal (the third serial port).
if tr -d '\r' <"$run/vm-terminal.txt" 2>/dev/null | grep -qx 'vm hint'; then
    echo "PASS: the ordinary user's hint reached the terminal"
else
    echo "FAIL: the ordinary user's hint is not on the terminal:"
    cat "$run/vm-terminal.txt" 2>/dev/null || echo "(nothing)"
    status=1
fi
# Provisioning: the comparison says the two sides agree; each of its steps must also have
# succeeded (the run, and every key's status, CD-ROM unit, hidden sectors, login and logout).
for file in "$run"/vm-results/[0-9]*-prov*; do
    if [ "$(tail -n 1 "$file" 2>/dev/null)" != "exit 0" ]; then
        echo "FAIL: $(basename "$file") did not succeed on the virtual machine"
        status=1
    fi
done
if [ $status -ne 0 ]; then
    echo "--- steps log of the virtual machine"
    cat "$run/vm-results/steps.log" 2>/dev/null
    echo "--- kernel messages"
    cat "$run/vm-results/dmesg" 2>/dev/null
fi
[ $keep -eq 1 ] || [ $status -ne 0 ] || rm -rf "$run/initramfs"
exit $status
