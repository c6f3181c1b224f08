"""Look-ups (lookup, lookup_vgs) against direct evaluation.

Two tables: a square-law one (ngspice's level-1 MOSFET, whose currents are closed-form:
Id = KP/2 W/L (Vgs - VT)^2 (1 + lambda Vds) in saturation), checked against the formula at
grid points and between them; and realistic BSIM4 tables (the 45 nm cards, the binned test
kit), checked against their own grid values and, between grid points, against ngspice -b:
one operating point at a time, and a 0.5 mV sweep in Vgs against which gm/Id look-ups are
judged. Then the rules every mode shares (self-consistency, broadcasting), the table's
shape and slices, and pygmid's names.
"""

import math
import subprocess
from pathlib import Path

import numpy as np
import pytest

import valko
from conftest import ngspice_drain_current, shared_dir
from spice_raw import read_raw

VT, KP, LAMBDA = 0.4, 200e-6, 0.1
SQUARE = f".model nch nmos level=1 vto={VT} kp={KP} lambda={LAMBDA}\n" \
         f".model pch pmos level=1 vto={-VT} kp={KP / 2} lambda={LAMBDA}"
W = 1e-6
LENGTHS = [1e-6, 2e-6, 4e-6]
MODELS = shared_dir() / "models"


def square_id(vov, vds, l, kp=KP):
    """Saturation current of the level-1 card (vds >= vov)."""
    return kp / 2 * W / l * vov ** 2 * (1 + LAMBDA * vds)


@pytest.fixture(scope="module")
def pool():
    with valko.SimulationPool(workers=2) as p:
        yield p


@pytest.fixture(scope="module")
def square(pool):
    cfg = valko.LutConfig(model_card=SQUARE, width=W, lengths_values=LENGTHS,
                          vgs=(0.0, 1.2, 0.02), vds=(0.0, 1.2, 0.05))
    return pool.generate_lut(cfg, progress=False)


@pytest.fixture(scope="module")
def square_pmos(pool):
    cfg = valko.LutConfig(device_type="pmos", model_card=SQUARE, width=W, lengths_values=LENGTHS,
                          vgs=(0.0, 1.2, 0.02), vds=(0.0, 1.2, 0.05))
    return pool.generate_lut(cfg, progress=False)


@pytest.fixture(scope="module")
def ptm(pool):
    cfg = valko.LutConfig(model_file=str(MODELS / "NMOS_VTH.inc"), model_name="NMOS_VTH", width=1e-6,
                          lengths_values=[90e-9, 120e-9, 160e-9], vgs=(0.0, 1.0, 0.02), vds=(0.0, 1.0, 0.05),
                          op_params=["cgg"])
    return pool.generate_lut(cfg, progress=False)


# ---------------------------------------------------------------------------- square law

@pytest.mark.parametrize("l, vgs, vds, rel", [
    (2e-6, 0.8, 0.9, 1e-6),          # a grid point
    (1e-6, 1.2, 1.2, 1e-6),          # the table's far corner
    (1.4e-6, 0.8, 0.9, 1e-6),        # between lengths: Id ~ 1/L is blended exactly
    (2e-6, 0.81, 0.925, 1e-3),       # between Vgs and Vds points: linear in a parabola
    (3.1e-6, 0.733, 1.01, 1e-3),     # between points of all three axes
])
def test_a_quantity_at_given_biases_is_the_square_law_current(square, l, vgs, vds, rel):
    got = square.lookup("id", l=l, vgs=vgs, vds=vds)
    assert isinstance(got, float)
    assert got == pytest.approx(square_id(vgs - VT, vds, l), rel=rel)
    # the same through its own expression and a named ratio
    assert square.lookup("id/w", l=l, vgs=vgs, vds=vds) == pytest.approx(got / W, rel=1e-12)
    assert square.lookup("id_w", l=l, vgs=vgs, vds=vds) == pytest.approx(got / W, rel=1e-12)


