#!/usr/bin/env bash
# Puts the source of each installed Debian package named, at the version
# installed and with Debian's patches applied, in DIR/PACKAGE, fetching each
# once with apt-get source:
#   debian-sources.sh DIR PACKAGE...
# The browser build compiles them (zlib and minizip: the browser has no
# system libraries), so the page runs the same library versions as the
# native programs.  apt reads the machine's own Debian mirrors, as source
# lists kept in DIR, so nothing of the machine's apt set-up changes.
set -euo pipefail
dir=$1
shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

missing=()
for name in "$@"; do
    [ -e "$dir/$name/.unpacked" ] || missing+=("$name")
done
[ ${#missing[@]} -eq 0 ] && exit 0

apt_dir=$dir/apt
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial"
# The machine's Debian sources, as source lists.
: >"$apt_dir/sources/debian.sources"
for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    grep -q 'debian' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >>"$apt_dir/sources/debian.sources"
    echo >>"$apt_dir/sources/debian.sources"
done
: >"$apt_dir/sources.list"
if [ -e /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list"
fi
apt=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources"
     -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
     -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt-get "${apt[@]}" -qq update

for name in "${missing[@]}"; do
    work=$dir/fetch-$name
    rm -rf "$work" "${dir:?}/$name"
    mkdir -p "$work"
    source=$(dpkg-query -W -f='${source:Package}=${source:Version}' "$name")
    # The version installed, or the newest there is when the mirror no
    # longer has that one.
    (cd "$work" && { apt-get "${apt[@]}" -qq --download-only source "$source" >/dev/null 2>&1 ||
                     apt-get "${apt[@]}" -qq --download-only source "${source%%=*}" >/dev/null; })
    dsc=$(ls "$work"/*.dsc)
    # apt checked the files against the signed index; dpkg-source checks
    # them against the .dsc and applies Debian's patches.
    if ! dpkg-source -x "$dsc" "$dir/$name" >"$work.log" 2>&1; then
        cat "$work.log" >&2
        exit 1
    fi
    rm -f "$work.log" "$dir"/*.orig.tar.*
    rm -rf "$work"
    touch "$dir/$name/.unpacked"
    echo "debian-sources: $name from $(basename "$dsc" .dsc)"
done
