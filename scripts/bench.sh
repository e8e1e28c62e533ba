#!/usr/bin/env bash
# Builds the benchmark programs (optimised, no tests) and runs them; each prints JSON lines.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
orv_make_venv
export PATH="$ORV_VENV/bin:$PATH"
BUILD_DIR="$ORV_ROOT/build/bench"
cmake -S "$ORV_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORV_BUILD_TESTS=OFF -DORV_BUILD_MODULE=OFF -DORV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR"
"$BUILD_DIR/bench_energy"
"$BUILD_DIR/bench_solve"
"$BUILD_DIR/bench_walk"
"$BUILD_DIR/bench_add_sites"
"$BUILD_DIR/bench_cancel" 20
"$BUILD_DIR/bench_setup"
"$BUILD_DIR/bench_generalized_swap"