def test_a_ratio_against_a_ratio_follows_the_square_law(square):
    gm_id = np.array([4.0, 5.0, 7.3, 10.0, 12.5])   # Vov = 2 / (gm/Id): 0.5 .. 0.16 V
    vov = 2 / gm_id
    l, vds = 2e-6, 1.0
    got = square.lookup("id_w", gm_id=gm_id, l=l, vds=vds)
    assert got.shape == gm_id.shape
    np.testing.assert_allclose(got, square_id(vov, vds, l) / W, rtol=5e-3)
    gain = square.lookup("gm_gds", gm_id=gm_id, l=l, vds=vds)
    np.testing.assert_allclose(gain, 2 * (1 + LAMBDA * vds) / (LAMBDA * vov), rtol=5e-3)
    np.testing.assert_allclose(square.lookup_vgs(gm_id=gm_id, l=l, vds=vds), VT + vov, atol=2e-3)


def test_at_grid_points_the_ratio_modes_return_the_grid_values_exactly(square):
    l, vds = 4e-6, float(square.vds[12])              # 0.6 V as the grid holds it
    grid = square.vgs[30:45]                      # 0.60 .. 0.88 V, all in saturation
    gm_id = square.lookup("gm_id", l=l, vgs=grid, vds=vds)
    np.testing.assert_array_equal(square.lookup_vgs(gm_id=gm_id, l=l, vds=vds), grid)
    np.testing.assert_array_equal(square.lookup("gm_gds", gm_id=gm_id, l=l, vds=vds),
                                  square.lookup("gm_gds", l=l, vgs=grid, vds=vds))
    # and the direct mode returns the table's own numbers
    k = list(square.lengths).index(l)
    j = int(np.argmin(np.abs(square.vds - vds)))
    np.testing.assert_array_equal(square.lookup("id", l=l, vgs=grid, vds=vds), square.id[k, 30:45, j])


def test_arguments_broadcast_like_numpy(square):
    l = np.array([1e-6, 1.5e-6, 4e-6])[:, None]
    gm_id = np.array([5.0, 8.0, 11.0, 14.0])[None, :]
    got = square.lookup("id_w", gm_id=gm_id, l=l, vds=0.9)
    assert got.shape == (3, 4)
    for i in range(3):
        for k in range(4):
            assert got[i, k] == pytest.approx(
                square.lookup("id_w", gm_id=float(gm_id[0, k]), l=float(l[i, 0]), vds=0.9), rel=1e-12)
    vgs = square.lookup_vgs(gm_id=gm_id, l=l, vds=0.9)
    assert vgs.shape == (3, 4)
    # without vgs the direct mode gives the curve along the Vgs axis
    assert square.lookup("id", l=1e-6, vds=0.5).shape == square.vgs.shape


def test_pmos_is_looked_up_in_magnitudes(square_pmos):
    got = square_pmos.lookup("id", l=2e-6, vgs=0.8, vds=0.9)
    assert got == pytest.approx(square_id(0.8 - VT, 0.9, 2e-6, kp=KP / 2), rel=1e-6)
    assert square_pmos.lookup_vgs(gm_id=5.0, l=2e-6, vds=0.9) == pytest.approx(VT + 0.4, abs=2e-3)
    with pytest.raises(ValueError, match=r"magnitudes"):
        square_pmos.lookup("id", l=2e-6, vgs=-0.8, vds=0.9)


