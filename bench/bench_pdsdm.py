"""Oversampled PDSDM model: valko's native loop against the same equations in NumPy.

Runs 100,000 clock periods x 100 sub-points through `run_pdsdm_oversampled` and through a
vectorised NumPy version written here (the per-period sums for both reference phases are
computed as whole arrays, then a short Python loop runs the integrator and comparator),
prints both times, their ratio, and how far the two results agree.

    .venv/bin/python bench/bench_pdsdm.py [n_cycles] [n_oversample]
"""

import math
import sys
import time

import numpy as np

import valko

P = dict(phi_etf=44.0, v_etf_pp=0.2, f_drive=1e6, gm=1e-5, c_int=1e-11, phi_dac_0=37.8, phi_dac_1=52.2,
         v_os_gm=1e-3, i_dac=0.0, vdd=1.2, vcm=0.6)


def numpy_oversampled(p, n_cycles, n, chunk=10_000):
    T = 1.0 / p["f_drive"]
    dt = T / n
    w = p["f_drive"] * 6.283185307179586
    amp = p["v_etf_pp"] * 0.5
    phi_in = p["phi_etf"] * 0.017453292519943295
    ref = [p["phi_dac_0"] * 0.017453292519943295, p["phi_dac_1"] * 0.017453292519943295]
    tau = np.arange(n) * dt
    sums = np.empty((2, n_cycles))
    for start in range(0, n_cycles, chunk):
        t0 = np.arange(start, min(start + chunk, n_cycles)) * T
        theta = (tau[None, :] + t0[:, None]) * w
        current = (amp * np.cos(phi_in + theta) + p["v_os_gm"]) * p["gm"]
        for b in (0, 1):
            sign = np.where(np.sin(theta + ref[b]) < 0.0, 1.0, -1.0)
            sums[b, start:start + len(t0)] = (current * sign).sum(axis=1)
    # The loop itself: which sum applies depends on the previous bit.
    step = sums * dt / p["c_int"]
    dac = p["i_dac"] * T / p["c_int"]
    s0, s1 = step[0].tolist(), step[1].tolist()
    vdd, vcm = p["vdd"], p["vcm"]
    v, b = vcm, 0
    bits = np.empty(n_cycles, dtype=np.int32)
    v_int = np.empty(n_cycles)
    for i in range(n_cycles):
        v = v + ((s1[i] if b else s0[i]) + dac)
        if v < 0.0:
            v = 0.0
        elif v > vdd:
            v = vdd
        b = 1 if v > vcm else 0
        bits[i] = b
        v_int[i] = v
    return bits, v_int, np.arange(n_cycles) * T


def best_of(k, f):
    best, out = math.inf, None
    for _ in range(k):
        t = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    n_cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    t_native, r = best_of(3, lambda: valko.run_pdsdm_oversampled(**P, n_cycles=n_cycles, n_oversample=n))
    t_numpy, (bits, v_int, _) = best_of(2, lambda: numpy_oversampled(P, n_cycles, n))
    print(f"oversampled PDSDM, {n_cycles} cycles x {n} sub-points ({n_cycles * n:.2e} sub-point evaluations)")
    print(f"  valko run_pdsdm_oversampled : {t_native * 1e3:9.1f} ms  "
          f"({t_native / (n_cycles * n) * 1e9:.1f} ns/sub-point)")
    print(f"  NumPy, same equations       : {t_numpy * 1e3:9.1f} ms")
    print(f"  speed-up (NumPy / valko)    : {t_numpy / t_native:9.2f} x")
    same = np.count_nonzero(bits == r.bitstream)
    print(f"  agreement: {same}/{n_cycles} bits equal, max |dv_int| = {np.max(np.abs(v_int - r.v_int)):.3e} V, "
          f"bitstream means {r.bitstream_mean():.6f} / {bits.mean():.6f}")


if __name__ == "__main__":
    main()
