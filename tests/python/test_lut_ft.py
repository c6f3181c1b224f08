"""Transit frequency of a table on a realistic card, against the simulator.

fT = gm / (2 pi Cgg) from the table must match the frequency where an AC simulation's
small-signal current gain |id / ig| falls to one. The table's Cgg is the intrinsic gate
capacitance as ngspice's BSIM4 reports it: overlap and fringing capacitance (cgso, cgdo,
cgsl, cgdl, cf) are not in it, and on this 45 nm card at W = 1 um they add 0.8-0.9 fF, as
much as Cgg itself at short lengths. The AC reference therefore runs the same card with
those parameters at zero, which is the device the table describes.
"""

import math

import numpy as np
import pytest

import valko
from conftest import shared_dir

NMOS = shared_dir() / "models" / "NMOS_VTH.inc"

# Later parameters win in ngspice, so appending them switches overlap and fringing off.
NO_OVERLAP = "+ cgso = 0 cgdo = 0 cgbo = 0 cgsl = 0 cgdl = 0 cf = 0\n"

AC_DECK = """current gain
.include {card}
M1 d g 0 0 NMOS_VTH W={w} L={l}
Vd d 0 {vds}
Vg g 0 DC {vgs} AC 1
.end
"""


def unity_crossing(f, h):
    mag = np.abs(h)
    k = int(np.nonzero(mag < 1.0)[0][0])
    x0, x1 = math.log(f[k - 1]), math.log(f[k])
    y0, y1 = math.log(mag[k - 1]), math.log(mag[k])
    return math.exp(x0 - y0 * (x1 - x0) / (y1 - y0))


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    path = tmp_path_factory.mktemp("card") / "nmos_no_overlap.inc"
    path.write_text(NMOS.read_text().rstrip("\n") + "\n" + NO_OVERLAP)
    return path


@pytest.fixture(scope="module")
def table(card):
    cfg = valko.LutConfig(model_file=str(card), model_name="NMOS_VTH", width=1e-6,
                          lengths_values=[200e-9, 500e-9], vgs=(0.0, 1.0, 0.05), vds=(0.0, 1.0, 0.1),
                          op_params=["cgg", "cgs", "cgd"])
    with valko.SimulationPool(workers=2) as pool:
        yield pool, pool.generate_lut(cfg)


@pytest.mark.parametrize("l, vgs, vds", [(200e-9, 0.45, 0.5), (200e-9, 0.8, 1.0), (500e-9, 0.6, 0.5)])
def test_ft_from_cgg_matches_ac_current_gain(card, table, l, vgs, vds):
    pool, lut = table
    shape = lut.full_shape
    il = int(np.argmin(np.abs(np.reshape(lut.lengths, -1) - l)))
    ig = int(np.argmin(np.abs(np.asarray(lut.vgs) - vgs)))
    idd = int(np.argmin(np.abs(np.asarray(lut.vds) - vds)))
    gm = np.reshape(lut.gm, shape)[0, 0, il, ig, idd]
    cgg = np.reshape(lut.cgg, shape)[0, 0, il, ig, idd]
    ft_table = np.reshape(lut.ft, shape)[0, 0, il, ig, idd]
    assert ft_table == pytest.approx(gm / (2 * math.pi * cgg), rel=1e-12)

    res = pool.run_simulation(AC_DECK.format(card=card, w=1e-6, l=l, vgs=vgs, vds=vds),
                              ["ac dec 100 1e6 1e13"])
    assert res.success, res.error
    f = np.real(res.vector("frequency"))
    h21 = res.complex_vector("vd#branch") / res.complex_vector("vg#branch")
    ft_ac = unity_crossing(f, h21)
    assert ft_table == pytest.approx(ft_ac, rel=0.10)