@pytest.mark.parametrize("call, message", [
    (lambda t: t.lookup("id", l=0.5e-6, vgs=0.8, vds=0.9), r"l = 5e-07 m is outside the table: .* 1e-06 \.\. 4e-06"),
    (lambda t: t.lookup("id", l=1e-6, vgs=1.3, vds=0.9), r"vgs = 1\.3 V is outside"),
    (lambda t: t.lookup("id", vgs=0.8, vds=0.9), r"give l="),
    (lambda t: t.lookup("id", l=1e-6, vgs=0.8), r"give vds="),
    (lambda t: t.lookup("id", l=1e-6, vgs=0.8, vds=0.9, w=2e-6), r"single-width table"),
    (lambda t: t.lookup_vgs(gm_id=150.0, l=1e-6, vds=0.9), r"gm_id = 150 is outside what the table reaches"),
    (lambda t: t.lookup_vgs(gm_id=1.0, l=1e-6, vds=0.9), r"gm_id = 1 is outside"),
    (lambda t: t.lookup("id", gm_id=10, id_w=3, l=1e-6, vds=0.9), r"at most one quantity"),
    (lambda t: t.lookup("id", gm_id=10, vgs=0.5, l=1e-6, vds=0.9), r"vgs cannot be given"),
    (lambda t: t.lookup("id", l=1e-6, vgs=0.8, vds=float("nan")), r"finite"),
    (lambda t: t.lookup("gm", **{"(vgs-0.6)**2": 0.01}, l=1e-6, vds=0.9), r"not monotonic in Vgs"),
    (lambda t: t.lookup("cgg", l=1e-6, vgs=0.8, vds=0.9), r"'cgg' was not extracted"),
    (lambda t: t.lookup("ft", l=1e-6, vgs=0.8, vds=0.9), r"op_params=\['cgg'\]"),
    (lambda t: t.lookup("gamma", l=1e-6, vgs=0.8, vds=0.9), r"noise=True"),
    (lambda t: t.lookup("foo_bar", l=1e-6, vgs=0.8, vds=0.9), r"unknown quantity 'foo_bar'"),
    (lambda t: t.lookup("__import__('os')", l=1e-6, vgs=0.8, vds=0.9), r"only names, numbers"),
])
def test_refusals_name_the_problem(square, call, message):
    with pytest.raises(valko.InvalidArgumentError, match=message):
        call(square)


def test_one_value_out_of_many_outside_the_table_fails_the_call(square):
    with pytest.raises(ValueError, match=r"vgs = 1\.25 V"):
        square.lookup("id", l=1e-6, vgs=np.array([0.5, 1.25]), vds=0.9)
    with pytest.raises(ValueError, match=r"l = 8e-06 m"):
        square.lookup_vgs(gm_id=np.array([5.0, 6.0]), l=np.array([1e-6, 8e-6]), vds=0.9)


# ---------------------------------------------------------------------------- a BSIM4 table

def test_ratio_modes_on_a_bsim4_table_hit_its_grid_exactly(ptm):
    ids = np.reshape(ptm.id, ptm.full_shape)[0, 0]
    gm = np.reshape(ptm.gm, ptm.full_shape)[0, 0]
    cgg = np.reshape(ptm.cgg, ptm.full_shape)[0, 0]
    j = 12
    vds = float(ptm.vds[j])                                  # 0.6 V (as the grid holds it)
    for k, l in enumerate(ptm.lengths):
        curve = ptm.lookup("gm_id", l=l, vds=vds)
        np.testing.assert_array_equal(curve, gm[k, :, j] / ids[k, :, j])
        branch = np.flatnonzero((curve >= 6) & (curve <= 20) & (ptm.vgs > 0.3))
        got = ptm.lookup("gm_cgg", gm_id=curve[branch], l=l, vds=vds)
        np.testing.assert_allclose(got, gm[k, branch, j] / cgg[k, branch, j], rtol=1e-12)
        np.testing.assert_allclose(ptm.lookup("ft", gm_id=curve[branch], l=l, vds=vds),
                                   got / (2 * math.pi), rtol=1e-12)
        np.testing.assert_array_equal(ptm.lookup_vgs(gm_id=curve[branch], l=l, vds=vds), ptm.vgs[branch])


def ngspice_op(card, model, w, l, vgs, vds):
    return ngspice_drain_current(f".include {card}", model, w, l, vgs, vds)


