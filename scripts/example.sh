#!/usr/bin/env bash
# Sets up the environment, builds and installs _orvpy when its sources changed since the last
# install, and runs the main command (the bundled example, or the guider file and options given).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"

STAMP="$ORV_VENV/.orv-example-stamp"

# What the installed module is built from, by content (a checkout, a copy or a touch changes no
# hash), together with the installed library itself, so that an install by the test command or
# by hand is noticed too.
orv_module_stamp() {
    local python="$ORV_VENV/bin/python"
    [ -x "$python" ] || return 1
    (cd "$ORV_ROOT" && find CMakeLists.txt pyproject.toml model guide search readers module \
        -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.txt' -o -name '*.toml' \) |
        LC_ALL=C sort | xargs sha256sum) | sha256sum | cut -d' ' -f1 || return 1
    "$python" -c 'import _orvpy, os; s = os.stat(_orvpy.__file__)
print(_orvpy.__file__, s.st_size, s.st_mtime_ns)' 2>/dev/null || return 1
}

if [ ! -f "$STAMP" ] || [ "$(orv_module_stamp || true)" != "$(cat "$STAMP")" ]; then
    orv_make_venv
    orv_install_module
    orv_module_stamp >"$STAMP"
fi
export PATH="$ORV_VENV/bin:$PATH"
python "$ORV_ROOT/examples/run_guider_job.py" "$@"
