#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source file of the project starts with the SPDX line of its licence (after a `#!` line).
#   spdx-headers.sh check   lists the files without it and fails if there is any
#   spdx-headers.sh add     gives those files the line, in their own comment syntax
set -euo pipefail
cd "$(dirname "$0")/.."
# Outside a git checkout (an unpacked source archive) there is no list of the project's files.
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "not a git checkout"; exit 77; }
mode=${1:-check}
licence='SPDX-License-Identifier: GPL-3.0-or-later'

# The files that carry code, with the comment that starts a line in each.
comment_of() {
    case $1 in
    *.cpp | *.h | *.c) echo '//' ;;
    *.in) echo '.\"' ;;
    *CMakeLists.txt | *.cmake | *.sh | *.py | *.S | *.bash | *.rules | *Makefile | .ci/run | \
        */_quorvan | */quorvan-udev-check) echo '#' ;;
    *) return 1 ;;
    esac
}

missing=0
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    comment=$(comment_of "$file") || continue
    head -n 3 "$file" | grep -q "$licence" && continue
    if [ "$mode" = add ]; then
        line="$comment $licence"
        # A `#!` line, and zsh's `#compdef`, must stay first.
        if head -n 1 "$file" | grep -qE '^(#!|#compdef)'; then
            { head -n 1 "$file"; printf '%s\n' "$line"; tail -n +2 "$file"; } >"$file.spdx"
        else
            { printf '%s\n' "$line"; cat "$file"; } >"$file.spdx"
        fi
        chmod --reference="$file" "$file.spdx"
        mv "$file.spdx" "$file"
    else
        echo "no SPDX line: $file"
        missing=$((missing + 1))
    fi
done < <(git ls-files -z --cached --others --exclude-standard)
[ "$missing" -eq 0 ]
