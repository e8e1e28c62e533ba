#!/usr/bin/env bash
# Fails when a tracked C++ file is not in the tree's clang-format style or when a source line
# of any kind runs past 100 columns. `--fix` rewrites the C++ files in place instead.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if ! command -v clang-format >/dev/null 2>&1; then
    source scripts/setup-env.sh
    orv_apt_install clang-format
fi

mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${cxx[@]}"
    exit 0
fi

status=0
if ! clang-format --dry-run --Werror "${cxx[@]}" 2>/tmp/orv-format.$$; then
    grep -E '^[^ ].*: (error|warning):' /tmp/orv-format.$$ | head -n 40 >&2
    echo "format check: run ./scripts/check-format.sh --fix" >&2
    status=1
fi
rm -f /tmp/orv-format.$$

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.py' '*.pyi' '*.sh' '*.txt' '*.toml' '.ci/*')
python3 - "${sources[@]}" <<'PY' || status=1
import sys
bad = False
for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            width = len(line.rstrip("\n"))
            if width > 100:
                print(f"{path}:{number}: line of {width} columns", file=sys.stderr)
                bad = True
sys.exit(1 if bad else 0)
PY
[ "$status" -eq 0 ] && echo "format check: clean"
exit "$status"
