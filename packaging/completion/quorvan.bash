# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for quorvan: commands, their options, drive letters and files.
_quorvan() {
    local cur prev words cword
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD

    case $prev in
        --sim)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        -o | --output | -i | --input)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --mode)
            COMPREPLY=($(compgen -W "0 1 2 3 4 5" -- "$cur"))
            return
            ;;
        --inquiry)
            COMPREPLY=($(compgen -W "SMI smi memorybar generic" -- "$cur"))
            return
            ;;
        --cdrom | --public | --security | --hidden | --start | --count | --hint | --model | \
            --size-mb | --serial | --manufacturer | --product)
            return
            ;;
    esac

    # The command (and the sim or hidden subcommand) typed so far; global options may be
    # anywhere, --sim with its value.
    local command="" sub="" sim="" given=0 i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --sim) sim=${words[i+1]}; ((i++)) ;;
            --mode | --cdrom | --public | --security | --hidden | --start | --count | --hint | \
                --model | --size-mb | --serial | --manufacturer | --product | --inquiry | -o | \
                --output | -i | --input) ((i++)) ;;
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=${words[i]}
                elif [[ -z $sub && ($command == sim || $command == hidden) ]]; then
                    sub=${words[i]}
                else
                    ((given++))
                fi
                ;;
        esac
    done

    local global="--sim --verbose --json --help"
    local options=""
    case $command in
        "")
            COMPREPLY=($(compgen -W "list status info partition provision iso hidden login logout
                hint passwd sim --sim --verbose --version --help" -- "$cur"))
            return
            ;;
        list | status | info) options="" ;;
        partition)
            options="--mode --cdrom --public --security --hidden --hint --password-stdin --yes
                --dry-run"
            ;;
        provision) options="--keys --jobs --report --yes --password-stdin" ;;
        iso) options="--no-verify --sha256" ;;
        login) options="--password-stdin" ;;
        logout | hint) options="" ;;
        passwd) options="--hint --password-stdin" ;;
        hidden)
            case $sub in
                "") COMPREPLY=($(compgen -W "read write" -- "$cur")); return ;;
                read) options="--start --count --output" ;;
                write) options="--start --count --input" ;;
            esac
            ;;
        sim)
            case $sub in
                "")
                    COMPREPLY=($(compgen -W "init add-key replug unplug show export" -- "$cur"))
                    return
                    ;;
                add-key)
                    options="--model --size-mb --inquiry --serial --manufacturer --product --mode
                        --cdrom --public --security --hidden"
                    ;;
                show) options="" ;;
                export) options="--output" ;;
            esac
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
    elif [[ $command == iso && $given == 1 ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    elif [[ $given == 0 && ! ($command == list || $sub == init || $sub == add-key ||
        $sub == replug || $sub == show) ]]; then
        # Drive letters, as `quorvan list` shows them ("E;F" gives E and F).
        local sim_args=()
        [[ -n $sim ]] && sim_args=(--sim "$sim")
        local letters
        letters=$(quorvan "${sim_args[@]}" list 2>/dev/null | tr ';' ' ')
        COMPREPLY=($(compgen -W "$letters" -- "$cur"))
    fi
}
complete -F _quorvan quorvan
