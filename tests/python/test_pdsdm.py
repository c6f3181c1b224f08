"""PDSDM models, decimation, phase estimate and SAR trim: reference equations written
out here, edge cases, and two physical checks of the modulator loop."""

import math

import numpy as np
import pytest

import valko

DEG = math.pi / 180.0
# A modulator where one period moves the integrator by a small fraction of vcm.
BASE = dict(phi_etf=30.0, v_etf_pp=0.2, f_drive=1e6, gm=1e-5, c_int=1e-11, phi_dac_0=0.0, phi_dac_1=90.0)
MODELS = [valko.run_pdsdm, valko.run_pdsdm_oversampled]


def ref_analytical(p, n):
    """The analytical loop, step by step in Python floats (the same libm sin)."""
    T = 1.0 / p["f_drive"]
    K = 0.6366197723675814 * p["gm"] * (p["v_etf_pp"] * 0.5)
    v, b, bits, vs = p.get("vcm", 0.6), 0, [], []
    for _ in range(n):
        ref = p["phi_dac_1"] if b else p["phi_dac_0"]
        i = K * math.sin(p["phi_etf"] * DEG + ref * -DEG) + p.get("v_os_gm", 0.0) * p["gm"] + p.get("i_dac", 0.0)
        v = min(max(v + i * T / p["c_int"], 0.0), p.get("vdd", 1.2))
        b = int(v > p.get("vcm", 0.6))
        bits.append(b)
        vs.append(v)
    return bits, vs


def ref_oversampled(p, n, N):
    T = 1.0 / p["f_drive"]
    dt = T / N
    w = p["f_drive"] * 6.283185307179586
    amp, os_, gm = p["v_etf_pp"] * 0.5, p.get("v_os_gm", 0.0), p["gm"]
    v, b, bits, vs = p.get("vcm", 0.6), 0, [], []
    for i in range(n):
        t0 = i * T
        ref = (p["phi_dac_1"] if b else p["phi_dac_0"]) * DEG
        s = 0.0
        for j in range(N):
            th = (j * dt + t0) * w
            s += (amp * math.cos(p["phi_etf"] * DEG + th) + os_) * gm * (1.0 if math.sin(th + ref) < 0 else -1.0)
        v = min(max(v + (s * dt / p["c_int"] + p.get("i_dac", 0.0) * T / p["c_int"]), 0.0), p.get("vdd", 1.2))
        b = int(v > p.get("vcm", 0.6))
        bits.append(b)
        vs.append(v)
    return bits, vs


# Ordinary, with offset and DAC current and other rails, and with steps that hit both rails.
@pytest.mark.parametrize("extra", [{}, dict(v_os_gm=3e-3, i_dac=-2e-8, vdd=1.0, vcm=0.5),
                                   dict(phi_etf=150.0, phi_dac_0=60.0, phi_dac_1=200.0, c_int=1e-13)])
def test_models_follow_their_equations(extra):
    p = {**BASE, **extra}
    r = valko.run_pdsdm(**p, n_cycles=300)
    bits, vs = ref_analytical(p, 300)
    assert r.bitstream.tolist() == bits
    np.testing.assert_array_equal(r.v_int, vs)
    r = valko.run_pdsdm_oversampled(**p, n_cycles=40, n_oversample=37)
    bits, vs = ref_oversampled(p, 40, 37)
    assert r.bitstream.tolist() == bits
    np.testing.assert_array_equal(r.v_int, vs)
    assert 0 < sum(bits) < 40  # both reference phases are exercised


@pytest.mark.parametrize("model", MODELS)
def test_result_arrays_and_time_axis(model):
    r = model(**BASE, n_cycles=5)
    assert len(r) == 5
    assert r.bitstream.dtype == np.int32 and r.v_int.dtype == np.float64 and r.time.dtype == np.float64
    np.testing.assert_array_equal(r.time, np.arange(5) * 1e-6)
    # Every access is a fresh copy: editing one leaves the result unchanged.
    r.bitstream[:] = 7
    r.v_int[:] = -1
    assert set(r.bitstream.tolist()) <= {0, 1} and (r.v_int >= 0).all()
    assert r.bitstream_mean() == pytest.approx(r.bitstream.mean())
    assert repr(r) == f"PdsdmResult(n_cycles=5, bs_mean={r.bitstream.mean():.4f})"
    with pytest.raises(AttributeError):
        r.v_int = np.zeros(5)
    with pytest.raises(TypeError):
        valko.PdsdmResult()


