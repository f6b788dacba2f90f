#!/usr/bin/env bash
# Runs every fuzz target side by side:  fuzz/run.sh SECONDS JOBS
# For each target, first every committed input (fuzz/corpus/<target>/ and
# fuzz/regressions/<target>/) once, then fuzzing for SECONDS with JOBS worker
# processes (libFuzzer's fork mode when JOBS > 1).  With SECONDS 0 only the
# committed inputs run: the same result every time.  New inputs, logs and crash
# inputs go to $FUZZ_BUILD/runs/<target>/, where the new inputs stay for the
# next run; the committed corpus is only read.  Ends with a line per target (executions,
# coverage and features reached) and fails if any target found a fault.
set -uo pipefail
seconds=${1:-60}
jobs=${2:-1}
build=$(cd "${FUZZ_BUILD:-build-fuzz}" && pwd) || exit 1
here=$(cd "$(dirname "$0")" && pwd)

max_len() {
    case $1 in
        explode) echo 8192 ;;
        roundtrip) echo 12288 ;;
        unpack | pushsplit | salvage | convert) echo 20000 ;;
        *) echo 4096 ;;
    esac
}

run_target() {
    local name=$1 bin=$build/$1_fuzz out=$build/runs/$1
    # The inputs found by earlier runs stay, so that runs build on each other.
    rm -rf "$out/artifacts" "$out"/*.log "$out/result" && mkdir -p "$out/corpus" "$out/artifacts"
    local dirs=()
    for d in "$here/corpus/$name" "$here/regressions/$name"; do
        [ -d "$d" ] && dirs+=("$d")
    done
    local inputs=()
    [ ${#dirs[@]} -gt 0 ] && mapfile -t inputs < <(find "${dirs[@]}" -type f | sort)
    if [ ${#inputs[@]} -gt 0 ] &&
        ! "$bin" -artifact_prefix="$out/artifacts/" "${inputs[@]}" >"$out/replay.log" 2>&1; then
        echo "FAIL replay" >"$out/result"
        return
    fi
    if [ "$seconds" -eq 0 ]; then
        echo "ok replayed ${#inputs[@]} inputs" >"$out/result"
        return
    fi
    local fork=()
    [ "$jobs" -gt 1 ] && fork=(-fork="$jobs")
    (cd "$out" && "$bin" "${fork[@]}" -max_total_time="$seconds" -max_len="$(max_len "$name")" \
        -timeout=20 -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
        "$out/corpus" "${dirs[@]}") >"$out/fuzz.log" 2>&1
    local rc=$?
    local last execs cov ft
    last=$(grep -E '^#[0-9]+:?[[:space:]].*cov: [0-9]+' "$out/fuzz.log" | tail -n 1)
    execs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
    cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$last")
    ft=$(sed -E 's/.*ft: ([0-9]+).*/\1/' <<<"$last")
    if [ $rc -eq 0 ] && [ -z "$(ls -A "$out/artifacts")" ]; then
        echo "ok execs=${execs:-?} cov=${cov:-?} ft=${ft:-?}" >"$out/result"
    else
        echo "FAIL fuzzing (status $rc) execs=${execs:-?} cov=${cov:-?} ft=${ft:-?}" >"$out/result"
    fi
}

targets=()
for src in "$here"/*_fuzz.cpp; do
    targets+=("$(basename "$src" _fuzz.cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $here" >&2
    exit 1
fi
if [ "$seconds" -eq 0 ]; then
    echo "replaying the committed inputs of ${targets[*]}"
else
    echo "fuzzing ${targets[*]} for ${seconds}s each with $jobs job(s) each"
fi
for t in "${targets[@]}"; do run_target "$t" & done
wait

status=0
for t in "${targets[@]}"; do
    result=$(cat "$build/runs/$t/result" 2>/dev/null || echo "FAIL no result")
    printf '%-10s %s\n' "$t" "$result"
    case $result in
        ok*) ;;
        *)
            status=1
            for log in "$build/runs/$t/replay.log" "$build/runs/$t/fuzz.log"; do
                [ -f "$log" ] && grep -E 'broken promise|ERROR|SUMMARY|Test unit written' "$log" |
                    head -n 20 | sed "s|^|  $t: |"
            done
            ;;
    esac
done
exit $status
