"""DcSolver and DcResult: the native BSIM4 DC operating-point solver from Python.

Model cards: tests/data/bsim4/cards_130nm.lib, written for these tests (its header
says where the values come from). ngspice, run through the tarpex worker, is the
reference for the operating points.
"""

import json
import logging
import math
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import valko

CARDS = str(Path(__file__).resolve().parent.parent / "data" / "bsim4" / "cards_130nm.lib")


def tarpex_op(netlist):
    """One operating point through the tarpex worker; returns {vector name: value}."""
    exe = shutil.which("tarpex", path=os.path.dirname(sys.executable))
    assert exe, "tarpex is installed next to the interpreter by scripts/setup.sh"
    req = json.dumps({"id": "bsim4", "netlist": netlist, "commands": ["op"]}) + "\n"
    # Only the response is checked: with a BSIM4 device tarpex sometimes dies of a signal
    # at exit, after writing its complete response.
    out = subprocess.run([exe], input=req.encode(), capture_output=True, timeout=60).stdout
    (n,) = struct.unpack_from("<I", out, 0)
    header = json.loads(out[4 : 4 + n])
    assert header["success"], header.get("error")
    values, off = {}, 4 + n
    for v in header["vecs"]:
        count = v["len"] * (2 if v["is_complex"] else 1)
        assert len(out) >= off + 8 * count, "truncated response"
        values[v["name"]] = struct.unpack_from("<%dd" % count, out, off)
        off += 8 * count
    return values


@pytest.fixture(scope="module")
def nch():
    return valko.DcSolver(CARDS, "nch", w=1e-6, l=130e-9)


@pytest.mark.parametrize("model,sign", [("nch_rds", 1.0), ("pch_rds", -1.0)])
def test_series_resistance_solve_matches_ngspice(model, sign):
    biases = [(sign * vg, sign * vd, sign * vb)
              for vg in (0.6, 1.2) for vd in (0.2, 1.2) for vb in (0.0, -0.3)]
    lines = ["agreement", f".include {CARDS}"]
    save = [".save"]
    for k, (vg, vd, vb) in enumerate(biases):
        lines += [f"vg{k} g{k} 0 dc {vg!r}", f"vd{k} d{k} 0 dc {vd!r}", f"vb{k} b{k} 0 dc {vb!r}",
                  f"m{k} d{k} g{k} 0 b{k} {model} w=2e-6 l=180e-9"]
        save += [f"@m{k}[id]", f"@m{k}[gm]", f"@m{k}[gds]"]
    ref = tarpex_op("\n".join(lines + [" ".join(save), ".end"]))
    solver = valko.DcSolver(CARDS, model, w=2e-6, l=180e-9)
    for k, (vg, vd, vb) in enumerate(biases):
        r = solver.solve(vg, vd, 0.0, vb)
        assert r.converged
        # ngspice reports the device's own sign; ids is the current into the drain.
        assert r.ids == pytest.approx(sign * ref[f"@m{k}[id]"][0], rel=1e-4, abs=1e-15)
        assert r.gm == pytest.approx(ref[f"@m{k}[gm]"][0], rel=1e-4, abs=1e-15)
        assert r.gds == pytest.approx(ref[f"@m{k}[gds]"][0], rel=1e-4, abs=1e-15)
        assert abs(r.vds_int) < abs(vd)
        assert r.vd_int == pytest.approx(r.vds_int + r.vs_int)


def test_without_series_resistance(nch):
    r = nch.solve(0.9, 0.7, vs=0.1, vb=-0.1)
    assert (r.converged, r.iterations, r.vd_int, r.vs_int) == (True, 1, 0.7, 0.1)
    assert r.vgs_int == pytest.approx(0.8) and r.vds_int == pytest.approx(0.6)
    assert r.vbs_int == pytest.approx(-0.2)
    assert r.ids > 0 and r.gm > 0 and r.gds > 0 and r.gmbs > 0 and 0 < r.vdsat < 0.6
    assert repr(r) == (f"DcResult(converged=True, ids={r.ids:.4e}, gm={r.gm:.4e}, "
                       f"gds={r.gds:.4e}, vth={r.vth:.4f}, vds_int=0.6000, iters=1)"
                       .replace("e-0", "e-").replace("e+0", "e"))
    assert repr(nch) == "DcSolver(native BSIM4 Newton-Raphson solver)"


