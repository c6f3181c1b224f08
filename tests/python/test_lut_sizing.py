"""Sizing from tables of realistic cards, checked by simulating the sized device.

A design is only worth its numbers if the simulator agrees: each case generates a table
through the pool, sizes a device with design(), then runs ngspice on that device at the
design's bias and compares the current and gm/Id it predicted.
"""

import math
import re
from pathlib import Path

import numpy as np
import pytest

import valko
from conftest import shared_dir

MODELS = shared_dir() / "models"

DEVICE_DECK = """sized device
.include {card}
M1 d g s b {model} W={w:.9e} L={l:.9e}
Vd d 0 {vd}
Vg g 0 {vg}
Vs s 0 {vs}
Vb b 0 {vs}
.end
"""


@pytest.mark.parametrize("device, card, model", [
    ("nmos", MODELS / "NMOS_VTH.inc", "NMOS_VTH"),
    ("pmos", MODELS / "PMOS_VTH.inc", "PMOS_VTH"),
])
def test_sized_device_carries_the_designed_current_in_simulation(device, card, model):
    cfg = valko.LutConfig(device_type=device, model_file=str(card), model_name=model, width=1e-6,
                          lengths_values=[90e-9, 180e-9, 360e-9], vgs=(0.0, 1.0, 0.02), vds=(0.0, 1.0, 0.05))
    with valko.SimulationPool(workers=2) as pool:
        lut = pool.generate_lut(cfg, progress=False)
        assert lut.device_type == device
        # magnitudes for both polarities: positive current and gm at positive |Vgs|, |Vds|
        ids = np.reshape(lut.id, lut.full_shape)
        assert ids[0, 0, :, -1, -1].min() > 0 and np.reshape(lut.gm, lut.full_shape)[0, 0, :, -1, -1].min() > 0

        d = lut.slice(length=180e-9).design(gm_id=12, ids=40e-6, vds=0.5)
        assert d.w > 0 and d.l == pytest.approx(180e-9)
        # the device as a circuit would hold it: NMOS source at ground, PMOS source at 1 V
        if device == "nmos":
            vs, vg, vd = 0.0, d.vgs, d.vds
        else:
            vs, vg, vd = 1.0, 1.0 - d.vgs, 1.0 - d.vds
        res = pool.run_simulation(DEVICE_DECK.format(card=card, model=model, w=d.w, l=d.l, vd=vd, vg=vg, vs=vs),
                                  ["op"])
        assert res.success, res.error
        res2 = pool.run_simulation(DEVICE_DECK.format(card=card, model=model, w=d.w, l=d.l, vd=vd,
                                                      vg=vg + (1e-4 if device == "nmos" else -1e-4), vs=vs), ["op"])
    # Current into the drain terminal, as a magnitude.
    i_sim = abs(float(np.real(res.vector("vd#branch"))[0]))
    i_sim2 = abs(float(np.real(res2.vector("vd#branch"))[0]))
    gm_sim = (i_sim2 - i_sim) / 1e-4
    assert i_sim == pytest.approx(40e-6, rel=0.02)
    assert gm_sim / i_sim == pytest.approx(12, rel=0.03)


# ---------------------------------------------------------------- sizes checked by simulation

KIT = Path(__file__).resolve().parent.parent / "data" / "kit"
KIT_LINES = f".include {KIT / 'globals.inc'}\n.lib {KIT / 'models.lib'} tt\n"
SUBCKT = """.include {card}
.subckt nwrap d g s b w=1u l=100n
mmain d g s b NMOS_VTH w={{w}} l={{l}}
.ends
"""

ORACLE = """oracle of a sized device
{model}
{device}
Vd d 0 {vd:.12g}
Vg g 0 {vg:.12g}
Vs s 0 {vs:.12g}
Vb b 0 {vb:.12g}
.save @{path}[id] @{path}[gm] @{path}[gds] vd#branch
.end
"""


