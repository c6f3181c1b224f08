"""Table generation through the pool with real ngspice, its fall-backs and the Lut class."""

import json
import logging
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import valko

PROXY = Path(__file__).parent / "proxy_worker.py"
LEVEL3 = (".model nch nmos level=3 tox=10n vth0=0.7 kp=80u gamma=0.5 phi=0.6 lambda=0.01 +nsub=1e17 "
          "nss=0 nfs=1e11 xj=0.2u ld=0.05u delta=0 theta=0.1 eta=0 kappa=0.2")
# ngspice's BSIM4 (level 14) with its default parameters: enough for every OP quantity.
BSIM4 = ".model nch nmos level=14 version=4.8"


@pytest.fixture
def proxied(tmp_path, monkeypatch):
    """A pool whose workers log every request and fail those matching `rules`."""
    exe = tmp_path / "proxy-worker"
    exe.write_text(f"#!{sys.executable}\nimport runpy\nrunpy.run_path({str(PROXY)!r}, run_name='__main__')\n")
    exe.chmod(0o755)
    log = tmp_path / "requests.log"
    monkeypatch.setenv("PROXY_LOG", str(log))
    pools = []

    def make(rules=None, workers=2):
        monkeypatch.setenv("PROXY_RULES", json.dumps(rules or {}))
        pool = valko.SimulationPool(workers=workers, worker_exe=str(exe))
        pools.append(pool)
        return pool

    def requests():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    yield make, requests
    for p in pools:
        p.close()


def ngspice_sweep(model, w, l, vbs, vgs, vds, name="nch"):
    """The model's channel current @m1[id], gm and gds and the drain terminal current of the
    same test bench run by the ngspice program with gmin = 0, each [vgs][vds]."""
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "id.txt"
        cir = Path(d) / "tb.cir"
        cir.write_text(f"""tb
{model}
M1 drain gate source bulk {name} W={w:.3e} L={l:.3e}
Vds drain source dc 0
Vgs gate source dc 0
Vbs bulk source dc {vbs:.3e}
Vs source 0 dc 0
.options gmin=0
.dc Vds {vds[0]} {vds[1]} {vds[2]} Vgs {vgs[0]} {vgs[1]} {vgs[2]}
.save vds#branch @m1[id] @m1[gm] @m1[gds]
.control
set numdgt=17
run
wrdata {out} i(vds) @m1[id] @m1[gm] @m1[gds]
.endc
.end
""")
        # ngspice -b exits 1 after the warning about the card's level-3 extras; the data are written.
        subprocess.run(["ngspice", "-b", str(cir)], capture_output=True, timeout=60)
        samples = np.loadtxt(out)
    n_vds = int(round((vds[1] - vds[0]) / vds[2])) + 1
    column = lambda k: samples[:, 2 * k + 1].reshape(-1, n_vds)
    return column(1), column(2), column(3), -column(0)


def logged(caplog, level=logging.DEBUG):
    """The "valko" logger's messages at `level` and above."""
    return [r.getMessage() for r in caplog.records if r.name == "valko" and r.levelno >= level]


def finite_differences(rows, h, axis):
    """Central differences inside, one-sided at the ends."""
    rows = np.moveaxis(np.asarray(rows, dtype=float), axis, 0)
    d = np.empty_like(rows)
    d[1:-1] = (rows[2:] - rows[:-2]) / (2 * h)
    d[0] = (rows[1] - rows[0]) / h
    d[-1] = (rows[-1] - rows[-2]) / h
    return np.moveaxis(d, 0, axis)


