"""The package's own conventions: its version and metadata as installed."""

import re
import sys
from importlib import metadata
from pathlib import Path

import pytest

import valko

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_version_comes_from_the_one_in_pyproject():
    if sys.version_info < (3, 11):
        pytest.skip("tomllib arrived in Python 3.11")
    else:
        import tomllib
        declared = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
        assert valko.__version__ == metadata.version("valko") == declared
        assert re.fullmatch(r"\d+\.\d+\.\d+.*", valko.__version__)


def test_installed_metadata():
    meta = metadata.metadata("valko")
    assert meta["License"] == "BSD-3-Clause"
    assert meta["Author"] == "The valko maintainers"
    assert "License :: OSI Approved :: BSD License" in meta.get_all("Classifier")
    assert "plot" in meta.get_all("Provides-Extra")
    requires = metadata.requires("valko")
    assert any(r.startswith("matplotlib") and 'extra == "plot"' in r for r in requires), requires
    # numpy is the one thing every use needs; matplotlib only the charts
    assert [r for r in requires if "extra ==" not in r] == ["numpy>=1.21"]
