"""Table generation through the pool on realistic cards and a foundry-style kit, checked
against the ngspice program on the same lines: kit files by absolute path from a read-only
directory, ngspice's own error lines, one OpenMP thread per worker, the simulator's gm/gds,
PMOS in magnitudes, and what the generation tells the user."""

import logging
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import valko
from conftest import shared_dir

MODELS = shared_dir() / "models"
PTM_N, PTM_P = MODELS / "NMOS_VTH.inc", MODELS / "PMOS_VTH.inc"


def card_body(path):
    """The PTM card's parameter lines, after its .model line."""
    lines = Path(path).read_text().splitlines()
    start = next(i for i, l in enumerate(lines) if l.lower().startswith(".model"))
    return [l for l in lines[start + 1:] if l.strip()]


def write_kit(root):
    """A foundry-style kit: a global-parameter file, and a library whose tt section sets a
    statistical parameter and pulls the binned cards from a nested .lib of the same file."""
    root.mkdir(parents=True)
    (root / "globals.inc").write_text("* global parameters\n.param vth0_n = 0.6078 toxe_g = 1.63e-9\n")
    body = card_body(PTM_N)

    def binned(n, lmin, lmax, shift):
        out = [f".model nch.{n} nmos level=54 lmin={lmin} lmax={lmax} wmin=1e-7 wmax=1e-3"]
        for line in body:
            line = re.sub(r"vth0\s*=\s*0\.6078", f"vth0 = {{vth0_n + dvth_n + {shift}}}", line)
            out.append(re.sub(r"toxe\s*=\s*1\.63e-09", "toxe = {toxe_g}", line))
        return out

    lib = ["* foundry-style kit", ".lib tt", ".param dvth_n = agauss(0, 0, 3)",
           ".lib 'models.lib' core", ".endl tt", "", ".lib core"]
    lib += binned(1, "1e-8", "1e-7", "0") + binned(2, "1e-7", "1e-5", "2*(0.01+0.005)")
    lib += [".endl core", ""]
    (root / "models.lib").write_text("\n".join(lib))


def ngspice_b(model_lines, w, l, vbs, vgs, vds, name="nch", pmos=False):
    """Id (the channel's @m1[id]), gm, gds and the drain terminal current from `ngspice -b`
    on the same model lines ([vgs][vds]), with the tables' options (gmin = 0, sub-pA currents
    resolved); a PMOS is biased at -vgs, -vds, -vbs and its |Id| returned."""
    import tempfile
    s = -1 if pmos else 1
    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "o.txt"
        cir = Path(d) / "tb.cir"
        cir.write_text(f"""tb
{model_lines}
M1 drain gate 0 bulk {name} W={w:.3e} L={l:.3e}
Vds drain 0 dc 0
Vgs gate 0 dc 0
Vbs bulk 0 dc {s * vbs:.3e}
.options gmin=0 abstol=1e-18
.dc Vds {s * vds[0]} {s * vds[1]} {s * vds[2]} Vgs {s * vgs[0]} {s * vgs[1]} {s * vgs[2]}
.save vds#branch @m1[id] @m1[gm] @m1[gds]
.control
set numdgt=17
run
wrdata {out} i(vds) @m1[id] @m1[gm] @m1[gds]
.endc
.end
""")
        run = subprocess.run(["ngspice", "-b", str(cir)], capture_output=True, text=True, timeout=120)
        assert out.is_file(), run.stdout + run.stderr
        samples = np.loadtxt(out)
    n_vds = int(round((vds[1] - vds[0]) / vds[2])) + 1
    column = lambda k: samples[:, 2 * k + 1].reshape(-1, n_vds)
    return column(1), column(2), column(3), -s * column(0)


def logged(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "valko" and r.levelno >= level]


@pytest.fixture
def readonly_kit(tmp_path, monkeypatch):
    """The kit in a read-only directory, the caller one level above it (relative names)."""
    kit = tmp_path / "pdk" / "kit"
    write_kit(kit)
    monkeypatch.chdir(tmp_path / "pdk")
    os.chmod(kit, 0o555)
    yield kit
    os.chmod(kit, 0o755)