def test_builtin_nmos_one_request_per_pair_and_matches_ngspice(proxied, capfd, caplog):
    caplog.set_level(logging.DEBUG, logger="valko")
    make, requests = proxied
    vgs, vds = (0.0, 1.8, 0.05), (0.0, 1.8, 0.1)
    cfg = valko.LutConfig(widths_values=[5e-6, 10e-6], lengths_values=[0.5e-6, 1e-6],
                          vbs_values=[-0.3, 0.0], vgs=vgs, vds=vds)
    lut = make().generate_lut(cfg)
    # Nothing on the console: the lines go to logging, the bar only on a terminal.
    assert capfd.readouterr().out == ""
    # One probe for the model's own gm/gds, then one request per pair.
    assert sorted(r["id"] for r in requests()) == ["lut-w0-l0", "lut-w0-l1", "lut-w1-l0", "lut-w1-l1",
                                                    "probe-gm-gds"]
    info, debug = logged(caplog, logging.INFO), logged(caplog)
    assert not any("probing" in m or "detected device path" in m for m in info)
    assert "2 W × 2 Vbs × 2 L × 37 Vgs × 19 Vds  → 4 tasks (1 Vgs chunk(s) per task, chunks + Vbs folded " \
           "into each request)" in info
    [report] = [m for m in debug if "LUT timing breakdown" in m]
    assert report not in info  # the report is DEBUG only
    # The level-3 card's ignored parameters, once per generation.
    warnings = logged(caplog, logging.WARNING)
    assert warnings.count("ngspice: unrecognized parameter (vth0) - ignored") == 1
    assert lut.extracted_op_params == []
    assert lut.shape == (2, 2, 2, 37, 19)
    idd, gm, gds, terminal = (np.reshape(getattr(lut, f), lut.shape) for f in ("id", "gm", "gds", "id_terminal"))
    for wi, w in enumerate([5e-6, 10e-6]):
        for vi, vbs in enumerate([-0.3, 0.0]):
            for li, l in enumerate([0.5e-6, 1e-6]):
                ref_id, ref_gm, ref_gds, ref_terminal = ngspice_sweep(LEVEL3, w, l, vbs, vgs, vds)
                np.testing.assert_allclose(idd[wi, vi, li], ref_id, rtol=1e-9, atol=1e-18)
                np.testing.assert_allclose(terminal[wi, vi, li], ref_terminal, rtol=1e-9, atol=1e-18)
                # The model's own derivatives, not differences of Id.
                np.testing.assert_allclose(gm[wi, vi, li], ref_gm, rtol=1e-9, atol=1e-18)
                np.testing.assert_allclose(gds[wi, vi, li], ref_gds, rtol=1e-9, atol=1e-18)


@pytest.mark.parametrize("vgs, n_chunks, sizes", [
    ((0.0, 1.8, 0.05), None, [37]),
    ((0.0, 2.49, 0.01), None, [84, 84, 82]),
    ((0.0, 1.8, 0.05), 4, [10, 10, 10, 7]),
])
def test_chunking(proxied, caplog, vgs, n_chunks, sizes):
    caplog.set_level(logging.INFO, logger="valko")
    make, requests = proxied
    cfg = valko.LutConfig(vgs=vgs, vds=(0.0, 1.8, 0.3))
    lut = make(workers=1).generate_lut(cfg, n_chunks)
    assert any(f"→ 1 tasks ({len(sizes)} Vgs chunk(s) per task" in m for m in logged(caplog))
    [req] = [r for r in requests() if r["id"].startswith("lut-")]
    # Chunk 0 is the netlist's own sweep, each later chunk one dc command of the request.
    ranges = [req["dc_line"].split()[6:9]] + [c.split()[6:9] for c in req["commands"] if c.startswith("dc ")]
    counts = [int(round((float(b) - float(a)) / float(s))) + 1 for a, b, s in ranges]
    assert counts == sizes
    assert lut.id.shape == (sum(sizes), 7)


