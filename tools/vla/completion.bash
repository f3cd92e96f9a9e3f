# completion.bash -- bash completion of `vla`: the commands and each
# command's options, read from the tool's own help, and file names.
_vla()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [ "$COMP_CWORD" -eq 1 ]; then
        local commands
        commands=$(vla --help 2>/dev/null | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p')
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    case $cur in
    -*)
        local options
        options=$(vla "${COMP_WORDS[1]}" --help 2>/dev/null | grep -o -- '--\?[A-Za-z][A-Za-z-]*' | sort -u)
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        ;;
    *)
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    esac
}
complete -o filenames -F _vla vla