def test_failed_solve_is_a_value_not_an_exception():
    s = valko.DcSolver(CARDS, "nch_rds")
    r = s.solve(1.2, 1.2, 0.0, 5.0)  # strongly forward-biased body: Newton gives up
    assert not r.converged
    assert repr(r) == f"DcResult(converged=False, iters={r.iterations})"
    assert (r.ids, r.gm, r.vgs_int) == (0.0, 0.0, 0.0)
    # A NaN bias is a failed evaluation, not a converged NaN operating point.
    nan = valko.DcSolver(CARDS, "nch").solve(math.nan, 1.0)
    assert not nan.converged and nan.iterations == 0 and nan.ids == 0.0


def test_sweeps(nch):
    res = nch.sweep("VGS", 0.0, 1.2, 0.05, vd=0.6)
    assert len(res) == 25
    ids = [r.ids for r in res if r.converged]
    assert len(ids) == 25 and all(b > a for a, b in zip(ids, ids[1:]))
    assert res[-1].ids == nch.solve(0.0 + 24 * 0.05, 0.6).ids  # last point: start + 24 steps
    vds = nch.sweep("vds", 0.0, 1.0, 0.3, vg=1.0, vs=0.1)
    assert [round(r.vds_int, 12) for r in vds] == [0.0, 0.3, 0.6, 0.9]
    assert [round(r.vd_int, 12) for r in vds] == [0.1, 0.4, 0.7, 1.0]
    assert nch.sweep("vbs", 0.0, 1.0, 1e-30) == []  # too many points: none, name unchecked
    assert nch.sweep("vgs", 0.0, 1.0, 0.0) == []
    assert len(nch.sweep("vgs", 0.5, 0.5, 0.0)) == 1
    assert len(nch.sweep("vgs", 1.0, 0.0, 0.1)) == 1
    with pytest.raises(ValueError, match=r"^sweep must be 'vgs' or 'vds', got 'vbs'$"):
        nch.sweep("VBS", 0.0, 1.0, 0.1)


def test_construction_errors(tmp_path):
    missing = str(tmp_path / "missing.lib")
    with pytest.raises(RuntimeError) as e:
        valko.DcSolver(missing, "nch")
    assert str(e.value).startswith(
        f"failed to parse model file '{missing}': BSIM4 model-file I/O error: ")
    empty = tmp_path / "empty.lib"
    empty.write_text("* only a level-49 card\n.model old nmos level=49 vth0=0.7\n")
    with pytest.raises(RuntimeError, match=r"^model 'nch' \(W=1e-06 L=1\.3e-07\) is not defined; "
                                           r"no BSIM4 cards were read in '.*empty\.lib'$"):
        valko.DcSolver(str(empty), "nch")
    with pytest.raises(RuntimeError, match=r"^model 'old' is nmos level 49 at .*empty\.lib:2, "
                                           r"not a BSIM4 card \(level 14 or 54\) in '.*empty\.lib'$"):
        valko.DcSolver(str(empty), "old")
    with pytest.raises(RuntimeError, match=r"^failed to create BSIM4 instance W=0\.000e0 L=1\.300e-7$"):
        valko.DcSolver(CARDS, "nch", w=0.0)
    with pytest.raises(RuntimeError, match=r"^failed to create BSIM4 instance W=1\.000e-6 L=NaN$"):
        valko.DcSolver(CARDS, "nch", l=math.nan)
    v47 = tmp_path / "v47.lib"
    v47.write_text(".model nch nmos level=54 version=4.7.0 vth0=0.45\n")
    with pytest.raises(ValueError, match=r"^model 'nch': BSIM4 card of version 4\.7\.0: ngspice evaluates "
                       r"it with its BSIM4v7 routines, which the native evaluator does not carry"):
        valko.DcSolver(str(v47), "nch")
    with pytest.raises(TypeError):
        valko.DcSolver(CARDS, 3)
    with pytest.raises(TypeError):
        valko.DcSolver(CARDS, "nch").solve("1.0", 0.5)


