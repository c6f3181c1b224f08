"""A table's currents and capacitances against ngspice itself, through the pool and natively.

id is ngspice's @m[id] (the channel current, the one gm and gds are the derivatives of) and
id_terminal the drain terminal current, both without the simulator's gmin. The capacitances
ngspice reports (@m[cgg], @m[cdd], @m[css], @m[capbd], @m[capbs]) are compared with its
values; those it does not report, the overlaps and each terminal's whole capacitance, with an
AC analysis of the same device at the same bias: at omega = 1 rad/s, with every terminal
held by a source and one of them driven, Im(I_x) / omega is dQx/dVdriven of the whole device.
Instance parameters go on the oracle's device lines as the table's configuration gives them.

Cards: the 45 nm predictive cards in ../shared/models (version 4.0: ngspice's BSIM4v5), read in
place. Their instances have a gate resistance and a body network (rgatemod = rbodymod = 1);
an AC analysis at a terminal then also sees those resistances times gm and gmbs (0.2 % of
cdd and css), so the capacitance oracle runs instances with both switched off.
"""

import logging
import math
import re
import shutil
import subprocess

import numpy as np
import pytest

import valko
from conftest import shared_dir
from spice_raw import read_raw

MODELS = shared_dir() / "models"
CARDS = {"nmos": (f".include {MODELS / 'NMOS_VTH.inc'}", "NMOS_VTH"),
         "pmos": (f".include {MODELS / 'PMOS_VTH.inc'}", "PMOS_VTH")}
# No gate resistance, no body network: the AC analysis sees the device's own capacitances.
QUIET = {"rgatemod": 0, "rbodymod": 0}
LAYOUT = {**QUIET, "ad": 2e-13, "pd": 2.4e-6, "as": 3e-13, "ps": 2.8e-6, "nf": 2, "m": 3}
CAPS = ["cgg", "cgs", "cgd", "cgb", "cdd", "css", "capbd", "capbs", "cgdo", "cgso", "cgbo",
        "cgg_total", "cdd_total", "css_total"]
W, L = 2e-6, 0.2e-6
VGS = VDS = (0.0, 1.0, 0.25)
VBS = [-0.3, 0.0]

pytestmark = pytest.mark.skipif(shutil.which("ngspice") is None, reason="needs ngspice")


@pytest.fixture(scope="module")
def pool():
    with valko.SimulationPool(workers=1) as p:
        yield p


def axis(r):
    return [float(v) for v in np.arange(r[0], r[1] + r[2] / 2, r[2])]


def run_ngspice(lines, prints):
    """`print`s each expression after the analysis; their values by expression."""
    deck = "\n".join(["oracle", *lines, ".control", "set numdgt=17", *prints, ".endc", ".end", ""])
    proc = subprocess.run(["ngspice", "-b"], input=deck, capture_output=True, text=True, timeout=120)
    out = proc.stdout
    assert "rror" not in proc.stderr, proc.stderr
    values = {}
    for line in out.splitlines():
        m = re.match(r"^(\S+) = (\S+)$", line.strip())
        if m:
            values[m.group(1)] = float(m.group(2))
    return values, out


def dc_sweep(lines, sweep, vectors, tmp_path):
    """`vectors` of a DC sweep (outer source first in `sweep`, as a .dc line orders it), each
    [inner][outer] like a table's [vgs][vds]."""
    raw = tmp_path / "sweep.raw"
    deck = "\n".join(["sweep", *lines, ".save " + " ".join(vectors), f".dc {sweep}", ".control", "run",
                      f"write {raw}", ".endc", ".end", ""])
    proc = subprocess.run(["ngspice", "-b"], input=deck, capture_output=True, text=True, timeout=120)
    assert raw.exists(), proc.stdout + proc.stderr
    (plot,) = read_raw(raw)
    got = {k.lower(): v for k, v in plot.vectors.items()}
    words = sweep.split()
    n_outer = round((float(words[2]) - float(words[1])) / float(words[3])) + 1
    out = {}
    for v in vectors:
        # the raw file names a device's current "i(@m1[id])"
        x = got[v] if v in got else got[f"i({v})"]
        out[v] = x.reshape(-1, n_outer)
    return out


