#!/usr/bin/env bash
# Makes bench/.venv-peer for bench/peer_compare.py: Python 3.13 with pymatgen, the peer code the
# comparison runs against, and orv built from this checkout. The module never depends on
# pymatgen; only this environment has it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup-env.sh"
ORV_VENV="$ORV_ROOT/bench/.venv-peer"
orv_make_venv pymatgen
orv_install_module
echo "peer environment ready: $ORV_VENV/bin/python $ORV_ROOT/bench/peer_compare.py"
