#!/usr/bin/env bash
# cvpack mount against fuse-zip (on a zip -6 of the same files), as time
# ratios ours / fuse-zip of medians over runs taken in turn, each on a fresh
# mount; and the mount's memory.  Prints one line per comparison with its
# bar and whether it was met:
# - reading every file of a copy of /usr/include through the mount (bar 1.0);
# - 300 random 4 KiB reads in a 50 MB member, from its open on (bar 0.5);
# - mounting an archive of 100,000 entries against `cvpack list` of it
#   (bar 2.0);
# - the mount process's memory after reading the 50 MB member (bar 64 MB).
# Usage: mount_bench.sh BUILD-DIR.  Needs /dev/fuse, fuse3 and fuse-zip
# (.ci/deps); says so and stops where they are missing.  CVBENCH_DISK
# (default /var/tmp) says where the files go; MOUNT_BENCH_RUNS how many runs.
set -euo pipefail
build=${1:-build}
cvpack=$(cd "$build" && pwd)/cvpack
runs=${MOUNT_BENCH_RUNS:-5}
if ! { : <>/dev/fuse; } 2>/dev/null || ! command -v fuse-zip >/dev/null ||
    ! command -v fusermount3 >/dev/null; then
    echo "mount    skipped: needs /dev/fuse to open, fusermount3 and fuse-zip (.ci/deps)"
    exit 0
fi
work=$(mktemp -d "${CVBENCH_DISK:-/var/tmp}/cvmount-bench.XXXXXX")
cleanup() {
    for m in "$work"/m*; do
        mountpoint -q "$m" 2>/dev/null && fusermount3 -u -z "$m"
    done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir ma mb

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Waits until the folder is a mount point (at most 10 s).
mounted() {
    for _ in $(seq 1000); do
        mountpoint -q "$1" && return 0
        sleep 0.01
    done
    echo "mount    $1 did not come up" >&2
    return 1
}
unmount() { fusermount3 -u "$1"; }
verdict() {  # ratio bar
    if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo met; else echo "NOT met"; fi
}
report() {  # what, ours (s), peer name, peer (s), bar
    local ratio
    ratio=$(echo "$2 / $4" | bc -l)
    printf "mount    %-44s %8.3f s  %-13s %8.3f s  ratio %5.2f  bar %.1f  %s\n" "$1" "$2" "$3" "$4" \
        "$ratio" "$5" "$(verdict "$ratio" "$5")"
}

# --- the trees and archives (untimed) -----------------------------------------
# /usr/include has names that differ only in case, which create warns of
# (status 4): both are packed all the same.
pack() { "$cvpack" create -q "$@" 2>/dev/null || [ $? -eq 4 ]; }
mkdir tree
cp -a /usr/include tree/include
find tree -type l -delete
files=$(find tree -type f | wc -l)
bytes=$(du -sb tree | cut -f1)
pack inc.cvp tree
(cd tree && zip -q -6 -r ../inc.zip .)

mkdir big
# (head ends the cats early, on purpose.)
{ find /usr/include -type f -name '*.h' -print0 | xargs -0 cat 2>/dev/null |
    head -c 25000000 > big/part1; } 2>/dev/null || true
{ find /usr/bin /usr/lib -maxdepth 1 -type f -size +100k -print0 | xargs -0 cat 2>/dev/null |
    head -c 25000000 > big/part2; } 2>/dev/null || true
cat big/part1 big/part2 > big/member.bin
rm big/part1 big/part2
member=$(stat -c %s big/member.bin)
pack big.cvp big
(cd big && zip -q -6 ../big.zip member.bin)

mkdir many
for d in $(seq -w 0 99); do
    mkdir "many/d$d"
    (cd "many/d$d" && for f in $(seq -w 0 998); do echo "$d $f" > "f$f"; done)
done
(cd many && pack ../many.cvp d*)
entries=$("$cvpack" list many.cvp | tail -n 1 | awk '{ print $(NF - 1) }')

# A python of the system's own, for reads whose time it takes itself.
py=/usr/bin/python3
random_reads() {  # file: seconds for its open, 300 random 4 KiB reads, close
    "$py" - "$1" "$member" <<'PY'
import os, random, sys, time
path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(17)
offsets = [rng.randrange(0, size - 4096) for _ in range(300)]
t0 = time.perf_counter()
fd = os.open(path, os.O_RDONLY)
for off in offsets:
    if len(os.pread(fd, 4096, off)) != 4096:
        sys.exit("short read at %d" % off)
os.close(fd)
print(time.perf_counter() - t0)
PY
}

# --- every file of the tree ------------------------------------------------------
ours=() peer=()
for _ in $(seq "$runs"); do
    "$cvpack" mount inc.cvp ma && mounted ma
    t0=$(now); find ma -type f -print0 | xargs -0 cat > /dev/null; t1=$(now)
    unmount ma
    ours+=("$(echo "$t1 - $t0" | bc -l)")
    fuse-zip -r inc.zip mb && mounted mb
    t0=$(now); find mb -type f -print0 | xargs -0 cat > /dev/null; t1=$(now)
    unmount mb
    peer+=("$(echo "$t1 - $t0" | bc -l)")
done
report "read every file ($files files, $((bytes / 1000000)) MB)" \
    "$(printf '%s\n' "${ours[@]}" | median)" fuse-zip "$(printf '%s\n' "${peer[@]}" | median)" 1.0

# --- random reads in one member ----------------------------------------------------
ours=() peer=()
for _ in $(seq "$runs"); do
    "$cvpack" mount big.cvp ma && mounted ma
    ours+=("$(random_reads ma/big/member.bin)")
    unmount ma
    fuse-zip -r big.zip mb && mounted mb
    peer+=("$(random_reads mb/member.bin)")
    unmount mb
done
report "300 random 4 KiB reads ($((member / 1000000)) MB member)" \
    "$(printf '%s\n' "${ours[@]}" | median)" fuse-zip "$(printf '%s\n' "${peer[@]}" | median)" 0.5

# --- mounting many entries -----------------------------------------------------------
ours=() peer=()
for _ in $(seq "$runs"); do
    t0=$(now); "$cvpack" mount many.cvp ma; t1=$(now)
    mounted ma && unmount ma
    ours+=("$(echo "$t1 - $t0" | bc -l)")
    t0=$(now); "$cvpack" list many.cvp > /dev/null; t1=$(now)
    peer+=("$(echo "$t1 - $t0" | bc -l)")
done
report "mount $entries entries" \
    "$(printf '%s\n' "${ours[@]}" | median)" "cvpack list" "$(printf '%s\n' "${peer[@]}" | median)" 2.0

# --- memory -------------------------------------------------------------------------------
"$cvpack" mount -f big.cvp ma &
server=$!
mounted ma
cat ma/big/member.bin > /dev/null
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$server/status")
peak=$(awk '/^VmHWM/ { print $2 }' "/proc/$server/status")
unmount ma
wait "$server"
printf "mount    memory after reading the %d MB member: %.1f MB (peak %.1f MB), bar 64 MB  %s\n" \
    $((member / 1000000)) "$(echo "$rss / 1024" | bc -l)" "$(echo "$peak / 1024" | bc -l)" \
    "$([ "$peak" -lt $((64 * 1024)) ] && echo met || echo "NOT met")"