def ac_oracle(polarity, instance, points):
    """Per point (|vgs|, |vds|, vbs in the table's convention): ngspice's @m[id], -i(vd), its
    own capacitances, and dQx/dVy of the whole device from an AC analysis, x, y in g, d, s, b
    (a PMOS in magnitudes, as the table: biases negated, the charge derivatives as they are)."""
    models, name = CARDS[polarity]
    s = -1.0 if polarity == "pmos" else 1.0
    params = " ".join(f"{k}={v!r}" for k, v in instance.items())
    lines = [models, ".options gmin=0 reltol=1e-9 abstol=1e-18 vntol=1e-12"]
    analysis = ["ac lin 1 0.15915494309189535 0.15915494309189535"]
    op = ["op"]  # after the AC analysis: the @m values of its operating point
    for k, (vg, vd, vb) in enumerate(points):
        # one copy per driven terminal; every node held by its own source
        for t in "gdsb":
            bias = {"g": s * vg, "d": s * vd, "s": 0.0, "b": s * vb}
            lines.append(f"m{t}{k} d{t}{k} g{t}{k} s{t}{k} b{t}{k} {name} w={W!r} l={L!r} {params}")
            for node in "gdsb":
                ac = " ac 1" if node == t else ""
                lines.append(f"v{node}{t}{k} {node}{t}{k} 0 dc {bias[node]!r}{ac}")
            analysis += [f"print imag(i(v{x}{t}{k}))" for x in "gdsb"]
        op += [f"print @mg{k}[{q}]" for q in ("id", "cgg", "cdd", "css", "capbd", "capbs")]
    values, out = run_ngspice(lines, analysis + op)
    rows = []
    for k in range(len(points)):
        # i(v) flows into the source's + node: the current into a terminal is -i(v)
        c = {f"{x}{t}": -values[f"imag(i(v{x}{t}{k}))"] for t in "gdsb" for x in "gdsb"}
        c.update({q: values[f"@mg{k}[{q}]"] for q in ("cgg", "cdd", "css", "capbd", "capbs")})
        c["id"] = values[f"@mg{k}[id]"]
        rows.append(c)
    return rows


def table(pool, polarity, native, ops, **kw):
    models, name = CARDS[polarity]
    cfg = valko.LutConfig(device_type=polarity, model_card=models + "\n", model_name=name, width=W,
                          lengths_values=[L], vgs=VGS, vds=VDS, vbs_values=VBS, op_params=ops,
                          use_native_bsim4=native, **kw)
    return pool.generate_lut(cfg)


@pytest.mark.parametrize("native", [False, True], ids=["pool", "native"])
def test_channel_and_terminal_currents_without_gmin(pool, native, caplog, tmp_path):
    # A 1 um device at Vds = 1 V, where at Vgs = 0 the card's GIDL and the junction carry far
    # more current into the drain than the channel does.
    models, name = CARDS["nmos"]
    vgs, vds = (0.0, 1.0, 0.1), (0.0, 1.0, 0.25)
    lut = pool.generate_lut(valko.LutConfig(model_card=models + "\n", model_name=name, width=1e-6,
                                            lengths_values=[1e-6], vgs=vgs, vds=vds, vbs_values=[-0.3, 0.0],
                                            use_native_bsim4=native))
    assert not any("falling back" in r.getMessage() for r in caplog.records)
    assert lut.derivatives == "simulator"
    grids = {q: np.reshape(getattr(lut, q), lut.shape)[0, :, 0] for q in ("id", "id_terminal", "gm")}
    for b, vbs in enumerate([-0.3, 0.0]):
        ref = {gmin: dc_sweep([models, "vd d 0 0", "vg g 0 0", f"vb b 0 {vbs!r}",
                               f"m1 d g 0 b {name} w=1e-6 l=1e-6",
                               # sub-pA currents resolved (the default abstol is 1e-12 A)
                               f".options gmin={gmin} abstol=1e-18"],
                              "vd 0 1 0.25 vg 0 1 0.1", ["@m1[id]", "@m1[gm]", "i(vd)"], tmp_path)
               for gmin in ("0", "1e-12")}  # 1e-12: ngspice's default
        for r in ref.values():
            r["-i(vd)"] = -r["i(vd)"]
        # The channel current is ngspice's @m[id], the terminal current its -i(vd) with gmin = 0.
        np.testing.assert_allclose(grids["id"][b], ref["0"]["@m1[id]"], rtol=1e-6, atol=1e-20)
        np.testing.assert_allclose(grids["gm"][b], ref["0"]["@m1[gm]"], rtol=1e-6, atol=1e-20)
        np.testing.assert_allclose(grids["id_terminal"][b], ref["0"]["-i(vd)"], rtol=1e-6, atol=1e-18)
        # What ngspice's default gmin adds: 1e-12 S across the drain junction, Vdb = Vds - Vbs.
        vdb = np.asarray(axis(vds))[None, :] - vbs
        # (Where the channel conducts, that current through the body network moves the channel
        # by 1e-16 A at most: 3e-16 A is 0.1 % of the smallest shunt current here.)
        np.testing.assert_allclose(ref["1e-12"]["-i(vd)"] - grids["id_terminal"][b],
                                   np.broadcast_to(1e-12 * vdb, grids["id"][b].shape), rtol=0, atol=3e-16)
        # and nothing to the channel
        np.testing.assert_allclose(ref["1e-12"]["@m1[id]"], ref["0"]["@m1[id]"], rtol=1e-9, atol=1e-24)
    # gm/Id at Vgs = 0 is the subthreshold value of the channel (below q / kT), while the
    # terminal current there is mostly GIDL and junction current.
    at0 = {q: grids[q][1][0, -1] for q in grids}
    assert 20 < at0["gm"] / at0["id"] < 1 / 0.02585
    assert at0["id_terminal"] > 100 * at0["id"]


