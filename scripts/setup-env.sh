# Sourced by the other scripts: finds Python 3.13, makes the project's virtual environment in
# .venv and installs the build and test tools into it from the package registries.
set -euo pipefail

ORV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ORV_VENV="${ORV_VENV:-$ORV_ROOT/.venv}"

orv_find_python() {
    local candidate
    # A pyenv shim named python3.13 may exist without a usable interpreter behind it.
    for candidate in "$(command -v python3.13 2>/dev/null || true)" \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
        [ -n "$candidate" ] && [ -x "$candidate" ] || continue
        if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    echo "error: Python 3.13 not found (looked for python3.13 on PATH and under pyenv)" >&2
    return 1
}

orv_make_venv() {
    if [ ! -x "$ORV_VENV/bin/python" ] ||
        ! "$ORV_VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
        local python
        python="$(orv_find_python)"
        rm -rf "$ORV_VENV"
        "$python" -m venv "$ORV_VENV"
    fi
    "$ORV_VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
        "pybind11>=3" "scikit-build-core>=0.10" cmake ninja pytest mpich mpi4py "$@"
}

# Installs Debian packages with apt-get (as root, through sudo otherwise). Before anything changes
# it prints the packages asked for and then, from apt's own plan, every package it will install or
# upgrade with them: a compiler can pull in a newer libc and its companions.
orv_apt_install() {
    local sudo="" plan
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "setup: installing with apt-get: $* (after apt-get update)"
    if [ -z "${ORV_APT_UPDATED:-}" ]; then
        $sudo apt-get update
        ORV_APT_UPDATED=1
    fi
    plan="$(apt-get -s install -y "$@" 2>/dev/null |
        sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\).*/\1 \2 -> \3 (upgrade)/p;
                s/^Inst \([^ ]*\) (\([^ ]*\).*/\1 \2/p')" || true
    if [ -n "$plan" ]; then
        echo "setup: apt-get will install or upgrade these packages:"
        echo "$plan" | sed 's/^/    /'
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "$@"
}

# Builds the extension module from this checkout and installs it into the environment.
orv_install_module() {
    "$ORV_VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
        --no-build-isolation "$ORV_ROOT"
}