def test_foundry_kit_from_a_read_only_directory_matches_ngspice(readonly_kit, caplog):
    caplog.set_level(logging.INFO, logger="valko")
    before = sorted(p.name for p in readonly_kit.iterdir())
    cfg = valko.LutConfig(model_file="kit/models.lib", model_section="tt", model_card=".include kit/globals.inc",
                          lengths_values=[45e-9, 300e-9], vgs=(0.0, 1.0, 0.1), vds=(0.0, 1.0, 0.1))
    with valko.SimulationPool(workers=2) as pool:
        lut = pool.generate_lut(cfg)
    assert sorted(p.name for p in readonly_kit.iterdir()) == before  # nothing written beside the kit
    assert lut.id.shape == (2, 11, 11)
    lines = f".include {readonly_kit}/globals.inc\n.lib {readonly_kit}/models.lib tt"
    for li, l in enumerate([45e-9, 300e-9]):  # one length in each bin
        ref_id, ref_gm, ref_gds, ref_terminal = ngspice_b(lines, 10e-6, l, 0.0, (0.0, 1.0, 0.1), (0.0, 1.0, 0.1))
        np.testing.assert_allclose(lut.id[li], ref_id, rtol=1e-9, atol=1e-15)
        np.testing.assert_allclose(lut.id_terminal[li], ref_terminal, rtol=1e-9, atol=1e-15)
        np.testing.assert_allclose(lut.gm[li], ref_gm, rtol=1e-9, atol=1e-15)
        np.testing.assert_allclose(lut.gds[li], ref_gds, rtol=1e-9, atol=1e-15)


@pytest.mark.parametrize("change, expected", [
    # A model name the kit does not have.
    ({"model_name": "pch"}, "could not find a valid modelname"),
    # The global-parameter file left out: its parameters are undefined in the cards.
    ({"model_card": ""}, "Undefined parameter [toxe_g]"),
])
def test_kit_failures_carry_ngspice_lines(readonly_kit, change, expected):
    args = dict(model_file="kit/models.lib", model_section="tt", model_card=".include kit/globals.inc",
                vgs=(0.0, 1.0, 0.5), vds=(0.0, 1.0, 0.5))
    args.update(change)
    with valko.SimulationPool(workers=1) as pool:
        with pytest.raises(RuntimeError) as exc:
            pool.generate_lut(valko.LutConfig(**args))
    assert expected in str(exc.value)


def worker_pids():
    """Child processes of this process (the pool's workers)."""
    pids = set()
    for task in Path("/proc/self/task").iterdir():
        text = (task / "children").read_text().split()
        pids.update(int(p) for p in text)
    return pids


BSIM4_SWEEP = """bsim4 sweep
.model nch nmos level=14 version=4.8
M1 d g 0 0 nch W=1u L=100n
Vd d 0 1
Vg g 0 1
.dc Vd 0 1 0.1 Vg 0 1 0.1
.end"""


