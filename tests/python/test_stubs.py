"""The committed stub of the extension is what nanobind's stub generator makes of it."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_committed_stub_matches_the_extension(tmp_path):
    fresh = tmp_path / "_core.pyi"
    subprocess.run(["bash", str(ROOT / "scripts" / "stubgen.sh"), str(fresh)],
                   env={**os.environ, "PYTHON": sys.executable}, check=True)
    committed = ROOT / "python" / "valko" / "_core.pyi"
    assert fresh.read_text() == committed.read_text(), (
        "python/valko/_core.pyi is out of date: run scripts/stubgen.sh and commit the result")
