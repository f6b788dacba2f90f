#!/usr/bin/env bash
# cvpack create at the default level, on one thread and on four, against
# gzip -6 and pigz -p 4 on the same corpus: a copy of the licences and C
# headers every Debian machine has.  Prints one line each: MB/s and the size
# as a share of the input.  Usage: create_bench.sh BUILD-DIR
set -euo pipefail
build=${1:-build}
cvpack=$(cd "$build" && pwd)/cvpack
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
cp -rL /usr/share/common-licenses "$work/corpus/" 2>/dev/null || true
find /usr/include -maxdepth 2 -name '*.h' -size -200k | head -2000 | while read -r f; do
    d="$work/corpus/include/$(dirname "${f#/usr/include/}")"
    mkdir -p "$d" && cp "$f" "$d/"
done
tar -C "$work" -cf "$work/corpus.tar" corpus
bytes=$(stat -c %s "$work/corpus.tar")
cd "$work"
run() {  # name, output file, command...
    local name=$1 out=$2
    shift 2
    local best=
    for _ in 1 2 3; do
        local t0 t1
        t0=$(date +%s.%N)
        "$@"
        t1=$(date +%s.%N)
        local t
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    local size
    size=$(stat -c %s "$out")
    printf "create   %-22s %8.1f MB/s  size %6.2f%% of %d bytes\n" "$name" \
        "$(echo "$bytes / $best / 1000000" | bc -l)" "$(echo "100 * $size / $bytes" | bc -l)" "$bytes"
}
run "cvpack (default)" a.cvp "$cvpack" create -q a.cvp corpus
run "cvpack -j 4" b.cvp "$cvpack" create -q -j 4 b.cvp corpus
run "gzip -6" c.gz sh -c 'gzip -6 -c corpus.tar > c.gz'
run "pigz -p 4 -6" d.gz sh -c 'pigz -p 4 -6 -c corpus.tar > d.gz'
cmp -s a.cvp b.cvp && echo "create   -j 4 output is byte for byte the one-thread output"