@pytest.mark.parametrize("model", MODELS)
def test_zero_cycles(model):
    r = model(**BASE, n_cycles=0)
    assert len(r) == 0 and r.bitstream.shape == r.v_int.shape == r.time.shape == (0,)
    assert math.isnan(r.bitstream_mean())
    assert repr(r) == "PdsdmResult(n_cycles=0, bs_mean=NaN)"


@pytest.mark.parametrize("model", MODELS)
def test_first_period_uses_phi_dac_0(model):
    # Input in phase with reference 0: the first period integrates the full positive current
    # whatever phi_dac_1 says.
    a = model(**{**BASE, "phi_etf": 0.0, "phi_dac_0": -90.0, "phi_dac_1": 90.0}, n_cycles=1)
    b = model(**{**BASE, "phi_etf": 0.0, "phi_dac_0": -90.0, "phi_dac_1": -90.0}, n_cycles=1)
    assert a.v_int[0] == b.v_int[0] > 0.6


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("i_dac, v_end, bit", [(0.0, 0.6, 0), (1e-3, 1.2, 1), (-1e-3, 0.0, 0)])
def test_idle_and_saturated_integrator(model, i_dac, v_end, bit):
    p = {**BASE, "gm": 0.0 if i_dac == 0.0 else BASE["gm"], "i_dac": i_dac}
    r = model(**p, n_cycles=50)
    assert (r.v_int == v_end).all() and (r.bitstream == bit).all()


def test_degenerate_oversampling_is_nan():
    r = valko.run_pdsdm_oversampled(**BASE, n_cycles=3, n_oversample=0)
    assert np.isnan(r.v_int).all() and (r.bitstream == 0).all()


@pytest.mark.parametrize("phi_etf, phi_ref", [(30.0, 0.0), (10.0, 90.0), (-75.0, 40.0), (170.0, -20.0)])
def test_oversampled_signal_term_approaches_analytical(phi_etf, phi_ref):
    """One period from vcm: the integrator step of the oversampled model converges on
    K sin(phi_in - phi_ref) T / c_int as the number of sub-points grows."""
    p = {**BASE, "phi_etf": phi_etf, "phi_dac_0": phi_ref, "vdd": 1e3, "vcm": 500.0}
    exact = valko.run_pdsdm(**p, n_cycles=1).v_int[0] - 500.0
    K = 0.6366197723675814 * p["gm"] * p["v_etf_pp"] / 2
    assert exact == pytest.approx(K * math.sin((phi_etf - phi_ref) * DEG) / p["f_drive"] / p["c_int"])
    errors = [abs(valko.run_pdsdm_oversampled(**p, n_cycles=1, n_oversample=n).v_int[0] - 500.0 - exact)
              for n in (8, 64, 512, 4096)]
    scale = K / p["f_drive"] / p["c_int"]
    # Riemann sum of a square-wave product: the error falls roughly as 1/N.
    assert errors[-1] < 2e-3 * scale
    assert errors[-1] < errors[1] / 10


@pytest.mark.parametrize("model, n_cycles", [(valko.run_pdsdm, 20000), (valko.run_pdsdm_oversampled, 4000)])
def test_phase_estimate_tracks_input_phase(model, n_cycles):
    """Across the span between the two reference phases, the decimated bitstream's mean
    turned into a phase follows the input phase. The loop balances (1-m) sin(phi-phi0) =
    m sin(phi1-phi), which is close to linear over a 14.4 degree span (< 0.02 degree off).
    The reference phases sit half-way between the oversampled model's 3.6 degree sub-points,
    so its sampled square wave switches mid-step and carries no half-step phase bias."""
    phi0, phi1 = 37.8, 52.2
    estimates = []
    for phi in np.arange(38.5, 52.0, 0.5):
        r = model(**{**BASE, "phi_etf": phi, "phi_dac_0": phi0, "phi_dac_1": phi1}, n_cycles=n_cycles)
        blocks = valko.decimate_bitstream(r.bitstream, 1000)
        est = valko.bs_to_phase(float(blocks.mean()), phi0, phi1)
        estimates.append(est)
        assert est == pytest.approx(phi, abs=0.05)
    assert all(b > a for a, b in zip(estimates, estimates[1:]))


ARR = np.array([1, 0, 1, 1, 3, -2, 0, 1, 1, 5], dtype=np.int32)


@pytest.mark.parametrize("view", [
    ARR, ARR[::2], ARR[::-1], ARR[1:][::3],
    np.ascontiguousarray(np.stack([ARR, ARR * 2], axis=1))[:, 1],  # a column of a 2-D array
    np.frombuffer(ARR.tobytes(), dtype=np.int32),  # read-only
])
@pytest.mark.parametrize("osr", [1, 2, 3, 4, 10, 11])
def test_decimate_strided_views(view, osr):
    n = len(view) // osr
    expect = view[: n * osr].astype(np.int64).reshape(n, osr).sum(axis=1) / osr
    out = valko.decimate_bitstream(view, osr)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expect)


