"""Native BSIM4 tables against ngspice itself (`ngspice -b`), point by point.

The native path evaluates ngspice's own BSIM4 routines (the release ngspice picks for
the card's version), so on every grid point it must give what a DC sweep in ngspice with
gmin = 0 reports: id = @m[id] (the channel current), id_terminal = -i(vds) (the whole drain
terminal current), gm, gds = @m[gm], @m[gds], and the capacitances @m[cgg], @m[cgs],
@m[cgd], @m[cdd], @m[css] and the junctions' @m[capbd], @m[capbs].

Cards: the 45 nm predictive cards in ../shared/models (version = 4.0, so ngspice and
the native path run BSIM4v5), read in place; the test kit in tests/data/kit (version 4.5,
binned, with includes and sections); version 4.8.3 cards in tests/data/bsim4. A card is
named by the model lines both paths read, the model name and the polarity. And small
cards written here, each leaving out parameters whose absence the reference setup treats
in its own way, in both releases.
"""

import logging
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import valko
from conftest import shared_dir
from spice_raw import read_raw

MODELS = shared_dir() / "models"
DATA = Path(__file__).resolve().parent.parent / "data"
KIT = DATA / "kit"

# (model lines as model_card, model name, polarity): the same lines go into ngspice's deck.
CARDS = [
    pytest.param((f".include {MODELS / 'NMOS_VTH.inc'}\n", "NMOS_VTH", "nmos"), id="ptm-nmos"),
    pytest.param((f".include {MODELS / 'PMOS_VTH.inc'}\n", "PMOS_VTH", "pmos"), id="ptm-pmos"),
    # A binned kit of version 4.5 (BSIM4v5), with .param expressions and nested sections.
    pytest.param((f".include {KIT / 'globals.inc'}\n.lib {KIT / 'models.lib'} tt\n", "nch", "nmos"), id="kit-nch"),
    pytest.param((f".include {KIT / 'globals.inc'}\n.lib {KIT / 'models.lib'} ff\n", "pch", "pmos"), id="kit-pch-ff"),
    # version 4.8.3 cards: the other release; the _rds ones with bias-dependent series
    # resistances (RDSMOD = 1), which the native path resolves itself.
    pytest.param((f".include {DATA / 'bsim4' / 'cards_130nm.lib'}\n", "nch", "nmos"), id="130nm-nch"),
    pytest.param((f".include {DATA / 'bsim4' / 'cards_130nm.lib'}\n", "pch_rds", "pmos"), id="130nm-pch-rds"),
    pytest.param((f".include {DATA / 'bsim4' / 'cards_130nm.lib'}\n", "nch_rds", "nmos"), id="130nm-nch-rds"),
]

WIDTH = 1e-6
LENGTHS = [45e-9, 100e-9, 300e-9, 1e-6]
VBS = [0.0, -0.2]  # table convention: negative is reverse body bias for both polarities
STEP = 0.1
VMAX = 1.0
COLUMNS = ["id", "id_terminal", "gm", "gds", "cgg", "cgs", "cgd", "cdd", "css", "capbd", "capbs"]
CURRENTS = ("id", "id_terminal")
# Read from ngspice as @m[...] (the terminal current is the zero-volt source's).
OPS = [c for c in COLUMNS if c != "id_terminal"]
REL = 1e-4
# Absolute floors, below which a value is not compared relatively:
# - id, id_terminal: 1e-12 A, ngspice's ABSTOL. Its Newton loop accepts a branch current
#   once an iteration moves it by less than reltol*|I| + abstol, so a sub-pA current (the
#   terminal current at Vds = 0 is a sum of tunnelling currents) is not resolved by the
#   reference.
# - the others: 1e-10 of the column's largest magnitude at that length and Vbs. gm, gds
#   and the capacitances are read from the model, not solved for, and agree far below
#   1e-4; the floor only spares values that are sums of cancelling terms (cgd in
#   accumulation is 1e-24 F against 1e-15 F at its largest).
ID_FLOOR = 1e-12
FLOOR = 1e-10

pytestmark = pytest.mark.skipif(shutil.which("ngspice") is None, reason="needs ngspice")


