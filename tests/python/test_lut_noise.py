"""Noise grids (thermal density, flicker density, gamma, flicker corner) against a
one-device noise analysis in ngspice -b at the same bias."""

import math
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

import valko

CARDS = Path(__file__).resolve().parents[2] / "examples" / "models" / "ptm45.lib"
K_B = 1.380649e-23


def ngspice_noise(device, model, l, vgs, vds, temp=None):
    """Drain-current noise of one device with drain and gate held at AC ground: the drain
    source's current through a 1-ohm CCVS is the noise output. PMOS biased with negative
    voltages."""
    s = -1 if device == "pmos" else 1
    deck = f"""one device
.include {CARDS}
{'' if temp is None else f'.temp {temp}'}
M1 d g 0 0 {model} W=1e-6 L={l}
Vg g 0 dc {s * vgs} ac 1
Vd d 0 dc {s * vds}
H1 out 0 Vd 1
R1 out 0 1e12
.noise v(out) Vg dec 1 1 100 1
.control
set numdgt=12
run
setplot noise1
print onoise.m1.id onoise.m1.1overf @m1[gm]
.endc
.end
"""
    out = subprocess.run(["ngspice", "-b"], input=deck, capture_output=True, text=True, timeout=60).stdout
    # rows: index, frequency, the two densities, and gm (an operating-point value: first row only)
    rows = [line.split() for line in out.splitlines() if re.match(r"^\d+\t\S", line)]
    assert len(rows) == 3, out
    f, th, fl = (np.array([float(r[i]) for r in rows]) for i in (1, 2, 3))
    return f, th ** 2, fl ** 2, float(rows[0][4])


@pytest.fixture(scope="module")
def pool():
    with valko.SimulationPool(workers=2) as p:
        yield p


@pytest.mark.parametrize("device, model, temp", [("nmos", "nch", None), ("pmos", "pch", 85.0)])
def test_noise_grids_agree_with_a_one_device_noise_analysis(pool, device, model, temp):
    cfg = valko.LutConfig(device_type=device, model_file=str(CARDS), model_name=model, width=1e-6,
                          length=100e-9, vgs=(0.2, 1.0, 0.2), vds=(0.2, 1.0, 0.4), temp=temp)
    lut = pool.generate_lut(cfg, noise=True, progress=False)
    assert set(lut.noise) == {"sth", "sfl", "gamma", "fco"}
    kelvin = (27.0 if temp is None else temp) + 273.15
    for vgs, vds in [(0.4, 0.6), (0.8, 1.0), (0.6, 0.2)]:
        f, th, fl, gm = ngspice_noise(device, model, 100e-9, vgs, vds, temp)
        at = dict(vgs=vgs, vds=vds)
        assert lut.lookup("sth", **at) == pytest.approx(th[0], rel=1e-9)
        assert lut.lookup("sfl", **at) == pytest.approx(fl[0], rel=1e-9)
        assert lut.lookup("gamma", **at) == pytest.approx(th[0] / (4 * K_B * kelvin * gm), rel=1e-9)
        exponent = math.log10(fl[0] / fl[1])
        corner = f[0] * (fl[0] / th[0]) ** (1 / exponent)
        assert lut.lookup("fco", **at) == pytest.approx(corner, rel=1e-9)
        # at the corner the two densities meet, read off ngspice's own spectrum
        assert fl[0] * (corner / f[0]) ** -exponent == pytest.approx(th[0], rel=1e-6)
    # a designer's expression: input-referred thermal noise voltage density, V^2/Hz
    assert lut.lookup("sth/gm**2", vgs=0.8, vds=1.0) == pytest.approx(
        lut.lookup("sth", vgs=0.8, vds=1.0) / lut.lookup("gm", vgs=0.8, vds=1.0) ** 2, rel=1e-12)


def test_noise_is_refused_for_a_wrapped_device(pool, tmp_path):
    cfg = valko.LutConfig(model_file=str(CARDS), model_name="nch", subcircuit=True, length=100e-9,
                          vgs=(0.2, 1.0, 0.4), vds=(0.2, 1.0, 0.4))
    with pytest.raises(valko.InvalidArgumentError, match="plain MOSFET"):
        pool.generate_lut(cfg, noise=True, progress=False)


def test_noise_grids_are_cached_beside_the_table(pool, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    cfg = valko.LutConfig(model_file=str(CARDS), model_name="nch", width=1e-6, length=100e-9,
                          vgs=(0.4, 0.8, 0.4), vds=(0.6, 0.6, 0.1))
    first = pool.generate_lut(cfg, noise=True, cache=True, progress=False)
    files = sorted(p.name for p in (tmp_path / ".cache" / "valko").iterdir())
    key = valko.lut_cache_key(cfg)
    assert files == [key + ".bin", key + ".noise.npz"]
    again = pool.generate_lut(cfg, noise=True, cache=True, progress=False)
    for k in first.noise:
        np.testing.assert_array_equal(again.noise[k], first.noise[k])


def test_noise_of_the_table_s_own_instance(pool):
    # Two devices in parallel (m = 2): twice the current, gm and noise power of one; gamma and
    # the flicker corner are the one device's.
    kw = dict(model_file=str(CARDS), model_name="nch", width=1e-6, length=100e-9, vgs=(0.4, 0.8, 0.4),
              vds=(0.6, 0.6, 0.1))
    one = pool.generate_lut(valko.LutConfig(**kw), noise=True, progress=False)
    two = pool.generate_lut(valko.LutConfig(instance_params={"m": 2}, **kw), noise=True, progress=False)
    for name, ratio in (("id", 2), ("gm", 2), ("sth", 2), ("sfl", 2), ("gamma", 1), ("fco", 1)):
        np.testing.assert_allclose(np.asarray(getattr(two, name)), ratio * np.asarray(getattr(one, name)),
                                   rtol=1e-9, err_msg=name)
