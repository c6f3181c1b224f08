"""Look-ups (lookup, lookup_vgs) against direct evaluation.

Two tables: a square-law one (ngspice's level-1 MOSFET, whose currents are closed-form:
Id = KP/2 W/L (Vgs - VT)^2 (1 + lambda Vds) in saturation), checked against the formula at
grid points and between them; and a realistic 45 nm BSIM4 table, checked against its own
grid values and, between grid points, against ngspice -b at the same bias.
"""

import math

import numpy as np
import pytest

import valko
from conftest import ngspice_drain_current, shared_dir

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
