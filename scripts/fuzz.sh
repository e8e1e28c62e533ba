#!/usr/bin/env bash
# Fuzzes the file readers with libFuzzer and the module with mutated dicts.
#
#   scripts/fuzz.sh [seconds]   every reader for its share of the time (default 60 s in all),
#                               then the dict fuzzer for ORV_FUZZ_CALLS calls (default 20000),
#                               leaving out the open findings of tests/fuzz/known_open_findings.txt
#   scripts/fuzz.sh --long      every reader for 1,000,000 inputs, side by side; the absurd-size
#                               probe of the module and over 100,000 dict-fuzzer calls
#
# Needs clang with libFuzzer (installed from Debian when missing) and Python 3.13. Builds into
# build/fuzz; corpora grow in build/fuzz/corpus; findings land in build/fuzz/findings; logs in
# build/fuzz/logs. Exits 1 when any harness or the dict fuzzer found something.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"

LONG=0
TOTAL=60
if [ "${1:-}" = "--long" ]; then
    LONG=1
elif [ -n "${1:-}" ]; then
    TOTAL="$1"
fi
CALLS="${ORV_FUZZ_CALLS:-20000}"
JOBS="${ORV_FUZZ_JOBS:-6}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$JOBS}"
OUT="$ORV_ROOT/build/fuzz"

orv_fuzz_links() {
    local dir status=0
    dir="$(mktemp -d)"
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
        >"$dir/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" \
        2>/dev/null || status=1
    rm -rf "$dir"
    return $status
}
if ! command -v clang++ >/dev/null 2>&1 || ! orv_fuzz_links; then
    command -v clang++ >/dev/null 2>&1 || orv_apt_install clang
    version="$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p')"
    # libFuzzer comes with libclang-rt-N-dev from clang 15 on, with libclang-common-N-dev before.
    orv_apt_install "libclang-rt-$version-dev" || orv_apt_install "libclang-common-$version-dev"
    orv_fuzz_links || { echo "error: clang++ -fsanitize=fuzzer does not link" >&2; exit 1; }
fi

cmake -S "$ORV_ROOT" -B "$OUT" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_FUZZ=ON -DORV_BUILD_TESTS=OFF \
    -DORV_BUILD_MODULE=OFF >/dev/null
cmake --build "$OUT" -j "$JOBS"

# The fixture folder of tests/data that seeds each reader.
declare -A DATA=([guider_text]=guider [poscar]=poscar [wyc]=wyc
    [add_sites_monte_carlo_file]=add_sites_monte_carlo)
mapfile -t HARNESSES < <(cd "$OUT/fuzz" && ls fuzz_* 2>/dev/null | sed 's/^fuzz_//' | sort)
[ "${#HARNESSES[@]}" -gt 0 ] || { echo "error: no harness was built" >&2; exit 1; }
mkdir -p "$OUT/logs"

run_reader() {
    local reader="$1" limit="$2"
    local corpus="$OUT/corpus/$reader" findings="$OUT/findings/$reader"
    mkdir -p "$corpus" "$findings"
    local seeds=("$ORV_ROOT/fuzz/seeds/$reader")
    for dir in "$ORV_ROOT/tests/data/${DATA[$reader]}" \
        "$ORV_ROOT/tests/data/fuzz_regressions/$reader"; do
        [ -d "$dir" ] && seeds+=("$dir")
    done
    # Inputs up to 4 KiB: the kept long-line inputs are cut there, the readers' own tests cover
    # them whole. A slow input is one that takes 10 s; memory is bounded at 2 GiB.
    "$OUT/fuzz/fuzz_$reader" "$limit" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -dict="$ORV_ROOT/fuzz/dicts/$reader.dict" -artifact_prefix="$findings/" \
        -print_final_stats=1 "$corpus" "${seeds[@]}" >"$OUT/logs/$reader.log" 2>&1
}

summarise() {
    local reader="$1" status="$2" log="$OUT/logs/$1.log" findings="$OUT/findings/$1"
    local runs crashes hangs leaks ooms
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    crashes="$(find "$findings" -name 'crash-*' | wc -l)"
    hangs="$(find "$findings" -name 'timeout-*' | wc -l)"
    leaks="$(find "$findings" -name 'leak-*' | wc -l)"
    ooms="$(find "$findings" -name 'oom-*' | wc -l)"
    printf '%-28s %10s %8s %6s %6s %5s %7s\n' "$reader" "${runs:-?}" "$crashes" "$hangs" \
        "$leaks" "$ooms" "$status"
}

declare -A STATUS PIDS
if [ "$LONG" -eq 1 ]; then
    for reader in "${HARNESSES[@]}"; do
        run_reader "$reader" -runs=1000000 &
        PIDS[$reader]=$!
    done
    for reader in "${HARNESSES[@]}"; do
        if wait "${PIDS[$reader]}"; then STATUS[$reader]=ok; else STATUS[$reader]=FINDING; fi
    done
else
    each=$((TOTAL / ${#HARNESSES[@]}))
    [ "$each" -ge 1 ] || each=1
    for reader in "${HARNESSES[@]}"; do
        if run_reader "$reader" "-max_total_time=$each"; then STATUS[$reader]=ok; else
            STATUS[$reader]=FINDING
        fi
    done
fi

status=0
printf '%-28s %10s %8s %6s %6s %5s %7s\n' reader inputs crashes hangs leaks ooms status
for reader in "${HARNESSES[@]}"; do
    summarise "$reader" "${STATUS[$reader]}"
    [ "${STATUS[$reader]}" = ok ] || status=1
done

orv_make_venv
orv_install_module
PY="$ORV_VENV/bin/python"
FUZZER="$ORV_ROOT/tests/fuzz/fuzz_module.py"
if [ "$LONG" -eq 1 ]; then
    # Everything, open findings included; a few more calls than 100,000 make up for the ones
    # left out after hanging twice.
    "$PY" "$FUZZER" --absurd --workers 6 --out "$OUT/findings/module_absurd" || status=1
    "$PY" "$FUZZER" --calls 105000 --workers 6 --out "$OUT/findings/module" || status=1
else
    "$PY" "$FUZZER" --calls "$CALLS" --workers 4 --out "$OUT/findings/module" \
        --known "$ORV_ROOT/tests/fuzz/known_open_findings.txt" || status=1
fi
exit "$status"