def test_between_grid_points_a_bsim4_lookup_agrees_with_ngspice(ptm):
    card = MODELS / "NMOS_VTH.inc"
    # between lengths, gate and drain voltages at once; near and below threshold too
    for l, vgs, vds in [(105e-9, 0.613, 0.57), (90e-9, 0.455, 0.83), (140e-9, 0.7, 0.6), (120e-9, 0.333, 0.41)]:
        got = ptm.lookup("id", l=l, vgs=vgs, vds=vds)
        assert got == pytest.approx(ngspice_op(card, "NMOS_VTH", 1e-6, l, vgs, vds), rel=5e-3)
    # the gate voltage for a gm/Id, simulated: gm/Id from a central difference in ngspice
    l, vds = 105e-9, 0.6
    vgs = ptm.lookup_vgs(gm_id=12.0, l=l, vds=vds)
    dv = 1e-4
    i0 = ngspice_op(card, "NMOS_VTH", 1e-6, l, vgs - dv, vds)
    i1 = ngspice_op(card, "NMOS_VTH", 1e-6, l, vgs + dv, vds)
    im = ngspice_op(card, "NMOS_VTH", 1e-6, l, vgs, vds)
    assert (i1 - i0) / (2 * dv) / im == pytest.approx(12.0, rel=0.02)


# ---------------------------------------------------------------------------- against a fine sweep

KIT = Path(__file__).resolve().parent.parent / "data" / "kit"
# (model lines, model name): a realistic card and the binned test kit (version 4.5)
SWEEP_CARDS = [
    pytest.param((f".include {MODELS / 'NMOS_VTH.inc'}\n", "NMOS_VTH"), id="ptm45"),
    pytest.param((f".include {KIT / 'globals.inc'}\n.lib {KIT / 'models.lib'} tt\n", "nch"), id="kit"),
]
STEP = 0.025  # a coarse Vgs grid, as tables of a wide supply range are made
FINE = 0.0005


def fine_sweep(card, name, vds, tmp_path):
    """ngspice's 0.5 mV sweep of Vgs at L = 1 um: the drain terminal current -i(vd), the channel
    current @m[id] and gm, each a Vgs-indexed array."""
    raw = tmp_path / f"fine{vds}.raw"
    deck = "\n".join(["fine sweep", card.rstrip("\n"), "vg g 0 0", f"vd d 0 {vds!r}",
                      f"m1 d g 0 0 {name} w=1e-6 l=1e-6", ".save i(vd) @m1[id] @m1[gm]",
                      f".dc vg 0 1.2 {FINE!r}", ".control", "set num_threads=1", "run", f"write {raw}",
                      ".endc", ".end"])
    (tmp_path / "fine.cir").write_text(deck + "\n")
    proc = subprocess.run(["ngspice", "-b", str(tmp_path / "fine.cir")], capture_output=True, text=True, timeout=120)
    assert raw.exists(), proc.stdout + proc.stderr
    (plot,) = read_raw(raw)
    v = {k.lower(): np.asarray(x) for k, x in plot.vectors.items()}
    return v["v(v-sweep)"], {"terminal": -v["i(vd)"], "channel": v["i(@m1[id])"]}, v["@m1[gm]"]


@pytest.fixture(scope="module", params=SWEEP_CARDS)
def swept(request, pool, tmp_path_factory):
    """A table of three lengths on the coarse grid, and the fine sweeps at a grid Vds (0.6 V) and
    halfway between two (0.625 V), with the current the table holds."""
    card, name = request.param
    cfg = valko.LutConfig(model_card=card, model_name=name, width=1e-6, lengths_values=[0.5e-6, 1e-6, 2e-6],
                          vgs=(0.0, 1.2, STEP), vds=(0.5, 0.7, 0.05))
    lut = pool.generate_lut(cfg, progress=False)
    tmp = tmp_path_factory.mktemp("fine")
    sweeps = {}
    for vds in (0.6, 0.625):
        vgs, currents, gm = fine_sweep(card, name, vds, tmp)
        sweeps[vds] = (vgs, currents, gm)
    # Compare like with like: the current the table holds is the one whose values it has at
    # its grid points (the sweep passes through every one of them).
    vgs, currents, _ = sweeps[0.6]
    at = np.rint(lut.vgs / FINE).astype(int)
    grid = lut.lookup("id", l=1e-6, vds=0.6)
    held = [k for k, c in currents.items() if np.allclose(grid[1:], c[at][1:], rtol=1e-9, atol=0)]
    assert len(held) == 1, "the table's id is neither the terminal nor the channel current"
    return lut, {vds: (vgs, currents[held[0]], gm) for vds, (vgs, currents, gm) in sweeps.items()}