def test_model_section_and_binned_selection(tmp_path):
    lib = tmp_path / "corners.lib"
    lib.write_text(
        ".lib tt\n.param dv=0\n.lib 'corners.lib' base\n.endl tt\n"
        ".lib ff\n.param dv=-0.05\n.lib 'corners.lib' base\n.endl ff\n"
        ".lib base\n"
        ".model nch.1 nmos level=54 lmin=1e-7 lmax=5e-7 wmin=1e-7 wmax=1e-4 vth0='0.423+dv' toxe=1.85n"
        " u0=0.0491\n"
        ".model nch.2 nmos level=54 lmin=5e-7 lmax=1e-5 wmin=1e-7 wmax=1e-4 vth0='0.5+dv' toxe=1.85n"
        " u0=0.0491\n"
        ".endl base\n.param dv=1\n")
    # The .param outside every section is not read; ff shifts the threshold down.
    tt = valko.DcSolver(str(lib), "nch", l=130e-9, model_section="tt").solve(0.8, 0.8)
    ff = valko.DcSolver(str(lib), "nch", l=130e-9, model_section="FF").solve(0.8, 0.8)
    long_ff = valko.DcSolver(str(lib), "nch", l=1e-6, model_section="ff").solve(0.8, 0.8)
    assert ff.ids > tt.ids
    assert ff.vth == pytest.approx(tt.vth - 0.05, abs=1e-3)
    assert long_ff.ids < ff.ids
    with pytest.raises(RuntimeError, match="not found"):
        valko.DcSolver(str(lib), "nch", model_section="ss")