def simulate(pool, model, d, device_type, name, subcircuit=False, vbs=0.0):
    """Id (channel and terminal), gm, gds of the sized device in ngspice, as magnitudes."""
    if device_type == "nmos":
        vs, vg, vd, vb = 0.0, d.vgs, d.vds, vbs
    else:  # source at 1.5 V, the gate and drain below it by the designed magnitudes
        vs, vg, vd, vb = 1.5, 1.5 - d.vgs, 1.5 - d.vds, 1.5 - vbs
    if subcircuit:
        device, path = f"X1 d g s b {name} w={d.w:.12e} l={d.l:.12e}", "m.x1.mmain"
    else:
        device, path = f"M1 d g s b {name} W={d.w:.12e} L={d.l:.12e}", "m1"
    res = pool.run_simulation(ORACLE.format(model=model, device=device, vd=vd, vg=vg, vs=vs, vb=vb, path=path),
                              ["op"])
    assert res.success, res.error
    get = lambda v: abs(float(np.real(res.vector(v))[0]))  # noqa: E731
    return dict(id=get(f"@{path}[id]"), terminal=get("vd#branch"), gm=get(f"@{path}[gm]"), gds=get(f"@{path}[gds]"))


def ptm(device_type):
    card = MODELS / ("NMOS_VTH.inc" if device_type == "nmos" else "PMOS_VTH.inc")
    return card, card.stem


@pytest.fixture(scope="module")
def pool():
    with valko.SimulationPool(workers=2) as p:
        yield p


@pytest.fixture(scope="module")
def tables(pool):
    """Tables of W = 10 um on the realistic cards, the binned kit (W = 5 um, nch.2's W range)
    and a subcircuit-wrapped card, natively generated (equal to ngspice's to ~1e-13)."""
    out = {}
    for dt in ("nmos", "pmos"):
        card, name = ptm(dt)
        out[dt] = pool.generate_lut(valko.LutConfig(
            device_type=dt, model_file=str(card), model_name=name, width=10e-6,
            lengths_values=[45e-9, 90e-9, 180e-9, 360e-9, 720e-9], vgs=(0.0, 1.0, 0.025), vds=(0.0, 1.0, 0.05),
            use_native_bsim4=True), progress=False)
    out["kit"] = pool.generate_lut(valko.LutConfig(
        model_card=KIT_LINES, model_name="nch", widths_values=[5e-6], lengths_values=[200e-9, 500e-9, 1e-6, 2e-6],
        vgs=(0.0, 1.0, 0.025), vds=(0.0, 1.0, 0.05), use_native_bsim4=True), progress=False)
    card, _ = ptm("nmos")
    out["subckt"] = pool.generate_lut(valko.LutConfig(
        model_card=SUBCKT.format(card=card), model_name="nwrap", subcircuit=True, width_param="w",
        length_param="l", widths_values=[10e-6], lengths_values=[45e-9, 90e-9, 180e-9, 360e-9],
        vgs=(0.0, 1.0, 0.025), vds=(0.0, 1.0, 0.05)), progress=False)
    return out


# table, targets, evaluator; each case is simulated by ngspice afterwards
DESIGNS = [
    # gain between table lengths: L interpolated, then verified
    ("nmos", dict(gm_id=12, gain=100, ids=10e-6, vds=0.5), "auto"),
    ("nmos", dict(gm_id=12, gain=100, ids=10e-6, vds=0.5), "ngspice"),
    # on a table length, at a width far from the table's (0.1x and 50x)
    ("nmos", dict(gm_id=15, ids=2e-6, vds=0.5, l=90e-9), "auto"),
    ("nmos", dict(gm_id=8, ids=5e-3, vds=0.6, l=180e-9), "auto"),
    # a PMOS with L fixed between table lengths
    ("pmos", dict(gm_id=14, ids=20e-6, vds=0.4, l=250e-9), "auto"),
    ("pmos", dict(gm_id=10, gain=40, ids=50e-6, vds=0.5), "ngspice"),
    # binned kit: table at W = 5 um (bin nch.2); 60 uA at gm/Id 16 needs W beyond 10 um (nch.3)
    ("kit", dict(gm_id=16, ids=60e-6, vds=0.5, l=500e-9), "auto"),
    ("kit", dict(gm_id=16, ids=60e-6, vds=0.5, l=500e-9), "ngspice"),
    ("kit", dict(gm_id=12, gain=300, ids=5e-6, vds=0.6), "auto"),
    # a subcircuit-wrapped device
    ("subckt", dict(gm_id=12, gain=150, ids=10e-6, vds=0.5), "auto"),
]