def oracle_id_at_gm_id(vgs, ids, gm, targets):
    """Id where gm/Id takes each target above its peak, read off the fine sweep (linear between
    its 0.5 mV points: an error far below 1e-6 here)."""
    ratio = gm / ids
    peak = int(np.nanargmax(ratio))
    x, v = ratio[peak:][::-1], vgs[peak:][::-1]
    assert np.all(np.diff(x) > 0), "gm/Id of the sweep falls steadily above its peak"
    at = np.interp(targets, x, v)
    return np.exp(np.interp(at, vgs, np.log(ids))), ratio[peak]


@pytest.mark.parametrize("vds", [0.6, 0.625])
def test_id_w_at_a_gm_id_agrees_with_a_fine_sweep_between_grid_points(swept, vds):
    lut, sweeps = swept
    vgs, ids, gm = sweeps[vds]
    targets = np.concatenate([[10.0, 15.0, 20.0], np.linspace(5.0, 22.0, 69)])
    want, peak = oracle_id_at_gm_id(vgs, ids, gm, targets)
    assert 0.9 * peak > 22.0     # the targets stay below 90 % of the peak, where gm/Id is not flat
    got = lut.lookup("id_w", gm_id=targets, l=1e-6, vds=vds) * 1e-6
    # linear interpolation in gm/Id, the former rule, was 0.2-1.8 % off at 10, 15 and 20
    np.testing.assert_allclose(got, want, rtol=1e-3)
    # the gate voltage too: within 10 uV of where the sweep's gm/Id takes the target
    ratio = gm / ids
    p = int(np.nanargmax(ratio))
    np.testing.assert_allclose(lut.lookup_vgs(gm_id=targets, l=1e-6, vds=vds),
                               np.interp(targets, ratio[p:][::-1], vgs[p:][::-1]), atol=1e-5)


def test_a_quantity_between_gate_voltages_agrees_with_a_fine_sweep(swept):
    lut, sweeps = swept
    vgs, ids, gm = sweeps[0.6]
    grid = lut.vgs
    mid = (grid[1:] + grid[:-1]) / 2
    mid = mid[mid > 0.2]   # above the leakage floor: gm/Id's branch and strong inversion
    want = np.exp(np.interp(mid, vgs, np.log(ids)))
    np.testing.assert_allclose(lut.lookup("id", l=1e-6, vgs=mid, vds=0.6), want, rtol=1e-3)
    np.testing.assert_allclose(lut.lookup("gm_id", l=1e-6, vgs=mid, vds=0.6),
                               np.interp(mid, vgs, gm / ids), rtol=1e-3)


# ---------------------------------------------------------------------------- one truth for all modes

@pytest.mark.parametrize("q", ["id_w", "gm_gds", "cgg", "ft", "gm_id"])
def test_against_a_ratio_is_at_the_gate_voltage_of_that_ratio(ptm, q):
    """lookup(q, gm_id=g) is lookup(q, vgs=lookup_vgs(gm_id=g)) for every g, on one curve and on a
    curve per query (lengths between the table's), and the gate voltage gives g back."""
    rng = np.random.default_rng(3)
    g = rng.uniform(6.0, 20.0, 400)
    for l in (105e-9, rng.uniform(90e-9, 160e-9, 400)):
        vgs = ptm.lookup_vgs(gm_id=g, l=l, vds=0.6)
        np.testing.assert_allclose(ptm.lookup(q, gm_id=g, l=l, vds=0.6),
                                   ptm.lookup(q, vgs=vgs, l=l, vds=0.6), rtol=1e-9, atol=0)
        np.testing.assert_allclose(ptm.lookup("gm_id", vgs=vgs, l=l, vds=0.6), g, rtol=1e-12)
    # one target at a time gives what the vector gave
    assert ptm.lookup(q, gm_id=float(g[7]), l=105e-9, vds=0.6) == pytest.approx(
        ptm.lookup(q, gm_id=g, l=105e-9, vds=0.6)[7], rel=1e-12)