def ngspice_grid(card, vbs, tmp_path):
    """ngspice's [l][vgs][vds] grids of every column at one table Vbs, for all LENGTHS."""
    model_card, name, polarity = card
    s = -1.0 if polarity == "pmos" else 1.0
    lines = ["native agreement", model_card.rstrip("\n"), "vg g 0 0", "vd d 0 0", f"vb b 0 {s * vbs!r}"]
    save = []
    for k, l in enumerate(LENGTHS):
        # A zero-volt source per device: its current is that drain's terminal current.
        lines += [f"vm{k} d d{k} 0", f"m{k} d{k} g 0 b {name} w={WIDTH!r} l={l!r}"]
        save += [f"i(vm{k})"] + [f"@m{k}[{c}]" for c in OPS]
    n = round(VMAX / STEP)
    raw = tmp_path / "out.raw"
    lines += [
        # Tight convergence: the reference is then the converged model value at every
        # point (with the defaults ngspice stops once a current moves by less than
        # 1e-3 relative + 1e-12 A, which leaves sub-pA drain currents unresolved). No gmin
        # across the junctions: the table's currents are the device's own.
        ".options reltol=1e-7 abstol=1e-18 vntol=1e-15 gmin=0",
        ".save " + " ".join(save),
        # Vgs inner, Vds outer.
        f".dc vg 0 {s * VMAX!r} {s * STEP!r} vd 0 {s * VMAX!r} {s * STEP!r}",
        ".control", "set num_threads=1", "run", f"write {raw}", ".endc", ".end"]
    deck = tmp_path / "deck.cir"
    deck.write_text("\n".join(lines) + "\n")
    proc = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True, timeout=120)
    assert raw.exists(), proc.stdout + proc.stderr
    (plot,) = read_raw(raw)
    vecs = {k.lower(): v for k, v in plot.vectors.items()}
    out = {c: np.zeros((len(LENGTHS), n + 1, n + 1)) for c in COLUMNS}
    for k in range(len(LENGTHS)):
        # Stored as the pool reads them: the terminal current into the drain, magnitudes for
        # a PMOS; @m[id] as ngspice reports it (positive for both polarities).
        out["id_terminal"][k] = s * vecs[f"i(vm{k})"].reshape(n + 1, n + 1).T
        for c in OPS:
            # ngspice's raw file names a current "i(...)"
            name = f"i(@m{k}[id])" if c == "id" else f"@m{k}[{c}]"
            out[c][k] = vecs[name].reshape(n + 1, n + 1).T
    return out


def native_table(card):
    model_card, name, polarity = card
    cfg = valko.LutConfig(model_card=model_card, model_name=name,
                          device_type=polarity, widths_values=[WIDTH], lengths_values=LENGTHS,
                          vgs=(0.0, VMAX, STEP), vds=(0.0, VMAX, STEP), vbs_values=VBS,
                          op_params=["cgg", "cgs", "cgd", "cdd", "css", "capbd", "capbs"], use_native_bsim4=True)
    with valko.SimulationPool(workers=1) as pool:
        return pool.generate_lut(cfg).table


def worst(column, native, ref, rel_tol=REL, id_floor=ID_FLOOR, floor_share=FLOOR):
    """Largest deviation in units of the tolerance (<= 1 passes; a NaN on either side is
    infinite, two equal values 0), where it is, and the largest relative deviation among
    points above the floor."""
    if column in CURRENTS:
        floor = np.full_like(ref, id_floor)
    else:
        floor = floor_share * np.max(np.abs(ref), axis=(-2, -1), keepdims=True) * np.ones_like(ref)
    dev = np.abs(native - ref)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = dev / np.maximum(rel_tol * np.abs(ref), rel_tol * floor)
    ratio = np.where(dev == 0, 0.0, ratio)
    ratio = np.where(np.isnan(dev), np.inf, ratio)
    at = np.unravel_index(np.argmax(ratio), ratio.shape)
    above = np.abs(ref) > floor
    rel = float(np.max(dev[above] / np.abs(ref[above]))) if above.any() else 0.0
    return ratio[at], at, rel


