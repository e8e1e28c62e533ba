#!/usr/bin/env bash
# Sets up the environment, builds and installs _orvpy, and runs the bundled example.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
orv_make_venv
export PATH="$ORV_VENV/bin:$PATH"
orv_install_module
python "$ORV_ROOT/examples/run_guider_job.py" "$@"