def test_a_curve_per_query_gives_what_one_curve_gives(ptm):
    """Queries that each carry their own coordinates (the per-query path) agree with the same
    queries on one shared curve, in every mode."""
    rng = np.random.default_rng(5)
    vgs = rng.uniform(0.0, 1.0, 300)
    g = rng.uniform(6.0, 20.0, 300)
    l, same = 120e-9, np.full(300, 120e-9)
    for vds in (0.6, 0.63):
        np.testing.assert_allclose(ptm.lookup("id", l=same, vgs=vgs, vds=vds),
                                   ptm.lookup("id", l=l, vgs=vgs, vds=vds), rtol=1e-13)
        np.testing.assert_allclose(ptm.lookup_vgs(gm_id=g, l=same, vds=vds),
                                   ptm.lookup_vgs(gm_id=g, l=l, vds=vds), rtol=1e-13)
        np.testing.assert_allclose(ptm.lookup("cgg", gm_id=g, l=same, vds=np.full(300, vds)),
                                   ptm.lookup("cgg", gm_id=g, l=l, vds=vds), rtol=1e-13)
    # grid points, the first and the last gate voltage among them, come back exactly on both paths
    vgs = ptm.vgs[[0, 1, 30, -2, -1]]
    k, vds = list(ptm.lengths).index(120e-9), float(ptm.vds[12])
    want = np.reshape(ptm.id, ptm.full_shape)[0, 0, k, [0, 1, 30, -2, -1], 12]
    np.testing.assert_array_equal(ptm.lookup("id", l=np.full(5, 120e-9), vgs=vgs, vds=vds), want)
    np.testing.assert_array_equal(ptm.lookup("id", l=120e-9, vgs=vgs, vds=vds), want)


# ---------------------------------------------------------------------------- shape, slices, pygmid's names

@pytest.fixture(scope="module")
def body(pool):
    """A square-law table with a body effect over two Vbs values and two lengths (five axes)."""
    card = f".model nch nmos level=1 vto={VT} kp={KP} lambda={LAMBDA} gamma=0.5 phi=0.7"
    cfg = valko.LutConfig(model_card=card, width=W, lengths_values=[1e-6, 2e-6], vbs_values=[-0.4, 0.0],
                          vgs=(0.0, 1.2, 0.05), vds=(0.0, 1.2, 0.1))
    return pool.generate_lut(cfg, progress=False)


def test_shape_is_the_shape_of_the_grid_arrays(square, body):
    for lut in (square, body, square.slice(length=2e-6)):
        assert lut.shape == lut.id.shape == lut.gm.shape == lut.table.shape
        assert lut.full_shape == (1, len(lut.fields.axes["vbs"]), len(lut.fields.axes["l"]), len(lut.vgs),
                                  len(lut.vds))
        assert np.reshape(lut.id, lut.full_shape).shape == lut.full_shape
    assert square.shape == (3, 61, 25) and body.shape == (1, 2, 2, 25, 13)
    assert repr(square) == "Lut(device_type='nmos', shape=(3, 61, 25))"


