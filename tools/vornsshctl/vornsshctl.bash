# SPDX-License-Identifier: MIT
# bash completion for vornsshctl
_vornsshctl() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local verbs="status list is-registered register unregister sessions kill reload port start stop restart conf confirm try-restore try-discard try-expire check policy help"
    # --json and --verbose may stand before the command.
    local at=1
    while [ "$at" -lt "$cword" ] && { [ "${words[$at]}" = --json ] || [ "${words[$at]}" = --verbose ]; }; do
        at=$((at + 1))
    done
    if [ "$cword" -eq "$at" ]; then
        mapfile -t COMPREPLY < <(compgen -W "$verbs --help --version --json --verbose" -- "$cur")
        return
    fi
    local verb=${words[$at]}
    case $prev in
        --policy)
            mapfile -t COMPREPLY < <(compgen -W "$(vornsshctl policy 2>/dev/null)" -- "$cur")
            return ;;
        --port|--try|--ciphers|--kex|--macs)
            # Algorithm names as OpenSSH knows them, one more after each comma.
            local prefix=""
            [[ $cur == *,* ]] && prefix=${cur%,*},
            case $prev in
                --ciphers) mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$(ssh -Q cipher 2>/dev/null)" -- "${cur##*,}") ;;
                --kex) mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$(ssh -Q kex 2>/dev/null)" -- "${cur##*,}") ;;
                --macs) mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$(ssh -Q mac 2>/dev/null)" -- "${cur##*,}") ;;
            esac
            return ;;
    esac
    case $verb in
        is-registered|unregister|sessions|kill|reload|register)
            if [ "$cword" -eq $((at + 1)) ]; then
                mapfile -t COMPREPLY < <(compgen -W "$(vornsshctl list 2>/dev/null | cut -f1)" -- "$cur")
            elif [ "$verb" = sessions ]; then
                mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur")
            elif [ "$verb" != register ] && [ "$verb" != is-registered ]; then
                mapfile -t COMPREPLY < <(compgen -W "--force --help" -- "$cur")
            fi ;;
        status|list) mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur") ;;
        start|stop|restart) mapfile -t COMPREPLY < <(compgen -W "--force --help" -- "$cur") ;;
        port)
            if [ "$cword" -eq $((at + 1)) ]; then
                mapfile -t COMPREPLY < <(compgen -W "set --help" -- "$cur")
            elif [ "${words[$((at + 1))]}" = set ] && [ "$cword" -gt $((at + 2)) ]; then
                mapfile -t COMPREPLY < <(compgen -W "--force --help" -- "$cur")
            fi ;;
        conf)
            if [ "$cword" -eq $((at + 1)) ]; then
                mapfile -t COMPREPLY < <(compgen -W "set --effective --json --help" -- "$cur")
            elif [ "${words[$((at + 1))]}" != set ]; then
                mapfile -t COMPREPLY < <(compgen -W "--effective --json --help" -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -W "--port --ciphers --kex --macs --policy --try --no-check --force --dry-run --help" -- "$cur")
            fi ;;
        policy)
            if [ "$cword" -eq $((at + 1)) ]; then
                mapfile -t COMPREPLY < <(compgen -W "$(vornsshctl policy 2>/dev/null) --json --help" -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur")
            fi ;;
        # The id is the service manager's to give; a person gives --boot at most.
        try-expire) mapfile -t COMPREPLY < <(compgen -W "--boot --help" -- "$cur") ;;
        help) [ "$cword" -eq $((at + 1)) ] && mapfile -t COMPREPLY < <(compgen -W "$verbs" -- "$cur") ;;
        *) mapfile -t COMPREPLY < <(compgen -W "--help" -- "$cur") ;;
    esac
}
complete -F _vornsshctl vornsshctl
