#!/usr/bin/env bash
# Checks the format, builds everything and runs every test: the C++ suite through CTest, then
# pytest against the installed module. Does its own set-up on a fresh machine.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"

orv_have_gtest() {
    [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]
}
if ! orv_have_gtest; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y libgtest-dev
fi

# One style for the tree: clang-format and the 100-column limit.
"$ORV_ROOT/scripts/check-format.sh"

orv_make_venv
export PATH="$ORV_VENV/bin:$PATH"

BUILD_DIR="$ORV_ROOT/build/cpp${ORV_SANITIZE:+-sanitize}"
cmake -S "$ORV_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORV_BUILD_TESTS=ON -DORV_BUILD_MODULE=OFF ${ORV_SANITIZE:+-DORV_SANITIZE=$ORV_SANITIZE}
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure

orv_install_module
cd "$ORV_ROOT"
python -m pytest -q tests/python
