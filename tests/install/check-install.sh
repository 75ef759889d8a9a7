#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a scratch DESTDIR and checks every installed file: both programs print
# the version, the desktop entry and the metainfo pass their validators, the man pages format
# without warnings, the completions parse (and bash's completes commands and drive letters), and
# the udev rule is the one in the source tree, and both programs carry Debian's hardening. Then
# builds the two Debian packages and checks that each holds its files and names its run-time
# dependencies, and that lintian finds no error in either.
#   check-install.sh BUILD_DIR SCRATCH_DIR VERSION with-gui|without-gui hardened|not-hardened
# (without-gui: a build with QUORVAN_BUILD_UI=OFF, which installs and packages the command line
# only; not-hardened: a Debug or sanitized build, whose programs hardening-check would refuse).
set -euo pipefail
build=$1
scratch=$2
version=$3
gui=${4:-with-gui}
hardening=${5:-hardened}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

rm -rf "$scratch"
mkdir -p "$scratch"
root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# What each package holds: quorvan the command line, quorvan-gui the desktop application.
expected_cli=(
    usr/bin/quorvan
    usr/lib/udev/rules.d/70-quorvan.rules
    usr/lib/udev/quorvan-udev-check
    usr/share/man/man1/quorvan.1.gz
    usr/share/bash-completion/completions/quorvan
    usr/share/zsh/vendor-completions/_quorvan
    usr/share/locale/zh_CN/LC_MESSAGES/quorvan.mo
    usr/share/doc/quorvan/copyright
    usr/share/doc/quorvan/changelog.gz
)
expected_gui=(
    usr/bin/QuorvanManageTool
    usr/share/applications/org.quorvan.ManageTool.desktop
    usr/share/icons/hicolor/scalable/apps/org.quorvan.ManageTool.svg
    usr/share/metainfo/org.quorvan.ManageTool.metainfo.xml
    usr/share/man/man1/QuorvanManageTool.1.gz
    usr/share/doc/quorvan-gui/copyright
    usr/share/doc/quorvan-gui/changelog.gz
)
expected=("${expected_cli[@]}")
programs=(quorvan)
if [ "$gui" = with-gui ]; then
    expected+=("${expected_gui[@]}")
    programs+=(QuorvanManageTool)
fi
for file in "${expected[@]}"; do
    [ -f "$root/$file" ] || fail "not installed: /$file"
done
for program in "${programs[@]/#/bin/}" lib/udev/quorvan-udev-check; do
    [ -x "$root/usr/$program" ] || fail "not executable: /usr/$program"
done

# Both programs: the project's version.
out=$("$root/usr/bin/quorvan" --version) || fail "quorvan --version failed"
[ "$out" = "quorvan $version" ] || fail "quorvan --version printed '$out'"
# The desktop application answers --version on a terminal without a display.
if [ "$gui" = with-gui ]; then
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        "$root/usr/bin/QuorvanManageTool" --version 2>/dev/null) ||
        fail "QuorvanManageTool --version failed"
    [[ $out == *" $version" ]] || fail "QuorvanManageTool --version printed '$out'"
fi

# Debian's hardening: fortified libc calls, stack protector, PIE, read-only relocations bound at
# start, stack clash protection. Control-flow protection is built in (-fcf-protection) but cannot
# show: Debian 12's C start files carry no IBT/SHSTK property, so the linker drops the program's
# (hardening-check finds it missing in /usr/bin/ls too); hence --nocfprotection.
if [ "$hardening" = hardened ] && command -v hardening-check >/dev/null; then
    for program in "${programs[@]}"; do
        out=$(hardening-check --nocfprotection "$root/usr/bin/$program" 2>&1) ||
            fail "hardening-check $program: $out"
    done
fi

# The copyright file is machine-readable and names the project's licence.
head -n 1 "$root/usr/share/doc/quorvan/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
grep -q '^License: GPL-3+$' "$root/usr/share/doc/quorvan/copyright" ||
    fail "the copyright file does not name GPL-3+"
zcat "$root/usr/share/doc/quorvan/changelog.gz" | head -n 1 | grep -q "^quorvan ($version)" ||
    fail "the changelog does not start with version $version"
cmp -s "$source_dir/packaging/udev/70-quorvan.rules" "$root/usr/lib/udev/rules.d/70-quorvan.rules" ||
    fail "the installed udev rule differs from packaging/udev/70-quorvan.rules"

# The desktop files validate, carry the licence, start the installed program and name the
# installed icon.
if [ "$gui" = with-gui ]; then
    desktop=$root/usr/share/applications/org.quorvan.ManageTool.desktop
    metainfo=$root/usr/share/metainfo/org.quorvan.ManageTool.metainfo.xml
    desktop-file-validate "$desktop" || fail "desktop-file-validate"
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
    grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" ||
        fail "the metainfo does not carry the licence"
    grep -qx 'Exec=QuorvanManageTool' "$desktop" || fail "the desktop entry does not start QuorvanManageTool"
    grep -qx 'Icon=org.quorvan.ManageTool' "$desktop" || fail "the desktop entry does not name the installed icon"