@pytest.mark.parametrize("card", CARDS)
def test_native_table_equals_ngspice_at_every_point(card, tmp_path):
    table = native_table(card)
    assert table.device_type == card[2]
    assert table.derivatives == "simulator"
    assert list(table.extracted_op_params) == ["cgg", "cgs", "cgd", "cdd", "css", "capbd", "capbs"]
    grids = {c: np.reshape(getattr(table, c), table.full_shape)[0] for c in COLUMNS}
    # The conducting corner is a real, positive current whatever the polarity.
    assert grids["id"][0, 0, -1, -1] > 1e-6
    failures = []
    assert sorted(table.vbs_values) == sorted(VBS)
    for b, vbs in enumerate(float(v) for v in table.vbs_values):
        ref = ngspice_grid(card, vbs, tmp_path)
        for c in COLUMNS:
            ratio, at, rel = worst(c, grids[c][b], ref[c])
            l, g, d = at
            print(f"{card[1]} vbs={vbs} {c}: worst rel {rel:.2e} "
                  f"(L={LENGTHS[l]:.0e} Vgs={g * STEP:.1f} Vds={d * STEP:.1f})")
            if ratio > 1.0:
                failures.append(f"{c} vbs={vbs} L={LENGTHS[l]} vgs={g * STEP:.1f} vds={d * STEP:.1f}: "
                                f"native {grids[c][b][at]!r} ngspice {ref[c][at]!r}")
    assert not failures, "\n".join(failures)
    # With no bias at all there is no current (no substituted initial bias, no gmin).
    zero = [float(v) for v in table.vbs_values].index(0.0)
    assert np.all(np.abs(grids["id"][zero, :, 0, 0]) < 1e-20)
    assert np.all(np.abs(grids["id_terminal"][zero, :, 0, 0]) < 1e-20)


