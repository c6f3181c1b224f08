"""gm/Id design on a table of an analytic square-law device, where gm/Id, gain and the
current are known everywhere:

    Id = k/2 (W/L) Vov^2 (1 + lam Vds),  gm/Id = 2 / Vov,  gain = 2 (1 + lam Vds) / (lam Vov)

with lam shrinking as L grows, so longer devices have more gain."""

import math
import pathlib
import re

import numpy as np
import pytest

import lut_files
import valko

VT, KP = 0.4, 200e-6
LENGTHS = [1e-7, 2e-7, 4e-7, 8e-7]
VGS = [i * 0.01 for i in range(181)]
VDS = [i * 0.05 for i in range(37)]


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))


def square_law(widths=(1e-6,), lengths=LENGTHS, vgs=VGS, vds=VDS, zero_gds=False, vbs_values=(0.0,)):
    w = np.asarray(widths)[:, None, None, None, None]
    l = np.asarray(lengths)[None, None, :, None, None]
    vov = np.maximum(np.asarray(vgs) - VT, 0.0)[None, None, None, :, None]
    v = np.asarray(vds)[None, None, None, None, :]
    lam = 0.1 * 1e-7 / l
    beta = KP * w / l
    shape = (len(widths), len(vbs_values), len(lengths), len(vgs), len(vds))
    id = np.broadcast_to(0.5 * beta * vov**2 * (1 + lam * v), shape).copy()
    gm = np.broadcast_to(beta * vov * (1 + lam * v), shape).copy()
    gds = np.zeros(shape) if zero_gds else np.broadcast_to(0.5 * beta * vov**2 * lam, shape).copy()
    return dict(widths=list(widths), vbs_values=list(vbs_values), lengths=list(lengths), vgs=list(vgs),
                vds=list(vds), id=id, gm=gm, gds=gds)


def load(fields, key="sq"):
    path = pathlib.Path(valko.lut_cache_path(lut_files.key(key)))
    lut_files.write(path, **fields)
    return valko.load_cached_lut(lut_files.key(key))


@pytest.fixture(scope="module")
def table():
    return square_law()


@pytest.fixture
def lut(table):
    return load(table)


def gain_at(l, vov, vds=0.9):
    lam = 0.1 * 1e-7 / l
    return 2 * (1 + lam * vds) / (lam * vov)


def test_gm_id_alone_ends_on_the_shortest_length(lut):
    r = lut.design(gm_id=15.0)
    assert r.l == LENGTHS[0]
    assert r.vgs == pytest.approx(VT + 2 / 15.0, abs=0.01)
    assert r.gm_over_id == pytest.approx(15.0, rel=0.01)
    assert r.vds == VDS[18] and r.w == 1e-6
    assert r.gain == pytest.approx(gain_at(r.l, r.vgs - VT), rel=0.05)
    assert r.constraint_errors == [("gm_id", (r.gm_over_id - 15.0) / 15.0)]


def test_gain_target_refines_between_lengths(lut):
    target = 180.0
    r = lut.design(gm_id=15.0, gain=target)
    assert LENGTHS[0] < r.l < LENGTHS[1]  # not a table length
    assert r.gm_over_id == pytest.approx(15.0, rel=0.01)
    assert r.gain == pytest.approx(target, rel=0.01)
    # Better than the best whole-length answer, which is the shortest device (gain ~164).
    on_grid = lut.design(gm_id=15.0)
    assert abs(r.gain - target) < abs(on_grid.gain - target)
    (name, err), = r.constraint_errors[1:]
    assert name == "gain" and err == (r.gain - target) / target


def test_drain_current_target_scales_width(lut):
    r = lut.design(gm_id=15.0, gain=180.0, ids=100e-6)
    base = lut.design(gm_id=15.0, gain=180.0)
    assert r.id == pytest.approx(100e-6, rel=1e-12)
    assert r.w == pytest.approx(1e-6 * 100e-6 / base.id, rel=1e-12)
    assert (r.l, r.vgs, r.gm_over_id, r.gain) == (base.l, base.vgs, base.gm_over_id, base.gain)
    assert r.gm == pytest.approx(base.gm * r.w / 1e-6, rel=1e-12)
    assert [n for n, _ in r.constraint_errors] == ["gm_id", "gain", "ids"]
    assert r.constraint_errors[2] == ("ids", 0.0)


def test_ids_only_takes_first_qualifying_grid_point(lut, table):
    r = lut.design(ids=50e-6)
    id_, gm = table["id"][0, 0, 0, :, 18], table["gm"][0, 0, 0, :, 18]
    with np.errstate(divide="ignore", invalid="ignore"):
        ok = (np.abs(id_) >= 1e-12) & (gm / id_ >= 5.0) & (gm / id_ <= 25.0)
    k = int(np.argmax(ok))
    assert (r.l, r.vgs) == (LENGTHS[0], VGS[k])
    assert r.w == 1e-6 * 50e-6 / id_[k]
    assert r.constraint_errors == [("ids", 0.0)]