def test_one_openmp_thread_per_worker_whatever_spiceinit_says(tmp_path, monkeypatch):
    # The user's .spiceinit (read by ngspice at start-up from the working directory and
    # HOME) asks for four threads and sets a marker that shows it was read.
    (tmp_path / ".spiceinit").write_text("set num_threads=4\nset valko_marker=7\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    before = worker_pids()
    with valko.SimulationPool(workers=1) as pool:
        res = pool.run_simulation(BSIM4_SWEEP, ["echo marker=$valko_marker threads=$num_threads", "run"])
        assert res.success, res.log
        assert any("marker=7 threads=1" in line for line in res.log), res.log
        [pid] = worker_pids() - before
        # libgomp keeps its team threads alive after a parallel region: one thread means
        # the BSIM4 load ran on one.
        assert len(list(Path(f"/proc/{pid}/task").iterdir())) == 1
        # A request's own setting holds for that request alone: its worker ends after it,
        # and the next request's worker runs on one thread again.
        res = pool.run_simulation(BSIM4_SWEEP, ["set num_threads=3", "echo threads=$num_threads", "run"])
        assert res.success, res.log
        assert any("threads=3" in line for line in res.log), res.log
        assert any("'set num_threads=3' outlasts the request" in line for line in res.log), res.log
        res = pool.run_simulation(BSIM4_SWEEP, ["echo threads=$num_threads", "run"])
        assert any("threads=1" in line for line in res.log), res.log
        [new_pid] = worker_pids() - before - {pid}  # the old one may still be on its way out
        assert len(list(Path(f"/proc/{new_pid}/task").iterdir())) == 1


def test_simulator_derivatives_against_finite_differences():
    vgs, vds = (0.0, 1.0, 0.05), (0.0, 1.0, 0.05)
    cfg = valko.LutConfig(model_file=str(PTM_N), model_name="NMOS_VTH", lengths_values=[45e-9],
                          vgs=vgs, vds=vds)
    with valko.SimulationPool(workers=1) as pool:
        lut = pool.generate_lut(cfg)
    ref_id, ref_gm, ref_gds, _ = ngspice_b(f".include {PTM_N}", 10e-6, 45e-9, 0.0, vgs, vds, name="NMOS_VTH")
    np.testing.assert_allclose(lut.id, ref_id, rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(lut.gm, ref_gm, rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(lut.gds, ref_gds, rtol=1e-9, atol=1e-15)
    # What the table held before: differences of Id on the grid, far off at low Vds
    # (interior points, Vgs >= 0.3 V).
    fd_gds = np.gradient(np.asarray(lut.id), 0.05, axis=1, edge_order=1)
    rel = np.abs(fd_gds - ref_gds)[6:-1, 1:-1] / ref_gds[6:-1, 1:-1]
    assert rel.max() > 0.2


def test_sweeps_without_derivatives_fall_back_to_finite_differences(tmp_path, monkeypatch, caplog):
    """When the sweeps cannot return gm/gds, the whole table holds differences of Id."""
    import json
    import sys
    caplog.set_level(logging.INFO, logger="valko")
    proxy = Path(__file__).parent / "proxy_worker.py"
    exe = tmp_path / "proxy-worker"
    exe.write_text(f"#!{sys.executable}\nimport runpy\nrunpy.run_path({str(proxy)!r}, run_name='__main__')\n")
    exe.chmod(0o755)
    monkeypatch.setenv("PROXY_LOG", str(tmp_path / "requests.log"))
    monkeypatch.setenv("PROXY_RULES", json.dumps({"id_contains": "lut-", "vector_contains": "[gds]"}))
    cfg = valko.LutConfig(model_card=".model nch nmos level=14 version=4.8", vgs=(0.0, 1.2, 0.1),
                          vds=(0.0, 1.2, 0.2))
    with valko.SimulationPool(workers=1, worker_exe=str(exe)) as pool:
        lut = pool.generate_lut(cfg)
    idd = np.asarray(lut.id)
    np.testing.assert_allclose(lut.gm, np.gradient(idd, 0.1, axis=0, edge_order=1), rtol=1e-12, atol=1e-20)
    np.testing.assert_allclose(lut.gds, np.gradient(idd, 0.2, axis=1, edge_order=1), rtol=1e-12, atol=1e-20)
    assert any("retrying the drain current alone" in m for m in logged(caplog, logging.INFO))


def test_pmos_in_magnitudes_matches_ngspice():
    vgs, vds = (0.0, 1.0, 0.25), (0.0, 1.0, 0.25)
    cfg = valko.LutConfig(device_type="pmos", model_file=str(PTM_P), model_name="PMOS_VTH",
                          lengths_values=[45e-9, 100e-9], vbs_values=[-0.2, 0.0], widths_values=[2e-6],
                          vgs=vgs, vds=vds)
    with valko.SimulationPool(workers=2) as pool:
        lut = pool.generate_lut(cfg)
    idd, gm, gds, terminal = (np.reshape(getattr(lut, f), lut.shape) for f in ("id", "gm", "gds", "id_terminal"))
    assert list(lut.table.vbs_values) == [-0.2, 0.0]
    for vi, vbs in enumerate([-0.2, 0.0]):
        for li, l in enumerate([45e-9, 100e-9]):
            ref_id, ref_gm, ref_gds, ref_terminal = ngspice_b(f".include {PTM_P}", 2e-6, l, vbs, vgs, vds,
                                                              name="PMOS_VTH", pmos=True)
            np.testing.assert_allclose(idd[0, vi, li], ref_id, rtol=1e-9, atol=1e-15)
            np.testing.assert_allclose(terminal[0, vi, li], ref_terminal, rtol=1e-9, atol=1e-15)
            np.testing.assert_allclose(gm[0, vi, li], ref_gm, rtol=1e-9, atol=1e-15)
            np.testing.assert_allclose(gds[0, vi, li], ref_gds, rtol=1e-9, atol=1e-15)
    on = idd[0, 1, 0, -1, -1]  # |Vgs| = |Vds| = 1 V, Vbs = 0
    assert on > 1e-5 and gm[0, 1, 0, -1, -1] > 0 and gds[0, 1, 0, -1, -1] > 0
    assert abs(idd[0, 1, 0, 0, -1]) < 1e-3 * on  # off at Vgs = 0 (not forward-biased)
    # Reverse body bias (vbs = -0.2: Vbs = +0.2 V on the PMOS) lowers the current.
    assert idd[0, 0, 0, -1, -1] < on


@pytest.mark.parametrize("vgs, vds", [((-1.0, 0.0, 0.1), (0.0, 1.0, 0.1)), ((0.0, 1.0, 0.1), (0.0, -1.0, -0.1))])
def test_pmos_negative_ranges_refused(vgs, vds):
    # refused when the configuration is made, before any pool or path sees it
    with pytest.raises(ValueError) as exc:
        valko.LutConfig(device_type="pmos", vgs=vgs, vds=vds)
    assert str(exc.value) == ("PMOS tables are characterised in magnitudes: give vgs and vds ranges as "
                              "non-negative |Vgs|, |Vds| values")


def test_progress_and_verbose_go_to_stderr(capfd):
    cfg = valko.LutConfig(lengths_values=[0.5e-6, 1e-6], vgs=(0.0, 1.8, 0.3), vds=(0.0, 1.8, 0.6))
    with valko.SimulationPool(workers=1) as pool:
        pool.generate_lut(cfg, progress=False)
        quiet = capfd.readouterr()
        pool.generate_lut(cfg, progress=True, verbose=True)
        loud = capfd.readouterr()
    assert quiet.out == quiet.err == "" and loud.out == ""
    assert "] 2/2 W-L pairs" in loud.err and "points/s" in loud.err
    assert "LUT timing breakdown" in loud.err and "1 W × 1 Vbs × 2 L" in loud.err
    # Warnings are logging's business, not the verbose copy's.
    assert "unrecognized parameter" not in loud.err


def test_interrupted_generation_keeps_logging_safely(caplog):
    """Ctrl-C abandons a generation that goes on in the background: its log lines must
    land somewhere that still exists, and the pool must keep serving."""
    caplog.set_level(logging.DEBUG, logger="valko")
    cfg = valko.LutConfig(model_file=str(PTM_N), model_name="NMOS_VTH",
                          lengths_values=list(np.geomspace(45e-9, 1e-6, 12)), vgs=(0.0, 1.0, 0.005),
                          vds=(0.0, 1.0, 0.01))
    with valko.SimulationPool(workers=2) as pool:
        threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGINT)).start()
        with pytest.raises(KeyboardInterrupt):
            pool.generate_lut(cfg, progress=False)
        time.sleep(1.5)  # the abandoned requests finish and their lines are logged
        small = valko.LutConfig(model_file=str(PTM_N), model_name="NMOS_VTH", lengths_values=[1e-7],
                                vgs=(0.0, 1.0, 0.5), vds=(0.0, 1.0, 0.5))
        assert np.reshape(pool.generate_lut(small, progress=False).id, -1)[-1] > 1e-5
