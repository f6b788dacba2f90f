# bash completion for cvpack
_cvpack() {
    local cur prev sub i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    sub=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            create|list|test|extract|convert|icons) sub=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W 'create list test extract convert icons --help --version' -- "$cur"))
        return
    fi
    case $prev in
        -O|--codepage)
            COMPREPLY=($(compgen -W '437 850 852 857 860 861 863 865 866 932 raw' -- "$cur"))
            return ;;
        -j|--jobs|--chunk-size|--max-size|-x|--exclude|--size)
            return ;;
        -d|--directory)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --format)
            COMPREPLY=($(compgen -W 'zip tar' -- "$cur"))
            return ;;
    esac
    local common='-O --codepage -j --jobs -q --quiet -v --verbose -h --help'
    local opts
    case $sub in
        create)  opts="-0 -1 -2 -3 -4 -5 -6 -7 -8 -9 --chunk-size -L --dereference $common" ;;
        list)    opts="--json $common" ;;
        test)    opts="$common" ;;
        extract) opts="-d --directory -o --overwrite -n --no-overwrite -x --exclude -p --stdout -J --junk-paths --max-size --ea=user --ea=os2 --ea=none --ea-sidecar --xdg --longnames $common" ;;
        convert) opts="--format $common" ;;
        icons)   opts="-d --directory --size $common" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _cvpack cvpack