def test_no_qualifying_point_is_an_error_unless_best_effort(lut):
    with pytest.raises(valko.SizingError, match=r"^sizing failed: no point of the table has gm/Id within "
                       r"gm_id_min/gm_id_max \(1000 \.\. 25 V⁻¹\)"):
        lut.design(gain=100.0, gm_id_min=1000.0)
    r = lut.design(gain=100.0, gm_id_min=1000.0, best_effort=True)
    assert (r.l, r.vgs, r.w) == (LENGTHS[0], 0.0, 1e-6)
    assert r.id == 0.0 and r.gm_over_id == 0.0 and r.gain == math.inf
    assert r.constraint_errors == [("gain", math.inf)]
    assert repr(r) == "DesignResult(W=1.000e-6, L=1.000e-7, Vgs=0.000, Vds=0.900, Id=0.000e0, gm/Id=0.00, gain=inf)"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({}, ValueError, "at least one constraint (gm_id, gain, ids) must be specified"),
        (dict(width=1e-6, vds=0.5), ValueError, "at least one constraint (gm_id, gain, ids) must be specified"),
        (dict(gm_id=30.0), RuntimeError,
         "sizing failed: gm/Id = 30.00 V⁻¹ is not reachable at Vds = 0.9 V: it lies outside "
         "gm_id_min/gm_id_max (5 .. 25 V⁻¹)"),
        (dict(gm_id=1.0, gm_id_min=0.5), RuntimeError,  # no curve reaches down to 1/V
         "sizing failed: gm/Id = 1.00 V⁻¹ is not reachable at Vds = 0.9 V: at least 1.43 V⁻¹ (at L = 400 nm)"),
        (dict(gm_id=15.0, gain=1e4), RuntimeError,  # analytic: 1213 at 800 nm, 163.5 at 100 nm
         "sizing failed: gain 1e+04 is not reachable with gm/Id = 15 V⁻¹ at Vds = 0.9 V: at most 1210 "
         "(at L = 800 nm) (best_effort=True returns the closest point instead)"),
        (dict(gm_id=15.0, gain=2.0), RuntimeError,
         "sizing failed: gain 2 is not reachable with gm/Id = 15 V⁻¹ at Vds = 0.9 V: at least 163.1 "
         "(at L = 100 nm) (best_effort=True returns the closest point instead)"),
        (dict(gm_id=15.0, width=math.nan), ValueError, "design(): width must not be NaN"),
        (dict(gm_id=15.0, vbs=math.nan), ValueError, "design(): vbs must not be NaN"),
    ],
)
def test_design_errors(lut, kwargs, exc, message):
    with pytest.raises(exc) as e:
        lut.design(**kwargs)
    assert str(e.value) == message


def test_argument_types(lut):
    with pytest.raises(TypeError):
        lut.design(15.0)
    with pytest.raises(TypeError):
        lut.design(gm_id="15")
    with pytest.raises(TypeError):
        lut.design(gm_id=15.0, gm_id_min=None)


def test_vds_position(lut):
    at_end = lut.design(gm_id=15.0, vds=VDS[-1])
    assert at_end.vds == VDS[-1]
    between = lut.design(ids=1e-6, gm_id_max=1e9, vds=0.925)  # halfway between 0.9 and 0.95
    lo, hi = lut.design(ids=1e-6, gm_id_max=1e9, vds=0.9), lut.design(ids=1e-6, gm_id_max=1e9, vds=0.95)
    assert between.vgs == lo.vgs == hi.vgs
    # Unscaled gm is linear in Vds here, so the halfway interpolation is exact.
    unscaled = lambda r: r.gm * 1e-6 / r.w
    assert unscaled(between) == pytest.approx((unscaled(lo) + unscaled(hi)) / 2, rel=1e-9)
    assert unscaled(lo) != pytest.approx(unscaled(hi), rel=1e-6)
    short = load(square_law(vds=[0.0, 0.6, 1.2, 1.8]), key="short")
    assert short.design(gm_id=15.0).vds == 1.2  # index 2 of 4


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(vds=2.0), "design(): vds = 2 V is outside the table's Vds range 0 .. 1.2 V"),
        (dict(vds=-0.1), "design(): vds = -0.1 V is outside the table's Vds range 0 .. 1.2 V"),
        (dict(vds=math.nan), "design(): vds must not be NaN"),
        (dict(width=0.5e-6), "design(): width = 5e-07 m is outside the table's width range 1e-06 .. 3e-06 m"),
        (dict(width=4e-6), "design(): width = 4e-06 m is outside the table's width range 1e-06 .. 3e-06 m"),
        (dict(vbs=-0.1), "design(): vbs = -0.1 V is not one of the table's Vbs values [-0.2, 0] V "
                         "(design does not interpolate in Vbs)"),
        (dict(vbs=0.3), "design(): vbs = 0.3 V is not one of the table's Vbs values [-0.2, 0] V "
                        "(design does not interpolate in Vbs)"),
    ],
)
def test_targets_outside_the_table_are_refused(kwargs, message):
    table = load(square_law(widths=(1e-6, 3e-6), vds=[round(i * 0.05, 12) for i in range(25)], vbs_values=(-0.2, 0.0)),
                 key="range")
    with pytest.raises(ValueError) as e:
        table.design(gm_id=15.0, **kwargs)
    assert str(e.value) == message
    # The ends themselves (up to rounding) and the table's own values are accepted.
    r = table.design(gm_id=15.0, vds=1.2 + 1e-15, width=3e-6, vbs=-0.2)
    assert (r.vds, r.w) == (1.2 + 1e-15, 3e-6)