@pytest.mark.parametrize("instance", [QUIET, LAYOUT], ids=["card", "layout"])
@pytest.mark.parametrize("polarity", ["nmos", "pmos"])
def test_capacitances_against_ngspice_ac_analysis(pool, polarity, instance):
    points = [(g, d, b) for b in VBS for g in axis(VGS) for d in axis(VDS)]
    ref = ac_oracle(polarity, instance, points)
    tables = {native: table(pool, polarity, native, CAPS, instance_params=instance) for native in (False, True)}
    failures = []
    for native, lut in tables.items():
        assert lut.extracted_op_params == CAPS
        g = {q: np.reshape(getattr(lut, q), lut.shape)[0, :, 0].reshape(-1) for q in CAPS + ["id"]}
        for k, r in enumerate(ref):
            expected = {
                # ngspice's own values, and the channel current at the instance's m and nf
                "id": r["id"], "cgg": r["cgg"], "cdd": r["cdd"], "css": r["css"], "capbd": r["capbd"],
                "capbs": r["capbs"],
                # each terminal's whole capacitance, what the AC analysis sees there
                "cgg_total": r["gg"], "cdd_total": r["dd"], "css_total": r["ss"],
                # the gate's charge against the drain, source and bulk: intrinsic minus overlap
                "cgdo": g["cgd"][k] - r["gd"], "cgso": g["cgs"][k] - r["gs"], "cgbo": g["cgb"][k] - r["gb"],
            }
            for q, want in expected.items():
                got = g[q][k]
                if not abs(got - want) <= 1e-9 * abs(want) + (1e-22 if q != "id" else 1e-18):
                    failures.append(f"{'native' if native else 'pool'} {q} at {points[k]}: {got!r}, ngspice {want!r}")
        # The parts add up to the totals (forward operation: vds >= 0).
        np.testing.assert_allclose(g["cgg_total"], g["cgg"] + g["cgdo"] + g["cgso"] + g["cgbo"], rtol=1e-12)
        np.testing.assert_allclose(g["cdd_total"], g["cdd"] + g["cgdo"] + g["capbd"], rtol=1e-12)
        np.testing.assert_allclose(g["css_total"], g["css"] + g["cgso"] + g["capbs"], rtol=1e-12)
    assert not failures, "\n".join(failures[:20])
    # The overlaps and junctions are real parts of the nodes: without them the drain's
    # capacitance in saturation is a small fraction of what a circuit sees there.
    g = {q: np.reshape(getattr(tables[False], q), tables[False].shape)[0, 1, 0, -1, -1] for q in CAPS}
    assert g["cdd"] < 0.2 * g["cdd_total"] and g["capbd"] > 0 and g["cgdo"] > 0


