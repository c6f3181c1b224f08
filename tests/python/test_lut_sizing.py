"""Sizing from tables of realistic cards, checked by simulating the sized device.

A design is only worth its numbers if the simulator agrees: each case generates a table
through the pool, sizes a device with design(), then runs ngspice on that device at the
design's bias and compares the current and gm/Id it predicted.
"""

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