# Cards that leave parameters out. The reference setup and temperature routines decide on
# whether a card gives a parameter, not only on its value: left out, k1 and k2 come from
# the doping, vth0 from vfb (and vfb from vth0 when only that is given), toxe from toxp,
# ndep from gamma1, the drain-side gate-tunnelling and junction-tunnelling parameters
# from the source side's, ... Each row takes one such path; the native evaluator must
# take it exactly as ngspice does. Also here: what ngspice makes of a card's instance
# parameters (defaults of every instance, which the device's own values override) and of
# a fractional mode selector (rounded).
# (id, version, polarity, parameters after the base ones; "-name" leaves a base one out
# [, the device's own instance parameters])
BASE = ["toxe=1.8e-9", "u0=0.03", "vsat=1.1e5"]
STRESS = "sa=3e-7 sb=4e-7 saref=1e-6 sbref=1e-6 ku0=4e-8 kvth0=5e-9"
UNGIVEN = [
    ("nothing", "4.8", "nmos", ""),  # no vth0, k1, k2, k3, rdsw: all computed or default
    ("nothing-pmos", "4.8", "pmos", ""),
    ("vth0", "4.8", "nmos", "vth0=0.35"),  # vfb from vth0
    ("vfb", "4.8", "nmos", "vfb=-0.9"),  # vth0 from vfb
    ("vth0-vfb", "4.8", "nmos", "vth0=0.35 vfb=-0.9"),
    ("k1-alone", "4.8", "nmos", "vth0=0.35 k1=0.4"),  # k2 = -0.0186
    ("k2-alone", "4.8", "nmos", "vth0=0.35 k2=0.02"),  # k1 = 0.53
    ("doping", "4.8", "nmos", "ndep=5e17 nsub=1e17 xt=1e-7 gamma2=0.2"),  # vbx, gamma1, then k1, k2
    ("gamma1-no-ndep", "4.8", "nmos", "vth0=0.35 gamma1=0.12"),  # ndep from gamma1
    ("k1k2-with-doping", "4.8", "nmos", "k1=0.45 k2=0.01 nsub=1e17 gamma1=0.6"),  # doping ignored
    ("toxp-no-toxe", "4.8", "nmos", "-toxe toxp=1.5e-9 dtox=2e-10"),  # toxe, toxm from toxp
    ("toxe-dtox", "4.8", "nmos", "dtox=3e-10"),  # toxp = toxe - dtox
    ("toxe-toxp-dtox", "4.8", "nmos", "toxp=1.2e-9 dtox=3e-10"),  # dtox ignored
    ("eot", "4.8", "nmos", "mtrlmod=1 eot=1.4e-9"),  # toxp from eot
    ("work-function", "4.8", "nmos", "mtrlmod=1 phig=4.3 nsub=3e17"),  # vfb from phig
    ("rdsmod1", "4.8", "nmos", "vth0=0.35 rdsmod=1"),  # rdw, rsw defaults
    ("vtl", "4.8", "nmos", "vth0=0.35 vtl=2e5 lc=5e-9"),
    ("lambda", "4.8", "nmos", "vth0=0.35 lambda=0.3"),
    ("lint-no-dlc", "4.8", "nmos", "vth0=0.35 lint=1e-8 wint=5e-9"),  # dlc, dwc from them
    # dlcigd from dlcig, aigd from its default while aigs is given; pigcd as given
    ("gate-tunnelling", "4.8", "nmos", "vth0=0.35 igcmod=1 igbmod=1 aigs=0.02 dlcig=2e-9 pigcd=1.5"),
    # aigs/aigd, bigs/bigd, cigs/cigd from the sd values; pigcd computed
    ("gate-tunnelling-sd", "4.8", "nmos", "vth0=0.35 igcmod=1 dlcig=2e-9 aigsd=0.012 bigsd=0.0017 cigsd=0.075"),
    # the drain side's jtsd, jtsswd, njtsd, njtsswd, xtsd, vtsd from the source side's
    ("junction-tunnelling", "4.8", "nmos", "vth0=0.35 jtss=1e-3 jtssws=1e-8 njts=15 njtssw=12 xtss=0.02 vtss=10"),
    # instance parameters on the card: defaults of every instance (stress, shift, fingers)
    ("card-instance-defaults", "4.8", "nmos", f"vth0=0.35 {STRESS} delvto=0.02 mulu0=1.1 nf=2"),
    ("card-instance-defaults-overridden", "4.8", "nmos", f"vth0=0.35 {STRESS} delvto=0.02 mulu0=1.1 nf=2",
     {"delvto": -0.03, "sa": 5e-7, "nf": 3, "m": 2, "geomod": 0.6}),
    ("fractional-selector", "4.8", "nmos", "vth0=0.35 mobmod=1.6"),  # ngspice reads 2
    ("nothing", "4.5", "nmos", ""),
    ("nothing-pmos", "4.5", "pmos", ""),
    ("vth0", "4.5", "nmos", "vth0=0.35"),
    ("vfb", "4.5", "nmos", "vfb=-0.9"),
    ("k1-alone", "4.5", "nmos", "vth0=0.35 k1=0.4"),
    ("k2-alone", "4.5", "nmos", "vth0=0.35 k2=0.02"),
    ("doping", "4.5", "nmos", "ndep=5e17 nsub=1e17 xt=1e-7 gamma2=0.2"),
    ("gamma1-no-ndep", "4.5", "nmos", "vth0=0.35 gamma1=0.12"),
    ("toxp-no-toxe", "4.5", "nmos", "-toxe toxp=1.5e-9 dtox=2e-10"),
    ("rdsmod1", "4.5", "nmos", "vth0=0.35 rdsmod=1"),
    ("vtl", "4.5", "nmos", "vth0=0.35 vtl=2e5 lc=5e-9"),
    ("lambda", "4.5", "nmos", "vth0=0.35 lambda=0.3"),
    ("lint-no-dlc", "4.5", "nmos", "vth0=0.35 lint=1e-8 wint=5e-9"),
    ("junction-tunnelling", "4.5", "nmos", "vth0=0.35 jtss=1e-3 jtssws=1e-8 njts=15 njtssw=12 xtss=0.02 vtss=10"),
    ("gate-tunnelling", "4.5", "nmos", "vth0=0.35 igcmod=1 igbmod=1 aigc=0.012 dlcig=2e-9 pigcd=1.5"),
    ("card-instance-defaults", "4.5", "nmos", f"vth0=0.35 {STRESS} delvto=0.02 nf=2"),
    ("card-instance-defaults-overridden", "4.5", "nmos", f"vth0=0.35 {STRESS} delvto=0.02 nf=2",
     {"delvto": -0.03, "sb": 6e-7, "nf": 1, "geomod": 1.6}),
    ("fractional-selector", "4.5", "nmos", "vth0=0.35 mobmod=1.6"),
]
UNGIVEN_L = 100e-9
UNGIVEN_VBS = [0.0, -0.3]
UNGIVEN_STEP = 0.25
# The same arithmetic on both sides: they agree to about 1e-13 wherever ngspice has no
# internal node to solve. The tolerance leaves room only for the reference's Newton
# solution: where the series resistances of rdsmod=1 make internal nodes, the currents and
# derivatives are those of the converged nodes (~1e-12 relative under the deck's options;
# with gmin = 0 those cards do not converge at abstol=1e-19), and a sweep's first point
# whose last evaluation was not exactly at zero bias (a capacitance of 3e-19 F off by
# 2e-26 F, where an op at that bias agrees exactly). Hence absolute floors: 1e-17 A for
# the currents, 1e-10 of the column's largest magnitude for the others.
UNGIVEN_REL = 1e-9
UNGIVEN_ID_FLOOR = 1e-17 / UNGIVEN_REL
UNGIVEN_FLOOR = 1e-10 / UNGIVEN_REL


