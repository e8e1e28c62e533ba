#!/usr/bin/env bash
# Times the generalised swap loop at 64 and 512 sites on an earlier revision and on the working
# tree, and compares the two builds' records bit for bit. The earlier revision is built from
# `git archive` in a temporary folder with today's bench/bench_generalized_swap.cpp, which uses
# the loop's public interface only.
# Usage: bench/generalized_swap_before_after.sh revision [starts (default: 5)]
set -euo pipefail
if [[ $# -lt 1 ]]; then
    # No default: run on main, `main` would be the tree itself, and a build compared with
    # itself shows nothing.
    echo "usage: $0 revision [starts]" >&2
    exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup-env.sh"
orv_make_venv
export PATH="$ORV_VENV/bin:$PATH"
REVISION="$1"
STARTS="${2:-5}"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-6}"
BEFORE="$(mktemp -d)"
trap 'rm -rf "$BEFORE"' EXIT

build() { # source folder, build folder
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF \
        -DORV_BUILD_MODULE=OFF -DORV_BUILD_BENCH=ON >/dev/null
    cmake --build "$2" -j "$JOBS" --target bench_generalized_swap >/dev/null
}

git -C "$ORV_ROOT" archive "$REVISION" | tar -x -C "$BEFORE"
cp "$ORV_ROOT/bench/bench_generalized_swap.cpp" "$BEFORE/bench/"
build "$BEFORE" "$BEFORE/build"
build "$ORV_ROOT" "$ORV_ROOT/build/bench"

echo "== before ($REVISION)"
"$BEFORE/build/bench_generalized_swap" time "$STARTS"
echo "== after (working tree)"
"$ORV_ROOT/build/bench/bench_generalized_swap" time "$STARTS"
"$BEFORE/build/bench_generalized_swap" digest >"$BEFORE/digest_before.txt"
"$ORV_ROOT/build/bench/bench_generalized_swap" digest >"$BEFORE/digest_after.txt"
if cmp -s "$BEFORE/digest_before.txt" "$BEFORE/digest_after.txt"; then
    echo "records: the same bits ($(grep -c '^==' "$BEFORE/digest_after.txt") runs)"
else
    echo "records differ:"
    diff "$BEFORE/digest_before.txt" "$BEFORE/digest_after.txt" | head -20
    exit 1
fi
