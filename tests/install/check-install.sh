#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks every installed file: both programs print
# the version, the desktop entry and the metainfo pass their validators, the man pages format
# without warnings, the completions parse (and bash's completes commands and drive letters), and
# the udev rule is the one in the source tree. Then builds the Debian package and checks that it
# holds the same files and names its run-time dependencies.
#   check-install.sh BUILD_DIR SCRATCH_DIR VERSION
set -euo pipefail
build=$1
scratch=$2
version=$3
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

expected=(
    usr/bin/quorvan
    usr/bin/QuorvanManageTool
    usr/lib/udev/rules.d/70-quorvan.rules
    usr/share/applications/org.quorvan.ManageTool.desktop
    usr/share/icons/hicolor/scalable/apps/org.quorvan.ManageTool.svg
    usr/share/metainfo/org.quorvan.ManageTool.metainfo.xml
    usr/share/man/man1/quorvan.1.gz
    usr/share/man/man1/QuorvanManageTool.1.gz
    usr/share/bash-completion/completions/quorvan
    usr/share/zsh/vendor-completions/_quorvan
    usr/share/locale/zh_CN/LC_MESSAGES/quorvan.mo
)
for file in "${expected[@]}"; do
    [ -f "$root/$file" ] || fail "not installed: /$file"
done
for program in quorvan QuorvanManageTool; do
    [ -x "$root/usr/bin/$program" ] || fail "not executable: /usr/bin/$program"
done

# Both programs: the project's version.
out=$("$root/usr/bin/quorvan" --version) || fail "quorvan --version failed"
[ "$out" = "quorvan $version" ] || fail "quorvan --version printed '$out'"
# The desktop application answers --version on a terminal without a display.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    "$root/usr/bin/QuorvanManageTool" --version 2>/dev/null) ||
    fail "QuorvanManageTool --version failed"
[[ $out == *" $version" ]] || fail "QuorvanManageTool --version printed '$out'"

cmp -s "$source_dir/packaging/udev/70-quorvan.rules" "$root/usr/lib/udev/rules.d/70-quorvan.rules" ||
    fail "the installed udev rule differs from packaging/udev/70-quorvan.rules"

desktop-file-validate "$root/usr/share/applications/org.quorvan.ManageTool.desktop" ||
    fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.quorvan.ManageTool.metainfo.xml" ||
    fail "appstreamcli validate"
# The desktop entry starts an installed program and names the installed icon.
grep -qx 'Exec=QuorvanManageTool' "$root/usr/share/applications/org.quorvan.ManageTool.desktop" ||
    fail "the desktop entry does not start QuorvanManageTool"
grep -qx 'Icon=org.quorvan.ManageTool' "$root/usr/share/applications/org.quorvan.ManageTool.desktop" ||
    fail "the desktop entry does not name the installed icon"

for page in quorvan QuorvanManageTool; do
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

# The Debian package: the same files, and the libraries it needs.
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
    (cd "$scratch" && cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" \
        >"$scratch/cpack.log" 2>&1) || fail "cpack: $(tail -n 5 "$scratch/cpack.log")"
    deb=$(ls "$scratch"/package/quorvan_"$version"*.deb 2>/dev/null | head -n 1)
    if [ -z "$deb" ]; then
        fail "no package was made"
    else
        contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
        for file in "${expected[@]}"; do
            grep -qx "./$file" <<<"$contents" || fail "not in the package: /$file"
        done
        depends=$(dpkg-deb -f "$deb" Depends)
        for dependency in libqt6widgets6 libqt6svg6 libssl3; do
            [[ $depends == *"$dependency"* ]] || fail "the package does not depend on $dependency"
        done
    fi
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installed and packaged files check out"