def ungiven_card(case):
    name, version, polarity, extra = case[:4]
    model = f"{'p' if polarity == 'pmos' else 'n'}_{name.replace('-', '_')}_{version.replace('.', '')}"
    dropped = {w[1:] for w in extra.split() if w.startswith("-")}
    words = [w for w in BASE if w.split("=")[0] not in dropped] + [w for w in extra.split() if w[0] != "-"]
    text = f".model {model} {polarity} level=54 version={version} " + " ".join(words)
    return model, text


def own_params(case):
    return case[4] if len(case) > 4 else {}


@pytest.fixture(scope="module")
def ungiven_reference(tmp_path_factory):
    """ngspice's grids for every UNGIVEN card at once: {model: {column: [vbs][vgs][vds]}}."""
    tmp = tmp_path_factory.mktemp("ungiven")
    # One sweep of the n-devices' gate and drain; the p-devices' nodes follow it mirrored.
    lines = ["ungiven cards", "vg g 0 0", "vd d 0 0", "eg gn 0 g 0 -1", "ed dn 0 d 0 -1"]
    save, devices = [], []
    for case in UNGIVEN:
        model, text = ungiven_card(case)
        lines.append(text)
        s = -1.0 if case[2] == "pmos" else 1.0
        g, d = ("gn", "dn") if s < 0 else ("g", "d")
        for b, vbs in enumerate(UNGIVEN_VBS):
            k = len(devices)
            devices.append((model, b, s))
            lines += [f"vb{k} b{k} 0 {s * vbs!r}", f"vm{k} {d} d{k} 0",
                      f"m{k} d{k} {g} 0 b{k} {model} w={WIDTH!r} l={UNGIVEN_L!r}"
                      + "".join(f" {name}={value!r}" for name, value in own_params(case).items())]
            save += [f"i(vm{k})"] + [f"@m{k}[{c}]" for c in OPS]
    raw = tmp / "out.raw"
    # No gmin across the junctions, as the table's currents are the device's own. Tight
    # convergence, yet loose enough for the solution of internal nodes without gmin.
    lines += [".options reltol=1e-12 abstol=1e-18 vntol=1e-16 gmin=0", ".save " + " ".join(save),
              f".dc vg 0 {VMAX!r} {UNGIVEN_STEP!r} vd 0 {VMAX!r} {UNGIVEN_STEP!r}",
              ".control", "set num_threads=1", "run", f"write {raw}", ".endc", ".end"]
    deck = tmp / "deck.cir"
    deck.write_text("\n".join(lines) + "\n")
    # In the temporary folder: the model check writes its findings to bsim4.out there.
    proc = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True, timeout=120, cwd=tmp)
    assert raw.exists(), proc.stdout + proc.stderr
    (plot,) = read_raw(raw)
    vecs = {k.lower(): v for k, v in plot.vectors.items()}
    n = round(VMAX / UNGIVEN_STEP) + 1
    assert len(vecs["i(vm0)"]) == n * n, "the sweep stopped early:\n" + proc.stdout + proc.stderr
    out = {}
    for k, (model, b, s) in enumerate(devices):
        grids = out.setdefault(model, {c: np.zeros((len(UNGIVEN_VBS), n, n)) for c in COLUMNS})
        # As the pool reads them: -i(vds) a magnitude for a p-device, @m[id] as ngspice
        # reports it (positive for both polarities; the raw file names it "i(...)").
        grids["id_terminal"][b] = s * vecs[f"i(vm{k})"].reshape(n, n).T
        for c in OPS:
            name = f"i(@m{k}[id])" if c == "id" else f"@m{k}[{c}]"
            grids[c][b] = vecs[name].reshape(n, n).T
    return out


