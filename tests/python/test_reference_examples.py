"""The runnable examples of the module reference: every python block of docs/reference/*.md."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "reference"

# A block opens with a line "```python" (optionally "```python no-run") and closes at the next
# line that is only a fence.
OPENING = re.compile(r"^```python\b(?P<flags>[^\n]*)$", re.M)
BLOCK = re.compile(r"^```python\b(?P<flags>[^\n]*)\n(?P<body>.*?)^```[ \t]*$", re.M | re.S)

# A block runs well under a second; the limit only stops one that hangs.
TIMEOUT_SEC = 120


def pages():
    return sorted(REFERENCE.glob("*.md"))


def example_blocks():
    blocks = []
    for page in pages():
        text = page.read_text(encoding="utf-8")
        for match in BLOCK.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            skip = "no-run" in match["flags"].split()
            marks = [pytest.mark.skip(reason="marked no-run")] if skip else []
            blocks.append(pytest.param(match["body"], id=f"{page.name}:{line}", marks=marks))
    return blocks


def test_every_python_block_is_closed_and_found():
    for page in pages():
        text = page.read_text(encoding="utf-8")
        opened = [text.count("\n", 0, m.start()) + 1 for m in OPENING.finditer(text)]
        found = [text.count("\n", 0, m.start()) + 1 for m in BLOCK.finditer(text)]
        assert found == opened, f"{page.name}: a python block that does not close"


def test_every_page_has_an_example():
    # So that a moved folder or a changed fence cannot leave the test below with nothing to run.
    assert len(pages()) >= 5
    for page in pages():
        assert BLOCK.search(page.read_text(encoding="utf-8")), f"{page.name} has no python block"


@pytest.mark.parametrize("body", example_blocks())
def test_example_runs(body):
    # Each block in its own interpreter from the repository root, as a reader would run it.
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # The checked pass keeps the memory checks of these children but not the leak check,
        # whose tracer crashes at the exit of some of them (as in the MPI and exit tests).
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    completed = subprocess.run(
        [sys.executable, "-c", body],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=TIMEOUT_SEC,
    )
    assert completed.returncode == 0, completed.stderr