def test_decimate_block_edges():
    assert valko.decimate_bitstream(np.ones(10, dtype=np.int32), 3).tolist() == [1.0, 1.0, 1.0]
    assert valko.decimate_bitstream(np.arange(10, dtype=np.int32), 3).tolist() == [1.0, 4.0, 7.0]
    assert valko.decimate_bitstream(np.ones(2, dtype=np.int32), 3).shape == (0,)
    big = np.full(4, 2**31 - 1, dtype=np.int32)  # sums past 32 bits
    assert valko.decimate_bitstream(big, 4).tolist() == [2**31 - 1]


@pytest.mark.parametrize("bad", [
    np.zeros(4, dtype=np.int64), np.zeros(4), np.zeros((2, 2), dtype=np.int32), [0, 1, 0, 1], np.int32(1),
])
def test_decimate_refuses_other_inputs(bad):
    with pytest.raises(TypeError, match="bitstream"):
        valko.decimate_bitstream(bad, 2)


def test_decimate_zero_osr_is_value_error():
    with pytest.raises(ValueError, match="osr"):
        valko.decimate_bitstream(np.zeros(4, dtype=np.int32), 0)
    with pytest.raises(TypeError):
        valko.decimate_bitstream(np.zeros(4, dtype=np.int32), -1)


def test_bs_to_phase():
    assert valko.bs_to_phase(0.5, 0.0, 90.0) == 45.0
    assert valko.bs_to_phase(0.0, 10.0, 20.0) == 10.0 and valko.bs_to_phase(1.0, 10.0, 20.0) == 20.0
    assert valko.bs_to_phase(1.5, 10.0, 20.0) == 25.0


def test_sar_zero_offset():
    r = valko.run_sar_trim(0.0, 1e-9)
    assert (r.code, r.dac_current) == (128, 0.0)
    h = r.history
    assert [s[0] for s in h] == list(range(7, -1, -1))
    assert h[0] == (7, 128, 0.0, 0.0)
    assert all(code == 128 | (1 << bit) and res > 0 and res == cur for bit, code, cur, res in h[1:])
    assert repr(r) == "SarResult(code=128, dac_current=0.000e0)"
    with pytest.raises(AttributeError):
        r.code = 3


@pytest.mark.parametrize("offset, code", [(128e-9, 0), (1.0, 0), (-128e-9, 255), (-1.0, 255)])
def test_sar_rails(offset, code):
    r = valko.run_sar_trim(offset, 1e-9)
    assert r.code == code
    assert r.dac_current == code * 1e-9 - 128e-9


@pytest.mark.parametrize("n_bits", [1, 4, 6])
def test_sar_finds_best_code(n_bits):
    """The result is the code whose current best cancels the offset (lower code on a tie),
    checked against every code."""
    lsb = 1e-9
    half = 2**n_bits * lsb / 2
    for offset in np.linspace(-1.2 * half, 1.2 * half, 97):
        r = valko.run_sar_trim(float(offset), lsb, n_bits)
        currents = [c * lsb - half for c in range(2**n_bits)]
        best = min(range(2**n_bits), key=lambda c: (abs(offset + currents[c]), c))
        assert abs(offset + r.dac_current) == abs(offset + currents[best])
        assert len(r.history) == n_bits


def test_sar_bit_widths():
    r = valko.run_sar_trim(0.0, 1e-9, 0)
    assert (r.code, r.dac_current, r.history) == (0, -0.5e-9, [])
    assert repr(r) == "SarResult(code=0, dac_current=-5.000e-10)"
    r = valko.run_sar_trim(-1.0, 1e-12, 31)
    assert r.code == 2**31 - 1 and len(r.history) == 31
    r = valko.run_sar_trim(0.0, 1e-12, 31)
    assert r.code == 2**30 and r.dac_current == 0.0
    for n_bits in (32, 64, 2**32 - 1):
        with pytest.raises(ValueError, match="n_bits"):
            valko.run_sar_trim(0.0, 1e-9, n_bits)
    with pytest.raises(TypeError):
        valko.run_sar_trim(0.0, 1e-9, -1)


def test_argument_conversion_errors():
    with pytest.raises(TypeError):
        valko.run_pdsdm(**{**BASE, "gm": "big"}, n_cycles=3)
    with pytest.raises(TypeError):
        valko.run_pdsdm(**BASE, n_cycles=-1)
    with pytest.raises(TypeError):
        valko.run_pdsdm_oversampled(**BASE, n_cycles=3, n_oversample=2.5)
