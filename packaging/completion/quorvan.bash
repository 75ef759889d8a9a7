# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for quorvan. The candidates come from the tool itself (`quorvan __complete`),
# which knows every command and option of the parser: commands, options, drive letters where a
# LETTER belongs, key ids after --key, the allowed values of an option, and files or directories
# where those belong.
_quorvan() {
    local cur words cword
    # Key ids hold a colon ("sim:0"): keep it inside the word.
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n : cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    local IFS=$'\n'
    local -a lines
    lines=($("${words[0]}" __complete -- "${words[@]:1:cword-1}" "$cur" 2>/dev/null))
    COMPREPLY=()
    local line
    for line in "${lines[@]}"; do
        case $line in
            :file)
                compopt -o filenames 2>/dev/null
                COMPREPLY+=($(compgen -f -- "$cur"))
                ;;
            :dir)
                compopt -o filenames 2>/dev/null
                COMPREPLY+=($(compgen -d -- "$cur"))
                ;;
            *) COMPREPLY+=("$line") ;;
        esac
    done
    if declare -F __ltrim_colon_completions >/dev/null; then
        __ltrim_colon_completions "$cur"
    fi
}
complete -F _quorvan quorvan