def test_a_slice_is_a_lut_of_its_own(body, tmp_path):
    with pytest.raises(valko.InvalidArgumentError, match=r"give vbs=: the table has 2 values of vbs \(-0\.4 \.\. 0 V"):
        body.slice(length=1e-6)
    part = body.slice(vbs=-0.4)
    assert isinstance(part, valko.Lut) and part.config is body.config
    assert part.vbs == -0.4 and part.shape == (2, 25, 13)
    at = dict(l=1.5e-6, vds=0.9)
    np.testing.assert_array_equal(part.lookup("id", vgs=0.83, **at), body.lookup("id", vgs=0.83, vbs=-0.4, **at))
    assert part.lookup("id_w", gm_id=5.0, **at) == body.lookup("id_w", gm_id=5.0, vbs=-0.4, **at)
    # the body effect is there: the other Vbs value gives another current
    assert body.lookup("id", vgs=0.83, vbs=0.0, **at) > 1.2 * part.lookup("id", vgs=0.83, **at)
    one = part.slice(length=2e-6)
    assert one.shape == (25, 13)
    assert one.lookup("id", vgs=0.9, vds=0.9) == body.lookup("id", vgs=0.9, l=2e-6, vbs=-0.4, vds=0.9)
    pytest.importorskip("matplotlib")
    assert one.plot(tmp_path / "one.png") is not None and (tmp_path / "one.png").stat().st_size > 0


def test_a_slice_takes_its_noise_grids_along(body):
    # noise grids of a made-up value per point, on the five axes
    full = body.full_shape
    grids = {"sth": np.arange(np.prod(full), dtype=float).reshape(full)}
    lut = valko.Lut(body.table, body.config, grids)
    assert lut.sth.shape == lut.shape
    part = lut.slice(vbs=0.0, length=2e-6)
    np.testing.assert_array_equal(part.sth, grids["sth"][0, 1, 1])
    assert part.lookup("sth", vgs=0.5, vds=0.6) == grids["sth"][0, 1, 1, 10, 6]


def test_pygmids_names(body):
    at = dict(l=1.5e-6, vds=0.9, vbs=-0.4)
    pygmid = dict(L=1.5e-6, VDS=0.9, VSB=0.4)   # VSB is -vbs
    g = np.array([4.0, 6.0, 9.0])
    assert_same = lambda a, b: np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    assert_same(body.lookup("ID_W", GM_ID=g, **pygmid), body.lookup("id_w", gm_id=g, **at))
    assert_same(body.lookup("GM_GDS", GM_ID=g, **pygmid), body.lookup("gm_gds", gm_id=g, **at))
    assert_same(body.lookup_vgs(GM_ID=g, **pygmid), body.lookup_vgs(gm_id=g, **at))
    assert_same(body.lookup("ID", VGS=0.8, **pygmid), body.lookup("id", vgs=0.8, **at))
    assert_same(body.lookup("GM/ID", VGS=0.8, **pygmid), body.lookup("gm_id", vgs=0.8, **at))
    assert body.lookup("VSB", vgs=0.8, **at) == 0.4
    with pytest.raises(valko.InvalidArgumentError, match="l is given twice"):
        body.lookup("id", vgs=0.8, L=1e-6, **at)
    with pytest.raises(valko.InvalidArgumentError, match="vgs cannot be given with gm_id="):
        body.lookup("ID", GM_ID=5.0, VGS=0.8, **pygmid)
    # a name whose meaning differs is not taken for ours
    with pytest.raises(valko.InvalidArgumentError, match="unknown quantity 'CGS'"):
        body.lookup("CGS", vgs=0.8, **at)
    # a mistyped keyword beside vgs is named as what it is
    with pytest.raises(valko.InvalidArgumentError, match="unknown quantity 'foo'"):
        body.lookup("gm_id", vgs=0.8, foo=3, **at)


def test_pygmids_fT_names_take_fTs_branch(ptm):
    """GM_CGG is gm_cgg: looked up against it, the branch below its peak is used."""
    g = np.array([1e11, 2e11, 3e11])
    got = ptm.lookup("ID_W", GM_CGG=g, L=120e-9, VDS=0.6)
    np.testing.assert_array_equal(got, ptm.lookup("id_w", gm_cgg=g, l=120e-9, vds=0.6))
    assert np.all(np.diff(got) > 0)   # below fT's peak: more current for more speed