def test_native_declines_an_instance_parameter_it_cannot_apply(pool, caplog):
    caplog.set_level(logging.INFO, logger="valko")
    models, name = CARDS["nmos"]
    cfg = valko.LutConfig(model_card=models + "\n", model_name=name, vgs=(0.0, 1.0, 0.5), vds=(0.0, 1.0, 0.5),
                          instance_params={"nf": 2, "mult": 2}, use_native_bsim4=True)
    # BSIM4 has no "mult" (an HSPICE spelling of m): the native path declines it by name, and
    # ngspice refuses the device line; nothing is made without it.
    with pytest.raises(valko.SimulationError, match=r"unknown parameter \(mult\)"):
        pool.generate_lut(cfg)
    logged = [r.getMessage() for r in caplog.records if r.name == "valko"]
    assert ("[native] instance parameter 'mult' is not one BSIM4 takes a number for: ngspice applies the "
            "instance parameters") in logged
    assert "[native] falling back to ngspice path" in logged


def test_overlaps_through_the_pool_need_the_native_evaluator(pool):
    # The built-in level-3 card: ngspice gives no overlap capacitance, and there is no BSIM4
    # card for the native evaluator to give one from.
    cfg = valko.LutConfig(vgs=(0.0, 1.0, 0.5), vds=(0.0, 1.0, 0.5), op_params=["cgg", "cdd_total"])
    with pytest.raises(valko.SimulationError) as e:
        pool.generate_lut(cfg)
    assert str(e.value) == (
        "simulation failed: cdd_total: ngspice reports no overlap capacitance, so these come from the native "
        "BSIM4 evaluator, which declined this configuration: no model card or file is given (the built-in "
        "card is ngspice's level 3) (ngspice gives the intrinsic cgg, cgs, cgd, cdd, css and the junctions' "
        "capbd, capbs)")


def test_lookups_of_the_new_quantities(pool):
    lut = table(pool, "nmos", False, ["cgg", "cgg_total", "cdd_total", "cgdo", "cgd"])
    assert lut.ft_source == "cgg_total"
    at = dict(l=L, vbs=0.0, vgs=0.75, vds=0.5)
    # names holding "_" read as ratios at the one split that names two quantities
    assert lut.lookup("cdd_total_w", **at) == lut.lookup("cdd_total", **at) / W
    assert lut.lookup("id_terminal_id", **at) == lut.lookup("id_terminal", **at) / lut.lookup("id", **at)
    assert lut.lookup("gm_cgg_total", **at) == pytest.approx(2 * math.pi * lut.lookup("ft", **at), rel=1e-12)
    # the whole gate-drain capacitance, as an expression
    assert lut.lookup("cgdo-cgd", **at) == lut.lookup("cgdo", **at) - lut.lookup("cgd", **at)
    with pytest.raises(valko.InvalidArgumentError, match="'cjd' is a BSIM4 model parameter .* capbd"):
        lut.lookup("cjd", **at)
    with pytest.raises(valko.InvalidArgumentError, match="'capbd' was not extracted"):
        lut.lookup("capbd_w", **at)
    assert "id_terminal" in lut.quantities


def test_instance_parameters_reach_a_device_inside_a_subcircuit(pool):
    # A kit's wrapper passes its parameters on to the transistor it holds: the table of the
    # wrapped device with nf and ad is the plain device's with the same parameters.
    models, name = CARDS["nmos"]
    wrapper = (f"{models}\n.subckt nwrap d g s b w=1e-6 l=1e-6 nf=1 ad=0\n"
               f"m0 d g s b {name} w={{w}} l={{l}} nf={{nf}} ad={{ad}}\n.ends\n")
    kw = dict(width=2e-6, lengths_values=[L], vgs=(0.0, 1.0, 0.5), vds=(0.0, 1.0, 0.5),
              op_params=["cdd", "capbd"])
    layout = {"nf": 2, "ad": 1e-12}
    wrapped = pool.generate_lut(valko.LutConfig(model_card=wrapper, model_name="nwrap", subcircuit=True,
                                                width_param="w", length_param="l", instance_params=layout, **kw))
    plain = pool.generate_lut(valko.LutConfig(model_card=models + "\n", model_name=name, instance_params=layout,
                                              **kw))
    bare = pool.generate_lut(valko.LutConfig(model_card=models + "\n", model_name=name, **kw))
    for q in ("id", "id_terminal", "gm", "cdd", "capbd"):
        np.testing.assert_allclose(np.asarray(getattr(wrapped, q)), np.asarray(getattr(plain, q)), rtol=1e-9,
                                   atol=1e-24, err_msg=q)
    # and they matter: the drain's area adds to its junction
    assert np.all(np.asarray(plain.capbd) > 1.3 * np.asarray(bare.capbd))
