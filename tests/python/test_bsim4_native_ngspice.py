"""Native BSIM4 tables against ngspice itself (`ngspice -b`), point by point.

The native path evaluates ngspice's own BSIM4 routines (the release ngspice picks for
the card's version), so on every grid point it must give what a DC sweep in ngspice with
gmin = 0 reports: id = @m[id] (the channel current), id_terminal = -i(vds) (the whole drain
terminal current), gm, gds = @m[gm], @m[gds], and the capacitances @m[cgg], @m[cgs],
@m[cgd], @m[cdd], @m[css] and the junctions' @m[capbd], @m[capbs].

Cards: the 45 nm predictive cards in ../shared/models (version = 4.0, so ngspice and
the native path run BSIM4v5), read in place; the test kit in tests/data/kit (version 4.5,
binned, with includes and sections); version 4.8.3 cards in tests/data/bsim4. A card is
named by the model lines both paths read, the model name and the polarity.
"""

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


def worst(column, native, ref):
    """Largest deviation in units of the tolerance (<= 1 passes), where it is, and the
    largest relative deviation among points above the floor."""
    if column in CURRENTS:
        floor = np.full_like(ref, ID_FLOOR)
    else:
        floor = FLOOR * np.max(np.abs(ref), axis=(-2, -1), keepdims=True) * np.ones_like(ref)
    dev = np.abs(native - ref)
    ratio = dev / np.maximum(REL * np.abs(ref), REL * floor)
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