def test_nr_debug_only_adds_debug_log_lines():
    # The log shown on stderr, so that a line printed behind logging's back would show too.
    code = (
        "import logging, valko\n"
        "logging.basicConfig(level=logging.DEBUG, format='%(name)s %(levelname)s %(message)s')\n"
        f"s = valko.DcSolver({CARDS!r}, 'nch_rds')\n"
        "for r in (s.solve(1.2, 1.2, 0.0, 5.0), s.solve(1.2, 1.2)):\n"
        "    print(repr(r), r.ids, r.vd_int, r.vs_int)\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "VALKO_NR_DEBUG"}
    quiet = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    loud = subprocess.run([sys.executable, "-c", code], env={**env, "VALKO_NR_DEBUG": "1"},
                          capture_output=True, text=True)
    assert quiet.returncode == loud.returncode == 0
    assert quiet.stdout == loud.stdout
    assert "[NR]" not in quiet.stderr
    assert all(l.startswith("valko DEBUG [NR]") for l in loud.stderr.splitlines() if "[NR]" in l)
    lines = [l.removeprefix("valko DEBUG ") for l in loud.stderr.splitlines() if "[NR]" in l]
    assert lines and lines[0] == (
        "[NR] gmin=1.00e-2 FAILED after 100 iters  vg=1.200 vd=1.200 vs=0.000 vb=5.000  "
        + lines[0].split("  ")[-1])
    assert re.fullmatch(r"vd_cur=-?\d+\.\d{4} vs_cur=-?\d+\.\d{4}", lines[0].split("  ")[-1])


def test_native_table_generation_through_the_pool(caplog, tmp_path):
    caplog.set_level(logging.INFO, logger="valko")
    # A PMOS table in magnitudes: evaluated at Vgs = -vgs, Vds = -vds, Vbs = -vbs.
    cfg = valko.LutConfig(model_file=CARDS, model_name="pch", device_type="pmos",
                          widths_values=[1e-6, 2e-6], lengths_values=[130e-9, 180e-9],
                          vgs=(0.0, 1.2, 0.1), vds=(0.0, 1.2, 0.3), vbs_values=[0.0, -0.2],
                          op_params=["vth", "cgg"], use_native_bsim4=True)
    logged = lambda: [r.getMessage() for r in caplog.records if r.name == "valko"]
    with valko.SimulationPool(workers=1) as pool:
        lut = pool.generate_lut(cfg)
        assert any(("[native BSIM4] 2 W \u00d7 2 Vbs \u00d7 2 L \u00d7 13 Vgs \u00d7 5 Vds = 520 points"
                    "  (model: pch  bins: [pch]  BSIM4 4.8 (ngspice's bsim4))") in m for m in logged())
        table = lut.table
        assert (table.device_type, table.derivatives) == ("pmos", "simulator")
        idd = np.reshape(table.id, table.full_shape)
        gm = np.reshape(table.gm, table.full_shape)
        vth = np.reshape(table.vth, table.full_shape)
        assert list(table.extracted_op_params) == ["cgg", "vth"]
        # Without series resistance the solver evaluates at the terminals: the same
        # threshold (ngspice's, positive for a p-device) and model gm; the table's id is
        # the whole drain terminal current, the solver's the channel's.
        for w, width in enumerate(table.widths):
            for l, length in enumerate(table.lengths):
                s = valko.DcSolver(CARDS, "pch", w=width, l=length)
                for b, vbs in enumerate(table.vbs_values):
                    for g, vgs in enumerate(table.vgs):
                        for d, vds in enumerate(table.vds):
                            r = s.solve(-vgs, -vds, 0.0, -vbs)
                            assert vth[w, b, l, g, d] == -r.vth
                            assert gm[w, b, l, g, d] == r.gm
                            # They differ by the drain junction's reverse current and
                            # its gmin shunt (1e-12 S x |Vbd|): a few pA here.
                            assert idd[w, b, l, g, d] == pytest.approx(-r.ids, abs=5e-12)
        assert idd[0, 0, 0, -1, -1] > 1e-5
        assert gm[0, 0, 0, -1, -1] > 0

        # Negative ranges for a PMOS are refused when the configuration is made.
        with pytest.raises(ValueError, match=r"^PMOS tables are characterised in magnitudes: give vgs "
                           r"and vds ranges as non-negative \|Vgs\|, \|Vds\| values$"):
            valko.LutConfig(model_file=CARDS, model_name="pch", device_type="pmos",
                            vgs=(0.0, -1.2, -0.1), vds=(0.0, 1.2, 0.3), use_native_bsim4=True)

        # A file without BSIM4 cards is declined and the ngspice path takes over.
        lib = tmp_path / "b3.lib"
        lib.write_text(".model nch nmos level=49 version=3.3.0\n")
        small = valko.LutConfig(model_file=str(lib), model_name="nch", vgs=(0.0, 1.0, 0.5),
                                vds=(0.0, 1.0, 0.5), use_native_bsim4=True)
        caplog.clear()
        fallback = pool.generate_lut(small)
        assert f"[native] model 'nch' is nmos level 49 at {lib}:1, not BSIM4" in logged()
        assert "[native] falling back to ngspice path" in logged()
        assert np.reshape(fallback.table.id, fallback.table.full_shape)[0, 0, 0, -1, -1] > 0


def test_what_the_bsim4_routines_print_goes_to_the_log(tmp_path, caplog, capfd):
    # pbs below 0.1 is clamped by the temperature routine, which says so; ngspice prints
    # the same line for the same card, and valko hands it to the "valko" logger instead.
    text = Path(CARDS).read_text()
    card = tmp_path / "clamped.lib"
    card.write_text(text.replace("mjs=0.5 pbs=1 cjs=0.0005", "mjs=0.5 pbs=0.05 cjs=0.0005", 1))
    deck = tmp_path / "op.cir"
    deck.write_text(f"clamp\n.include {card}\nM1 d g 0 0 nch W=1u L=130n\nVd d 0 1\nVg g 0 1\n.op\n.end\n")
    ngspice = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True, timeout=60)
    line = "Given pbs is less than 0.1. Pbs is set to 0.1."
    assert line in ngspice.stdout + ngspice.stderr

    caplog.set_level(logging.INFO, logger="valko")
    capfd.readouterr()
    cfg = valko.LutConfig(model_file=str(card), model_name="nch", lengths_values=[130e-9, 180e-9],
                          vgs=(0.0, 1.2, 0.6), vds=(0.0, 1.2, 0.6), use_native_bsim4=True)
    with valko.SimulationPool(workers=1) as pool:
        pool.generate_lut(cfg, progress=False)
    valko.DcSolver(str(card), "nch", w=1e-6, l=130e-9)
    logged = [r.getMessage() for r in caplog.records if r.name == "valko" and r.levelno == logging.WARNING]
    assert logged.count("BSIM4: " + line) == 2  # once for the table, once for the solver
    out, err = capfd.readouterr()
    assert line not in out and line not in err