def test_op_parameters_probing_and_warnings(proxied, caplog):
    caplog.set_level(logging.INFO, logger="valko")
    make, requests = proxied
    pool = make()
    cfg = valko.LutConfig(model_card=BSIM4, lengths_values=[0.5e-6, 1e-6], vgs=(0.0, 1.2, 0.1),
                          vds=(0.0, 1.2, 0.2), op_params=["CGG", "cgs", "cgd", "vth"])
    lut = pool.generate_lut(cfg)
    out = logged(caplog)
    # (an unknown name such as "foo" is refused by LutConfig itself, see test_lut.py)
    assert "detected device path: m1" in out
    assert "probing OP parameter support …" in out
    assert "→ extracting 4 OP parameter(s): [cgg, cgs, cgd, vth]" in out
    assert lut.extracted_op_params == ["cgg", "cgs", "cgd", "vth"]
    ids = [r["id"] for r in requests()]
    assert ids[0] == "detect-dev-path"
    assert sorted(ids[1:6]) == ["probe-cgd", "probe-cgg", "probe-cgs", "probe-gm-gds", "probe-vth"]
    cgg, vth = np.asarray(lut.cgg), np.asarray(lut.vth)
    assert cgg.shape == vth.shape == lut.id.shape
    assert np.all(np.isfinite(cgg)) and np.all(cgg > 0)
    assert 0.1 < vth[0, 0, 0] < 1.0
    assert np.asarray(lut.ft).shape == lut.id.shape

    # The Level-3 model has no cgg or vth: both are warned about and left out.
    cfg = valko.LutConfig(lengths_values=[1e-6], vgs=(0.0, 1.8, 0.2), vds=(0.0, 1.8, 0.6),
                          op_params=["cgg", "cgs", "vth"])
    caplog.clear()
    lut = pool.generate_lut(cfg)
    for name in ("cgg", "vth"):
        assert (f"warning: model does not support OP parameter '{name}' — it will be absent from the LUT"
                in logged(caplog, logging.WARNING))
    assert "→ extracting 1 OP parameter(s): [cgs]" in logged(caplog)
    assert lut.extracted_op_params == ["cgs"]
    assert np.asarray(lut.cgg).size == 0 and np.asarray(lut.cgs).shape == lut.id.shape


def test_simulator_rejecting_alter_falls_back_per_vbs(proxied, caplog):
    caplog.set_level(logging.INFO, logger="valko")
    make, requests = proxied
    cfg = valko.LutConfig(lengths_values=[0.5e-6, 1e-6], vbs_values=[-0.4, 0.0], vgs=(0.0, 1.8, 0.1),
                          vds=(0.0, 1.8, 0.3))
    reference = make().generate_lut(cfg)
    lut = make({"command_contains": "alter", "error": "stderr Error: unknown command alter"}).generate_lut(cfg)
    err = logged(caplog)
    for l in ("5.000e-7", "1.000e-6"):
        assert f"[retry] W=1.000e-5 L={l}: alter not supported, falling back to per-chunk" in err
        assert f"[retry] W=1.000e-5 L={l} chunk 0: alter @Vbs[dc] not supported, retrying per Vbs" in err
    np.testing.assert_allclose(lut.id, reference.id, rtol=1e-9, atol=1e-18)
    assert {r["id"] for r in requests()} >= {"lut-w0-l1-v0-c0", "lut-w0-l1-v1-c0"}