def test_single_vbs_table_refuses_another_vbs(lut):
    with pytest.raises(ValueError, match=r"vbs = -0.5 V is not one of the table's Vbs values \[0\] V"):
        lut.design(gm_id=15.0, vbs=-0.5)
    assert lut.design(gm_id=15.0, vbs=0.0).gm_over_id == pytest.approx(15.0, rel=0.01)


def test_pmos_table_in_magnitudes_is_sized_like_nmos(table):
    # A PMOS table holds Vsg, Vsd and positive currents: the same numbers size the same way.
    pmos = load(dict(table, device_type="pmos", derivatives="simulator"), key="pmos")
    assert pmos.device_type == "pmos"
    n = load(table, key="nmos").design(gm_id=12.0, gain=150.0, ids=20e-6)
    p = pmos.design(gm_id=12.0, gain=150.0, ids=20e-6)
    assert (p.w, p.l, p.vgs, p.gm, p.gds) == (n.w, n.l, n.vgs, n.gm, n.gds)
    assert p.w > 0 and p.id == pytest.approx(20e-6, rel=1e-12) and p.gm > 0
    # A table of signed PMOS currents (an old characterisation) is refused, not sized to a
    # negative width.
    signed = dict(table, device_type="pmos", id=-table["id"], gm=-table["gm"], gds=-table["gds"])
    with pytest.raises(RuntimeError, match="no positive drain current at Vds = 0.9 V; tables hold magnitudes"):
        load(signed, key="signed").design(gm_id=12.0, ids=20e-6)


def test_width_choice_and_gds_zero():
    lut = load(square_law(widths=(1e-6, 3e-6)), key="two")
    assert lut.design(gm_id=15.0, width=2.9e-6).w == 3e-6
    assert lut.design(gm_id=15.0, width=2e-6).w == 1e-6  # equal distance: lower index
    assert lut.design(gm_id=15.0).w == 1e-6
    flat = load(square_law(zero_gds=True), key="flat")
    with pytest.raises(valko.SizingError, match="gain 50 is not reachable"):
        flat.design(gm_id=15.0, gain=50.0)
    r = flat.design(gm_id=15.0, gain=50.0, best_effort=True)
    assert r.gain == math.inf and r.constraint_errors[1] == ("gain", math.inf)


def test_design_result_repr_and_readonly(lut):
    r = lut.design(gm_id=15.0, ids=100e-6)

    def e3(x):
        m, e = f"{x:.3e}".split("e")
        return f"{m}e{int(e)}"

    assert repr(r) == (f"DesignResult(W={e3(r.w)}, L={e3(r.l)}, Vgs={r.vgs:.3f}, Vds={r.vds:.3f}, "
                       f"Id={e3(r.id)}, gm/Id={r.gm_over_id:.2f}, gain={r.gain:.1f})")
    with pytest.raises(AttributeError):
        r.w = 1.0


@pytest.mark.parametrize("change, message", [
    (dict(lengths=[1e-7, math.nan, 4e-7, 8e-7]), "the table's length axis is not finite and strictly ascending"),
    (dict(vgs=VGS[::-1]), "the table's Vgs axis is not finite and strictly ascending"),
    (dict(lengths=[-1e-7, 2e-7, 4e-7, 8e-7]), "the table has a length that is not positive"),
])
def test_table_axes_are_checked_before_sizing(change, message):
    lut = load(square_law(**change), key="damaged")
    with pytest.raises(valko.SizingError, match=re.escape(message)):
        lut.design(gm_id=12.0, ids=1e-6)