@pytest.mark.parametrize("case", UNGIVEN, ids=[f"{c[0]}-{c[1]}" for c in UNGIVEN])
def test_native_takes_the_setup_paths_of_parameters_a_card_leaves_out(case, ungiven_reference):
    model, text = ungiven_card(case)
    cfg = valko.LutConfig(model_card=text + "\n", model_name=model, device_type=case[2],
                          widths_values=[WIDTH], lengths_values=[UNGIVEN_L],
                          vgs=(0.0, VMAX, UNGIVEN_STEP), vds=(0.0, VMAX, UNGIVEN_STEP), vbs_values=UNGIVEN_VBS,
                          op_params=["cgg", "cgs", "cgd", "cdd", "css", "capbd", "capbs"],
                          instance_params=own_params(case), use_native_bsim4=True)
    with valko.SimulationPool(workers=1) as pool:
        table = pool.generate_lut(cfg).table
    ref = ungiven_reference[model]
    order = [[float(v) for v in table.vbs_values].index(vbs) for vbs in UNGIVEN_VBS]
    failures = []
    for c in COLUMNS:
        native = np.reshape(getattr(table, c), table.full_shape)[0, order, 0]
        ratio, at, rel = worst(c, native, ref[c], UNGIVEN_REL, UNGIVEN_ID_FLOOR, UNGIVEN_FLOOR)
        b, g, d = at
        print(f"{model} {c}: worst rel {rel:.2e}")
        if ratio > 1.0:
            failures.append(f"{c} vbs={UNGIVEN_VBS[b]} vgs={g * UNGIVEN_STEP} vds={d * UNGIVEN_STEP}: "
                            f"native {native[at]!r} ngspice {ref[c][at]!r}")
    assert not failures, "\n".join(failures)


def test_a_card_instance_default_the_native_path_cannot_apply_goes_to_ngspice(caplog):
    # `off` is an instance flag: ngspice keeps it as a default of the card's instances, the
    # native evaluator has no number for it, so the table is ngspice's rather than evaluated
    # without it.
    text = f".model n_off nmos level=54 version=4.8 {' '.join(BASE)} off=1\n"
    cfg = valko.LutConfig(model_card=text, model_name="n_off", device_type="nmos", widths_values=[WIDTH],
                          lengths_values=[UNGIVEN_L], vgs=(0.0, VMAX, 0.5), vds=(0.0, VMAX, 0.5), vbs_values=[0.0],
                          use_native_bsim4=True)
    caplog.set_level(logging.INFO, logger="valko")
    with valko.SimulationPool(workers=1) as pool:
        native = pool.generate_lut(cfg)
        assert "the card gives the instance parameter 'off'" in caplog.text
        assert "falling back to ngspice path" in caplog.text
        ngspice = pool.generate_lut(valko.LutConfig(
            model_card=text, model_name="n_off", device_type="nmos", widths_values=[WIDTH],
            lengths_values=[UNGIVEN_L], vgs=(0.0, VMAX, 0.5), vds=(0.0, VMAX, 0.5), vbs_values=[0.0]))
    np.testing.assert_array_equal(native.id, ngspice.id)