def test_bisection_of_op_parameters(proxied, caplog):
    # Every table request that asks for vth fails; probing (ids "probe-...") still works.
    caplog.set_level(logging.INFO, logger="valko")
    make, requests = proxied
    pool = make({"id_contains": "lut-", "vector_contains": "[vth]"}, workers=1)
    cfg = valko.LutConfig(model_card=BSIM4, vgs=(0.2, 1.2, 0.2), vds=(0.0, 1.2, 0.4),
                          op_params=["cgg", "cgs", "cgd", "vth", "vdsat"])
    lut = pool.generate_lut(cfg)
    subs = [r for r in requests() if "-sub" in r["id"]]
    assert [r["id"].rsplit("-sub", 1)[1] for r in subs] == ["2", "3", "1", "2", "1", "1"]
    names = [[v.split("[")[1].rstrip("]") for v in r["return_vectors"][1:]] for r in subs]
    assert names == [["cgg", "cgs"], ["cgd", "vth", "vdsat"], ["cgd"], ["vth", "vdsat"], ["vth"], ["vdsat"]]
    warned = [m for m in logged(caplog, logging.WARNING) if "filling with NaN" in m]
    assert warned == ["[retry] W=1.000e-5 L=5.000e-7 Vbs=0.000e0 chunk 0: parameter 'vth' unavailable — "
                      "filling with NaN"]
    assert any("full-params sweep crashed, falling back to bisect" in m for m in logged(caplog))
    # The drain-current request kept the simulator's gm and gds.
    [idonly] = [r for r in requests() if r["id"].endswith("-idonly")]
    assert idonly["return_vectors"] == ["vds#branch", "@m1[id]", "@m1[gm]", "@m1[gds]"]
    assert np.all(np.isnan(lut.vth))
    for name in ("cgg", "cgs", "cgd", "vdsat"):
        assert np.all(np.isfinite(getattr(lut, name))), name


def test_id_only_failure_ends_generation(proxied):
    make, _ = proxied
    pool = make({"id_contains": "lut-", "error": "stderr Error: refused"}, workers=1)
    with pytest.raises(RuntimeError) as exc:
        pool.generate_lut(valko.LutConfig(vgs=(0.0, 1.8, 0.3), vds=(0.0, 1.8, 0.6)))
    assert str(exc.value) == ("simulation failed: W=1.000e-5 L=5.000e-7 Vbs=0.000e0 chunk 0 "
                              "Id-only failed: stderr Error: refused")


def test_generate_lut_argument_checks():
    pool = valko._SimulationPool(workers=1)
    with pytest.raises(TypeError):
        pool.generate_lut({"vgs": (0, 1, 0.1)})
    with pytest.raises(ValueError):
        pool.generate_lut(valko.LutConfig(), 0)


def test_lut_cache_design_and_plot(proxied, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    make, requests = proxied
    pool = make()
    cfg = valko.LutConfig(model_card=BSIM4, lengths_values=[0.2e-6, 0.5e-6, 1e-6], vgs=(0.0, 1.2, 0.02),
                          vds=(0.0, 1.2, 0.1), op_params=["cgs", "cgd"])
    lut = pool.generate_lut(cfg, cache=True)
    n_requests = len(requests())
    again = pool.generate_lut(cfg, cache=True)
    assert len(requests()) == n_requests  # loaded from the cache, nothing simulated
    np.testing.assert_array_equal(again.id, lut.id)
    assert Path(valko.lut_cache_path(valko.lut_cache_key(cfg))).is_file()

    assert isinstance(lut, valko.Lut) and lut.full_shape == (1, 1, 3, 61, 13)
    d = lut.design(gm_id=12, ids=50e-6)
    # checked on the device itself: within the verification's aim of 0.2 %
    assert d.gm_over_id == pytest.approx(12, rel=2e-3) and d.id == pytest.approx(50e-6, rel=2e-3)
    assert d.source in ("native", "ngspice") and d.evaluations >= 1

    png = tmp_path / "charts.png"
    fig = lut.plot(png, vds=0.6)
    assert png.stat().st_size > 10_000
    assert [ax.get_title() for ax in fig.axes] == ["gm/Id", "Current density", "Intrinsic gain",
                                                  "Transit frequency"]
    assert len(fig.axes[0].lines) == 3  # one curve per length
    c = lut.curves(vds=0.6)
    assert c["vds"] == pytest.approx(0.6)
    # In weak inversion gm/Id of a MOSFET cannot exceed q/(n k T) < 1/Vt (inner points: the
    # one-sided differences at the ends overshoot on an exponential).
    assert 20 < np.nanmax(c["gm_id"][:, 1:-1]) < 1 / 0.02585
