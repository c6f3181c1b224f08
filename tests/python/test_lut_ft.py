"""Transit frequency of a table on a realistic card, against the simulator.

fT = gm / (2 pi Cgg) from the table must match the frequency where an AC simulation's
small-signal current gain |id / ig| falls to one. ngspice's BSIM4 Cgg leaves out the
overlap capacitance (cgso, cgdo x W), which the AC simulation includes; the lengths here
keep that part small (under 5 % of Cgg), so the two agree within 10 %.
"""

import math
import numpy as np
import pytest

import valko

from conftest import shared_dir

NMOS = shared_dir() / "models" / "NMOS_VTH.inc"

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
def table():
    cfg = valko.LutConfig(model_file=str(NMOS), model_name="NMOS_VTH", width=1e-6,
                          lengths_values=[200e-9, 500e-9], vgs=(0.0, 1.0, 0.05), vds=(0.0, 1.0, 0.1),
                          op_params=["cgg", "cgs", "cgd"])
    with valko.SimulationPool(workers=2) as pool:
        yield pool, pool.generate_lut(cfg)


@pytest.mark.parametrize("l, vgs, vds", [(200e-9, 0.45, 0.5), (200e-9, 0.8, 1.0), (500e-9, 0.6, 0.5)])
def test_ft_from_cgg_matches_ac_current_gain(table, l, vgs, vds):
    pool, lut = table
    shape = lut.shape
    il = int(np.argmin(np.abs(np.reshape(lut.lengths, -1) - l)))
    ig = int(np.argmin(np.abs(np.asarray(lut.vgs) - vgs)))
    idd = int(np.argmin(np.abs(np.asarray(lut.vds) - vds)))
    gm = np.reshape(lut.gm, shape)[0, 0, il, ig, idd]
    cgg = np.reshape(lut.cgg, shape)[0, 0, il, ig, idd]
    ft_table = np.reshape(lut.ft, shape)[0, 0, il, ig, idd]
    assert ft_table == pytest.approx(gm / (2 * math.pi * cgg), rel=1e-12)

    res = pool.run_simulation(AC_DECK.format(card=NMOS, w=1e-6, l=l, vgs=vgs, vds=vds),
                              ["ac dec 100 1e6 1e13"])
    assert res.success, res.error
    f = np.real(res.vector("frequency"))
    h21 = res.vector("i(vd)") / res.vector("i(vg)")
    ft_ac = unity_crossing(f, h21)
    assert ft_table == pytest.approx(ft_ac, rel=0.10)
