# bash completion for cvunpack: one packed file
_cvunpack() {
    COMPREPLY=()
    [[ $COMP_CWORD -eq 1 ]] && COMPREPLY=($(compgen -f -- "${COMP_WORDS[1]}"))
}
complete -o filenames -F _cvunpack cvunpack