fi

for page in "${programs[@]}"; do
    warnings=$(zcat "$root/usr/share/man/man1/$page.1.gz" | groff -man -ww -z -Tutf8 2>&1)
    [ -z "$warnings" ] || fail "man page $page: $warnings"
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q "$version" ||
        fail "man page $page does not carry the version"
done

zsh -n "$root/usr/share/zsh/vendor-completions/_quorvan" || fail "zsh completion does not parse"

# bash: complete command lines as a user types them, with the installed quorvan on PATH.
machine=$scratch/machine
"$root/usr/bin/quorvan" --sim "$machine" sim init >/dev/null
"$root/usr/bin/quorvan" --sim "$machine" sim add-key --model 3257EN --size-mb 64 --mode 2 \
    --cdrom 8 --public 40 >/dev/null
# The installed program finds its catalogue: Chinese under a Chinese locale, English otherwise.
out=$(LC_ALL=zh_CN.UTF-8 "$root/usr/bin/quorvan" --sim "$machine" status W 2>&1) && fail "status W succeeded"
[[ $out == *"盘符 W: 上没有设备"* ]] || fail "quorvan under zh_CN.UTF-8 printed '$out'"
out=$(LC_ALL=C.UTF-8 "$root/usr/bin/quorvan" --sim "$machine" status W 2>&1) && fail "status W succeeded"
[[ $out == *"no key at drive W:"* ]] || fail "quorvan under C.UTF-8 printed '$out'"
complete_line() {
    (
        PATH=$root/usr/bin:$PATH
        # shellcheck source=/dev/null
        source "$root/usr/share/bash-completion/completions/quorvan"
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMPREPLY=()
        _quorvan
        echo "${COMPREPLY[*]}"
    )
}
check_completion() {
    local want=$1
    shift
    local got
    got=$(complete_line "$@")
    [ "$got" = "$want" ] || fail "bash completion of '$*': '$got', expected '$want'"
}
check_completion "partition passwd" quorvan pa
check_completion "read write" quorvan hidden ""
check_completion "--mode" quorvan partition D --mo
check_completion "--output" quorvan --sim "$machine" hidden read D --out
check_completion "D E" quorvan --sim "$machine" status ""
check_completion "D E" quorvan status --sim "$machine" ""
check_completion "0 1 2 3 4 5" quorvan partition E --mode ""
check_completion "" quorvan --sim "$machine" status E ""

# The Debian packages: each holds its files and names the libraries it needs; lintian finds no
# error (the warnings left are named in README, "Packages").
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
    (cd "$scratch" && cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" \
        >"$scratch/cpack.log" 2>&1) || fail "cpack: $(tail -n 5 "$scratch/cpack.log")"
    check_package() {
        local name=$1 dependencies=$2
        shift 2
        local deb
        deb=$(ls "$scratch"/package/"$name"_"$version"_*.deb 2>/dev/null | head -n 1)
        if [ -z "$deb" ]; then
            fail "no package $name was made"
            return
        fi
        local contents file dependency depends
        contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
        for file in "$@"; do
            grep -qx "./$file" <<<"$contents" || fail "not in the package $name: /$file"
        done
        depends=$(dpkg-deb -f "$deb" Depends)
        for dependency in $dependencies; do
            [[ $depends == *"$dependency"* ]] || fail "the package $name does not depend on $dependency"
        done
        if command -v lintian >/dev/null; then
            lintian --fail-on error "$deb" >"$scratch/lintian-$name.log" 2>&1 ||
                fail "lintian $name: $(grep '^E:' "$scratch/lintian-$name.log" | head -n 5)"
        fi
    }
    check_package quorvan "libssl3" "${expected_cli[@]}"
    [ "$gui" = without-gui ] || check_package quorvan-gui "libqt6widgets6 libqt6svg6 quorvan" "${expected_gui[@]}"
    # The command line's package pulls no graphical Qt (QtCore and QtDBus speak to udisks2), and
    # every installed file belongs to one of the two packages.
    deb=$(ls "$scratch"/package/quorvan_"$version"_*.deb 2>/dev/null | head -n 1)
    [ -z "$deb" ] || ! dpkg-deb -f "$deb" Depends | grep -qE 'libqt6(gui|widgets)' ||
        fail "the package quorvan depends on Qt's graphical libraries"
    for deb in "$scratch"/package/*.deb; do
        case $(basename "$deb") in
        quorvan_* | quorvan-gui_*) ;;
        *) fail "an installed file is in no component: $(basename "$deb")" ;;
        esac
    done
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installed and packaged files check out"
