"""The native path on a foundry-style kit: includes from model_card, nested .lib sections,
.param expressions, binned cards - read from a read-only copy, relative paths from the
working directory.

Kit: tests/data/kit (written for these tests; its README says where the values come from).
Its parameters and bins are compared with ngspice's own in the C++ suite
(Bsim4ParserKit); here the generator's choices and refusals are checked end to end.
"""

import logging
import os
import shutil
import stat
from pathlib import Path

import pytest

import valko

KIT = Path(__file__).resolve().parent.parent / "data" / "kit"
KIT_LINES = ".include kit/globals.inc\n.lib kit/models.lib tt\n"


@pytest.fixture
def kit_dir(tmp_path, monkeypatch):
    """A read-only copy of the kit in a fresh working directory, as ./kit."""
    dest = tmp_path / "kit"
    shutil.copytree(KIT, dest)
    for root, _dirs, files in os.walk(dest, topdown=False):
        for f in files:
            os.chmod(os.path.join(root, f), stat.S_IRUSR | stat.S_IRGRP)
        os.chmod(root, stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP)
    monkeypatch.chdir(tmp_path)
    yield dest
    for root, _dirs, _files in os.walk(dest):
        os.chmod(root, stat.S_IRWXU)


def config(model_card, model_name="nch", widths=(1e-6,), lengths=(100e-9, 200e-9, 1e-6)):
    pmos = model_name.startswith("p")
    sweep = (0.0, 1.0, 0.5)  # magnitudes for a PMOS too
    return valko.LutConfig(model_card=model_card, model_name=model_name,
                           device_type="pmos" if pmos else "nmos",
                           widths_values=list(widths), lengths_values=list(lengths),
                           vgs=sweep, vds=sweep, use_native_bsim4=True)


def test_bins_follow_ngspice_from_a_read_only_kit(kit_dir, caplog):
    caplog.set_level(logging.INFO, logger="valko")

    def lines():
        out = "\n".join(r.getMessage() for r in caplog.records if r.name == "valko")
        caplog.clear()
        return out

    assert not os.access(kit_dir / "models.lib", os.W_OK) or os.geteuid() == 0
    with valko.SimulationPool(workers=1) as pool:
        # 200 nm is both nch.1's lmax and nch.2's lmin; 10 um both nch.1's wmax and nch.3's wmin.
        pool.generate_lut(config(KIT_LINES, "nch", widths=(1e-6, 10e-6, 20e-6)))
        out = lines()
        assert "(model: nch  bins: [nch.1, nch.2, nch.3]  BSIM4 4.5 (ngspice's bsim4v5))" in out
        assert "falling back" not in out
        pool.generate_lut(config(KIT_LINES, "pch"))
        out = lines()
        assert "(model: pch  bins: [pch.1, pch.2]  BSIM4 4.5 (ngspice's bsim4v5))" in out
        assert "falling back" not in out
        # The library through model_includes instead, relative to the working directory.
        cfg = valko.LutConfig(model_card=".include kit/globals.inc\n", model_name="pch", device_type="pmos",
                              model_includes=[("kit/models.lib", "ff")], widths_values=[1e-6],
                              lengths_values=[1e-6], vgs=(0.0, 1.0, 0.5), vds=(0.0, 1.0, 0.5),
                              use_native_bsim4=True)
        pool.generate_lut(cfg)
        out = lines()
        assert "(model: pch  bins: [pch.2]  BSIM4 4.5 (ngspice's bsim4v5))" in out
        assert "falling back" not in out


@pytest.mark.parametrize("extra, name, widths, message", [
    ("", "xch", (1e-6,),
     "native BSIM4: model 'xch' (W=1e-06 L=1e-07) is not defined; "
     "BSIM4 cards: nch.1, nch.2, nch.3, pch.2, pch.1"),
    ("", "nch", (200e-6,),
     "native BSIM4: no bin of model 'nch' covers W=0.0002 L=1e-07; "
     "bins: nch.1 L 4.5e-08..2e-07 W 1.2e-07..1e-05; nch.2 L 2e-07..2e-06 W 1.2e-07..1e-05; "
     "nch.3 L 4.5e-08..2e-06 W 1e-05..0.0001"),
    # The last definition wins, wherever it stands: this one replaces the kit's own (which
    # does not call a random function: ngspice keeps one that does, as dvth_n's, over it).
    (".param dvth_corner_n = 'mc_mm/0'\n", "nch", (1e-6,),
     "native BSIM4: parameter dvth_corner_n = 'mc_mm/0' (model_card:3): division by zero"),
    (".param tox_n = {foo(1.63n)}\n", "nch", (1e-6,),
     "native BSIM4: parameter tox_n = 'foo(1.63n)' (model_card:3): unknown function 'foo'"),
    (".param u0_corner = 'sqrt(-1)'\n", "pch", (1e-6,),
     "native BSIM4: parameter u0_corner = 'sqrt(-1)' (model_card:3): the value is not finite (-nan)"),
])
def test_refusals_name_the_cause(kit_dir, capfd, caplog, extra, name, widths, message):
    caplog.set_level(logging.INFO, logger="valko")
    with valko.SimulationPool(workers=1) as pool:
        with pytest.raises(RuntimeError) as e:
            pool.generate_lut(config(KIT_LINES + extra, name, widths=widths))
    assert str(e.value) == "simulation failed: " + message
    assert "falling back" not in capfd.readouterr().err + "".join(r.getMessage() for r in caplog.records)


def test_nested_include_error_names_the_including_line(tmp_path, monkeypatch):
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "top.lib").write_text(
        ".lib tt\n.include cards.inc\n.endl tt\n")
    (tmp_path / "lib" / "cards.inc").write_text(
        "* cards\n.model nch nmos level=54 vth0='0.4 + shift'\n")
    monkeypatch.chdir(tmp_path)
    with valko.SimulationPool(workers=1) as pool:
        with pytest.raises(RuntimeError) as e:
            pool.generate_lut(config(".lib lib/top.lib tt\n"))
    text = str(e.value)
    assert "model nch parameter vth0 = '0.4 + shift' (" in text
    assert "lib/cards.inc:2): unknown parameter 'shift'" in text
