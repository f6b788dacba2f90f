# bash completion for cvpack
# Options and their values, *.cvp files (and folders) for ARCHIVE, and the
# members of ARCHIVE for the names that list, test and extract take.

# The member names of an archive, '/' between components, that start with $2.
_cvpack_members() {
    local prog=$1 archive=$2 cur=$3 name
    [[ -f $archive ]] || return
    while IFS= read -r name; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
    done < <("$prog" list -q -1 --slash -- "$archive" 2>/dev/null)
}

_cvpack() {
    local cur prev sub i word IFS=$' \t\n'
    local lines=$'\n'  # file names are split at line ends only
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    sub=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            create|list|test|extract|convert|icons|manifest|mount|unmount) sub=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W 'create list test extract convert icons manifest mount unmount --help --version' -- "$cur"))
        return
    fi
    # "--ea=VALUE" reaches us as "--ea", "=", "VALUE".
    local opt=$prev
    if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        opt=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $cur == = ]]; then
        opt=$prev
        cur=
    fi
    case $opt in
        -O|--codepage)
            COMPREPLY=($(compgen -W '437 850 852 857 860 861 863 865 866 932 raw' -- "$cur"))
            return ;;
        --ea)
            [[ $sub == mount ]] && COMPREPLY=($(compgen -W 'user os2' -- "$cur")) && return
            COMPREPLY=($(compgen -W 'user os2 none' -- "$cur"))
            return ;;
        --format)
            COMPREPLY=($(compgen -W 'zip tar' -- "$cur"))
            return ;;
        --compress)
            COMPREPLY=($(compgen -W 'gzip bzip2 xz zstd none' -- "$cur"))
            return ;;
        -j|--jobs|--chunk-size|--max-size|-x|--exclude|--size|--cache-size)
            return ;;
        -d|--directory|-C)
            compopt -o filenames 2>/dev/null
            IFS=$lines COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        -T|--files-from)
            compopt -o filenames 2>/dev/null
            IFS=$lines COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
    esac
    local common='-O --codepage -j --jobs -q --quiet -v --verbose -h --help'
    local opts
    case $sub in
        create)  opts="-0 -1 -2 -3 -4 -5 -6 -7 -8 -9 --chunk-size -L --dereference -C --directory --exclude -T --files-from $common" ;;
        list)    opts="--json -1 --names --slash $common" ;;
        test)    opts="--salvage --json $common" ;;
        extract) opts="-d --directory -o --overwrite -n --no-overwrite -x --exclude -p --stdout -J --junk-paths --max-size --ea --ea-sidecar --xdg --longnames --for-share --salvage $common" ;;
        convert) opts="--format --compress $common" ;;
        icons)   opts="-d --directory --size $common" ;;
        manifest) opts="-O --codepage -h --help" ;;
        mount)   opts="-f --foreground -O --codepage --ea --cache-size --allow-other -h --help" ;;
        unmount) opts="-h --help" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    # Which positional this is: options and the values they take skipped.
    local pos=0 archive=
    for ((i = i + 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            -O|--codepage|-j|--jobs|--chunk-size|--max-size|-x|--exclude|-d|--directory|--format|--compress|--ea|-C|-T|--files-from|--cache-size)
                ((i++)); [[ ${COMP_WORDS[i]} == = ]] && ((i++)) ;;
            =) ((i++)) ;;
            -*) ;;
            *) [[ $pos -eq 0 ]] && archive=$word; ((pos++)) ;;
        esac
    done
    if [[ $sub == unmount || ($sub == mount && $pos -eq 1) ]]; then
        # MOUNTPOINT: a folder.
        compopt -o filenames 2>/dev/null
        IFS=$lines COMPREPLY=($(compgen -d -- "$cur"))
        return
    fi
    if [[ $pos -eq 0 ]]; then
        # ARCHIVE: packed files, and folders on the way to them.
        compopt -o filenames 2>/dev/null
        IFS=$lines COMPREPLY=($(compgen -f -X '!*.[cC][vV][pP]' -- "$cur"; compgen -d -- "$cur"))
        return
    fi
    case $sub in
        list|test|extract)
            _cvpack_members "${COMP_WORDS[0]}" "$archive" "$cur" ;;
        *)
            compopt -o filenames 2>/dev/null
            IFS=$lines COMPREPLY=($(compgen -f -- "$cur")) ;;
    esac
}
complete -F _cvpack cvpack