@pytest.mark.parametrize("which, targets, evaluator", DESIGNS)
def test_sized_device_does_what_design_said_in_ngspice(pool, tables, which, targets, evaluator):
    lut = tables[which]
    dt = lut.device_type
    d = lut.design(pool=pool, evaluator=evaluator, **targets)
    assert d.source == ("ngspice" if evaluator == "ngspice" or which == "subckt" else "native")
    assert 1 <= d.evaluations <= 12
    if "l" in targets:
        assert d.l == targets["l"]
    else:
        assert lut.lengths[0] <= d.l <= lut.lengths[-1]
    if which == "kit":
        model, name = KIT_LINES, "nch"
    elif which == "subckt":
        model, name = SUBCKT.format(card=ptm("nmos")[0]), "nwrap"
    else:
        card, name = ptm(dt)
        model = f".include {card}"
    s = simulate(pool, model, d, dt, name, subcircuit=which == "subckt")
    assert s["id"] == pytest.approx(targets["ids"], rel=0.01)
    assert s["terminal"] == pytest.approx(targets["ids"], rel=0.01)
    assert s["gm"] / s["id"] == pytest.approx(targets["gm_id"], rel=0.01)
    if "gain" in targets:
        assert s["gm"] / s["gds"] == pytest.approx(targets["gain"], rel=0.03)
    # what the result says is what the device does
    assert d.id == pytest.approx(s["id"], rel=2e-3) and d.gm == pytest.approx(s["gm"], rel=2e-3)
    assert d.gds == pytest.approx(s["gds"], rel=2e-3)
    if which == "kit" and targets["ids"] == 60e-6:
        assert d.w > 10e-6  # crossed into the wide bin


def test_table_answer_between_lengths_misses_what_verification_fixes(pool, tables):
    """The table's own answer (verify=False) at a length between its grid lengths is what the
    verified answer corrects: the simulated current of the table's answer is off."""
    card, name = ptm("nmos")
    t = tables["nmos"].design(gm_id=12, gain=100, ids=10e-6, vds=0.5, verify=False)
    assert t.source == "table" and t.evaluations == 0
    s = simulate(pool, f".include {card}", t, "nmos", name)
    v = tables["nmos"].design(gm_id=12, gain=100, ids=10e-6, vds=0.5, pool=pool)
    sv = simulate(pool, f".include {card}", v, "nmos", name)
    assert abs(sv["id"] / 10e-6 - 1) < 0.01 < abs(s["id"] / 10e-6 - 1) + abs(s["gm"] / s["gds"] / 100 - 1)


