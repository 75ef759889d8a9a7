#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every example command of README.md and of the man pages runs. Each block of examples (a fenced
# sh block of README, the EXAMPLES section of a man page) runs as one script against a fresh demo
# machine made by scripts/demo.sh; a block that starts with `sim init` gets an empty folder
# instead, as it makes its own machine. The machine's path in the examples (/tmp/m, DIR) is
# replaced by the fresh one, and a command without --sim gets it. A command fails the test when
# it ends with a status other than 0, or other than N where its comment says "exit status N".
#   check-examples.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail
build=$1
scratch=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="$build/src/cli/quorvan"
unset DISPLAY WAYLAND_DISPLAY  # no desktop application: the demo ends after the CLI part
export LC_ALL=C.UTF-8

rm -rf "$scratch"
mkdir -p "$scratch"
failures=0
commands=0
blocks=0

# The example blocks, one per file, each line one command (continuations joined).
extract() {
    local n=0 out="" in=0 line joined=""
    # README: fenced ```sh blocks.
    while IFS= read -r line; do
        if [[ $in == 0 && $line == '```sh' ]]; then
            in=1; n=$((n + 1)); out="$scratch/block-readme-$n"; : >"$out"; continue
        fi
        if [[ $in == 1 && $line == '```' ]]; then in=0; continue; fi
        [[ $in == 1 ]] || continue
        if [[ $line == *'\' ]]; then joined+="${line%\\} "; continue; fi
        line="$joined$line"; joined=""
        [[ $line =~ ^quorvan\  ]] && echo "$line" >>"$out"
    done <"$root/README.md"
    # Man pages: the lines between .nf and .fi of EXAMPLES, roff escapes undone.
    local page
    for page in "$root"/packaging/man/*.1.in; do
        out="$scratch/block-$(basename "$page" .1.in)"
        : >"$out"
        sed -n '/^\.SH EXAMPLES/,/^\.SH /{/^\.nf/,/^\.fi/p}' "$page" | grep '^quorvan ' |
            sed -e 's/\\-/-/g' >>"$out" || true
    done
}

# The command line with the machine's folder put in: --sim DIR wherever the example names one,
# else right after the program's name (every program of a pipeline that is quorvan).
place_machine() {
    local line=$1 dir=$2
    line=${line//\/tmp\/m/$dir}
    line=${line//--sim DIR/--sim $dir}
    if [[ $line != *"--sim "* ]]; then
        line="quorvan --sim $dir ${line#quorvan }"
    fi
    echo "${line//quorvan /$tool }"
}

extract
for block in "$scratch"/block-*; do
    [[ -s $block ]] || continue
    blocks=$((blocks + 1))
    dir="$scratch/machine-$(basename "$block")"
    if head -n 1 "$block" | grep -q ' sim init'; then
        rm -rf "$dir"
    else
        "$root/scripts/demo.sh" "$build" "$dir" >/dev/null 2>&1 || {
            echo "FAIL: the demo machine for $(basename "$block") could not be made" >&2
            failures=$((failures + 1))
            continue
        }
    fi
    while IFS= read -r example; do
        commands=$((commands + 1))
        expected=0
        if [[ $example =~ exit\ status\ ([0-9]+) ]]; then
            expected=${BASH_REMATCH[1]}
        fi
        command=$(place_machine "${example%%#*}" "$dir")
        set +e
        output=$(bash -c "$command; exit \${PIPESTATUS[0]}" 2>&1 </dev/null)
        status=$?
        set -e
        if [[ $status != "$expected" ]]; then
            echo "FAIL: $(basename "$block"): $example" >&2
            echo "  exit status $status, expected $expected:" >&2
            echo "$output" | head -n 5 | sed 's/^/  /' >&2
            failures=$((failures + 1))
        fi
    done <"$block"
done

echo "$commands example commands in $blocks blocks, $failures failed"
# Guard against an extraction that finds nothing to run.
[[ $commands -ge 10 ]] || { echo "FAIL: too few examples found" >&2; exit 1; }
exit $((failures > 0))
