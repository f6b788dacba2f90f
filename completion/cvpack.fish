# fish completion for cvpack: subcommands, options and their values, *.cvp
# files for ARCHIVE, and the members of ARCHIVE for list, test and extract.

set -l subcommands create list test extract convert icons manifest mount unmount
# Those that take the options below and read a packed file first.
set -l common create list test extract convert icons manifest

# The archive named on the command line so far: the first word after the
# subcommand that is no option (nor an option's value).
function __cvpack_archive
    set -l words (commandline -opc)
    set -l seen_sub 0
    set -l skip 0
    for w in $words[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $w
            case create list test extract convert icons manifest mount unmount
                if test $seen_sub -eq 0
                    set seen_sub 1
                    continue
                end
            case -O --codepage -j --jobs --chunk-size --max-size -x --exclude -d --directory --format --compress --ea -C -T --files-from --size --cache-size
                set skip 1
                continue
            case '-*'
                continue
        end
        if test $seen_sub -eq 1
            echo $w
            return 0
        end
    end
    return 1
end

function __cvpack_needs_archive
    not __cvpack_archive >/dev/null
end

function __cvpack_members
    set -l archive (__cvpack_archive)
    or return
    test -f "$archive"; or return
    set -l prog (commandline -opc)[1]
    $prog list -q -1 --slash -- $archive 2>/dev/null
end

function __cvpack_packed_files
    set -l token (commandline -ct)
    for f in $token*.cvp $token*.CVP $token*/
        test -e $f; and echo $f
    end
end

complete -c cvpack -f
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -a create -d 'pack files into a packed file'
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -a list -d 'list what a packed file holds'
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -a test -d 'decode everything, writing nothing'
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -a extract -d 'unpack a packed file'
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -a convert -d 'turn a packed file into a zip or a tar'
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -a icons -d "write each entry's OS/2 icon as a PNG file"
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -a manifest -d 'one JSON record per entry of each archive'
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -a mount -d 'show a packed file as a read-only folder'
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -a unmount -d 'end a mount made by cvpack mount'
complete -c cvpack -n "not __fish_seen_subcommand_from $subcommands" -l version -d 'show the version'

# Every subcommand but mount and unmount.
complete -c cvpack -n "__fish_seen_subcommand_from $subcommands" -s O -l codepage -x -a '437 850 852 857 860 861 863 865 866 932 raw' -d 'code page of the stored names'
complete -c cvpack -n "__fish_seen_subcommand_from $common" -s j -l jobs -x -d threads
complete -c cvpack -n "__fish_seen_subcommand_from $common" -s q -l quiet -d 'say only what went wrong'
complete -c cvpack -n "__fish_seen_subcommand_from $common" -s v -l verbose -d 'say more'
complete -c cvpack -n "__fish_seen_subcommand_from $subcommands" -s h -l help -d 'show help'
# ARCHIVE, then members or paths.
complete -c cvpack -n "__fish_seen_subcommand_from $common mount; and __cvpack_needs_archive" -a '(__cvpack_packed_files)'
complete -c cvpack -n "__fish_seen_subcommand_from list test extract icons; and not __cvpack_needs_archive" -a '(__cvpack_members)'
complete -c cvpack -n "__fish_seen_subcommand_from mount; and not __cvpack_needs_archive" -a '(__fish_complete_directories)'
complete -c cvpack -n "__fish_seen_subcommand_from unmount" -a '(__fish_complete_directories)'
complete -c cvpack -n "__fish_seen_subcommand_from create convert; and not __cvpack_needs_archive" -F
complete -c cvpack -n "__fish_seen_subcommand_from manifest" -a '(__cvpack_packed_files)'

complete -c cvpack -n '__fish_seen_subcommand_from create' -s L -l dereference -d 'follow symbolic links'
complete -c cvpack -n '__fish_seen_subcommand_from create' -l chunk-size -x -d 'bytes per chunk'
complete -c cvpack -n '__fish_seen_subcommand_from create' -s C -l directory -x -a '(__fish_complete_directories)' -d 'read the paths beneath DIR'
complete -c cvpack -n '__fish_seen_subcommand_from create' -l exclude -x -d 'leave out what matches PATTERN'
complete -c cvpack -n '__fish_seen_subcommand_from create' -s T -l files-from -r -F -d 'pack the paths listed in FILE'

complete -c cvpack -n '__fish_seen_subcommand_from list' -l json -d 'one JSON document'
complete -c cvpack -n '__fish_seen_subcommand_from list' -s 1 -l names -d 'only the names'
complete -c cvpack -n '__fish_seen_subcommand_from list' -l slash -d 'show / between components'

complete -c cvpack -n '__fish_seen_subcommand_from extract' -s d -l directory -x -a '(__fish_complete_directories)' -d 'unpack beneath DIR'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -s o -l overwrite -d 'replace existing files'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -s n -l no-overwrite -d 'never replace a file'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -s x -l exclude -x -d 'leave out members matching PATTERN'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -s p -l stdout -d 'contents to standard output'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -s J -l junk-paths -d 'drop the folders'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -l max-size -x -d 'write at most BYTES'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -l ea -x -a 'user os2 none' -d 'where EAs go'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -l ea-sidecar -d 'keep refused EAs beside the entry'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -l xdg -d 'set the desktop attributes too'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -l longnames -d 'name entries by their .LONGNAME'
complete -c cvpack -n '__fish_seen_subcommand_from extract' -l for-share -d 'for a Samba share: nothing a client sees but the packed EAs'
complete -c cvpack -n '__fish_seen_subcommand_from test extract' -l salvage -d 'read on past damage'
complete -c cvpack -n '__fish_seen_subcommand_from test' -l json -d 'one JSON document'

complete -c cvpack -n '__fish_seen_subcommand_from convert' -l format -x -a 'zip tar' -d 'zip or tar'
complete -c cvpack -n '__fish_seen_subcommand_from convert' -l compress -x -a 'gzip bzip2 xz zstd none' -d 'compress the tar'

complete -c cvpack -n '__fish_seen_subcommand_from icons' -s d -l directory -x -a '(__fish_complete_directories)' -d 'write NAME.png beneath DIR'
complete -c cvpack -n '__fish_seen_subcommand_from icons' -l size -x -d 'the size nearest PIXELS wide'

complete -c cvpack -n '__fish_seen_subcommand_from mount' -s f -l foreground -d 'serve in the foreground until unmounted'
complete -c cvpack -n '__fish_seen_subcommand_from mount' -l ea -x -a 'user os2' -d 'EAs as user.NAME or os2.NAME'
complete -c cvpack -n '__fish_seen_subcommand_from mount' -l cache-size -x -d 'decoded chunks kept for reads'
complete -c cvpack -n '__fish_seen_subcommand_from mount' -l allow-other -d 'let other users read it too'