@pytest.mark.parametrize("targets, message", [
    (dict(gm_id=12, gain=5000, ids=1e-6, vds=0.5),
     r"^sizing failed: gain 5000 is not reachable with gm/Id = 12 V⁻¹: at most 3\d\d\.?\d* \(at L = 720 nm, "),
    (dict(gm_id=12, gain=3, ids=1e-6, vds=0.5),
     r"^sizing failed: gain 3 is not reachable with gm/Id = 12 V⁻¹: at least \d+\.?\d* \(at L = 45 nm, "),
    (dict(gm_id=12, gain=40, ids=1e-6, vds=0.5, l=360e-9),  # L fixed: the gain follows from it
     r"^sizing failed: gain 40 is not reachable with gm/Id = 12 V⁻¹: the sized device gives \d+"),
    (dict(gm_id=60, ids=1e-6), r"^sizing failed: gm/Id = 60.00 V⁻¹ is not reachable"),
])
def test_unreachable_targets_raise_naming_the_best(pool, tables, targets, message):
    lut = tables["nmos"]
    with pytest.raises(valko.SizingError, match=message):
        lut.design(pool=pool, **targets)
    if "gain" in targets:
        r = lut.design(pool=pool, best_effort=True, **targets)
        errors = dict(r.constraint_errors)
        assert abs(errors["gain"]) > 0.03 and abs(errors["ids"]) < 0.01 and abs(errors["gm_id"]) < 0.01
        assert errors["gain"] == pytest.approx(r.gain / targets["gain"] - 1)


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(gm_id=12, l=10e-9), valko.InvalidArgumentError, "l = 1e-08 m is outside the table's lengths"),
    (dict(gm_id=math.nan), valko.InvalidArgumentError, "gm_id = nan must be a positive finite number"),
    (dict(ids=-1e-6), valko.InvalidArgumentError, "ids = -1e-06 must be a positive finite number"),
    (dict(gm_id=12, evaluator="spectre"), valko.InvalidArgumentError, "evaluator must be 'auto', 'native' or"),
    (dict(gm_id=12, l="1u"), TypeError, "l must be a number"),
])
def test_design_arguments_are_checked(tables, kwargs, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        tables["nmos"].design(**kwargs)


def test_design_refuses_a_table_whose_axes_cannot_be_read(tmp_path, monkeypatch):
    """A damaged table (a NaN length, a reversed Vgs axis) is refused before any sizing."""
    monkeypatch.setenv("HOME", str(tmp_path))
    import lut_files
    from test_gm_id import square_law
    for name, change in (("nan", dict(lengths=[1e-7, math.nan, 4e-7, 8e-7])),
                         ("reversed", dict(vgs=[i * 0.01 for i in range(180, -1, -1)]))):
        fields = square_law(**change)
        lut_files.write(Path(valko.lut_cache_path(lut_files.key(name))), **fields)
        lut = valko.Lut(valko.load_cached_lut(lut_files.key(name)))
        with pytest.raises(valko.InvalidArgumentError, match="axis"):
            lut.design(gm_id=12, ids=1e-6, verify=False)


def test_design_without_configuration_says_how_to_get_the_table_answer(tables):
    bare = valko.Lut(tables["nmos"].table)
    with pytest.raises(valko.SizingError, match="verify=False gives the table's own answer"):
        bare.design(gm_id=12, ids=1e-6)
    assert bare.design(gm_id=12, ids=1e-6, verify=False).source == "table"


def test_design_on_several_vbs_needs_vbs_and_says_which(pool):
    card, name = ptm("nmos")
    lut = pool.generate_lut(valko.LutConfig(
        model_file=str(card), model_name=name, width=10e-6, lengths_values=[90e-9, 180e-9],
        vgs=(0.0, 1.0, 0.025), vds=(0.0, 1.0, 0.05), vbs_values=[-0.4, 0.0], use_native_bsim4=True), progress=False)
    for design in (lut.design, lut.table.design):
        with pytest.raises(valko.InvalidArgumentError, match=r"give vbs=: the table has 2 values of Vbs"):
            design(gm_id=12, ids=10e-6, vds=0.5)
    d0, d4 = (lut.design(gm_id=12, ids=10e-6, vds=0.5, vbs=v, pool=pool) for v in (0.0, -0.4))
    assert (d0.vbs, d4.vbs) == (0.0, -0.4) and d4.vgs > d0.vgs + 0.03  # reverse body bias raises Vth
    s = simulate(pool, f".include {card}", d4, "nmos", name, vbs=-0.4)
    assert s["id"] == pytest.approx(10e-6, rel=0.01) and s["gm"] / s["id"] == pytest.approx(12, rel=0.01)


def test_gain_at_a_fixed_length_is_met_through_vgs(pool, tables):
    card, name = ptm("nmos")
    d = tables["nmos"].design(gain=30, ids=10e-6, l=90e-9, vds=0.5, pool=pool)
    assert d.l == 90e-9
    s = simulate(pool, f".include {card}", d, "nmos", name)
    assert s["id"] == pytest.approx(10e-6, rel=0.01) and s["gm"] / s["gds"] == pytest.approx(30, rel=0.03)


def test_the_evaluator_leaves_logging_alone_and_names_what_evaluated(pool):
    """A table at 60 C is not the native evaluator's: design() says ngspice evaluated it,
    whatever logging is set to, and leaves the 'valko' logger as it was."""
    import logging
    card, name = ptm("nmos")
    hot = pool.generate_lut(valko.LutConfig(
        model_file=str(card), model_name=name, width=10e-6, lengths_values=[90e-9, 180e-9],
        vgs=(0.0, 1.0, 0.025), vds=(0.0, 1.0, 0.05), temp=60.0), progress=False)
    logger = logging.getLogger("valko")
    before = (logger.level, list(logger.filters))
    logging.disable(logging.INFO)
    try:
        d = hot.design(gm_id=12, ids=10e-6, vds=0.5, pool=pool)
        with pytest.raises(valko.SizingError, match="native BSIM4 evaluator does not take this configuration"):
            hot.design(gm_id=12, ids=10e-6, vds=0.5, pool=pool, evaluator="native")
    finally:
        logging.disable(logging.NOTSET)
    assert d.source == "ngspice" and (logger.level, list(logger.filters)) == before
