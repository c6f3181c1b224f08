"""valko demo on built-in defaults.

1. An RC step response through the simulation pool (tarpex workers running ngspice).
2. gm/Id characterisation of a 45 nm NMOS/PMOS pair (BSIM4 cards shipped with the demo,
   examples/models/ptm45.lib) over a length sweep, cached on disk under the configuration
   key (a second run loads the tables instead of simulating).
3. A five-transistor OTA sized by the gm/Id method from those tables: NMOS input pair,
   PMOS mirror load, NMOS tail. Then the sized OTA is simulated through the pool and the
   predicted gain and unity-gain frequency are printed against the simulated ones. The
   unity-gain frequency is predicted with the output node's whole capacitance: the load
   and the drains of the pair and the mirror (intrinsic, overlap and junction: cdd_total).
4. The gm/Id design charts of both devices as PNG files.
"""

import math
import sys
import time
from pathlib import Path

import numpy as np

import valko

HERE = Path(__file__).resolve().parent
CARDS = HERE / "models" / "ptm45.lib"

RC = """rc step
V1 in 0 DC 0 PULSE(0 1 0 1u 1u 1 2)
R1 in out 1k
C1 out 0 1u
.meas tran t63 when v(out)=0.632 rise=1
.end
"""

# The OTA's specification: supply, load, input common mode and bias.
VDD = 1.2
CL = 1e-12
VCM = 0.75
I_TAIL = 20e-6
# gm/Id choices: the input pair in moderate inversion for gm per current, the mirror load
# and the tail in strong inversion for matching and headroom.
GMID_IN, GMID_LOAD, GMID_TAIL = 15.0, 12.0, 12.0
L_IN, L_LOAD, L_TAIL = 360e-9, 360e-9, 360e-9


def characterise(pool, device: str):
    cfg = valko.LutConfig(device_type=device, model_file=str(CARDS),
                          model_name="nch" if device == "nmos" else "pch",
                          width=2e-6, lengths_log=(45e-9, 1e-6, 8),
                          vgs=(0.0, 1.2, 0.01), vds=(0.0, 1.2, 0.02),
                          op_params=["cgg", "cgs", "cgd", "cgdo", "cgg_total", "cdd_total"])
    key = valko.lut_cache_key(cfg)
    t0 = time.perf_counter()
    lut = pool.generate_lut(cfg, cache=True)
    print(f"  {device}: {lut!r} in {time.perf_counter() - t0:.2f} s "
          f"(cache {valko.lut_cache_path(key)})")
    return lut


def at_length(lut, length: float):
    """The table at the nearest characterised length."""
    table = lut.slice(length=length)
    return table, table.length


def drain_capacitance(lut, d):
    """The whole drain capacitance (intrinsic, overlap, junction) of a sized device at its bias."""
    return lut.lookup("cdd_total_w", l=d.l, vgs=d.vgs, vds=d.vds) * d.w


def size_device(lut, length, gm_id, ids, vds):
    table, l_used = at_length(lut, length)
    return table.design(gm_id=gm_id, ids=ids, vds=vds, gm_id_min=1.0, gm_id_max=40.0)


def size_ota(nmos, pmos):
    """Sizes the OTA by the gm/Id method. Every device's Vds depends on the others' Vgs,
    so the bias point is found by a few fixed-point passes over the three designs."""
    i_branch = I_TAIL / 2
    vds_load, vds_in, vds_tail = 0.4, 0.3, 0.2
    for _ in range(8):
        load = size_device(pmos, L_LOAD, GMID_LOAD, i_branch, vds_load)
        vds_load = load.vgs                      # diode-connected: Vsd = Vsg
        v_out = VDD - load.vgs                   # mirror output sits at the diode's drain voltage
        inp = size_device(nmos, L_IN, GMID_IN, i_branch, vds_in)
        v_tail = VCM - inp.vgs                   # pair in its own well: Vbs = 0
        vds_in = v_out - v_tail
        tail = size_device(nmos, L_TAIL, GMID_TAIL, I_TAIL, vds_tail)
        vds_tail = v_tail
    return inp, load, tail, v_out, v_tail


def ota_netlist(inp, load, tail, v_bias_tail):
    return f"""five-transistor OTA sized from gm/Id tables
.include {CARDS}
Vdd vdd 0 {VDD}
Vip inp 0 DC {VCM} AC 0.5
Vin inn 0 DC {VCM} AC 0.5 180
Vb bias 0 {v_bias_tail}
* input pair (bulk tied to the common source: a device in its own well)
M1 d1 inn tail tail nch W={inp.w:.6e} L={inp.l:.6e}
M2 out inp tail tail nch W={inp.w:.6e} L={inp.l:.6e}
* mirror load
M3 d1 d1 vdd vdd pch W={load.w:.6e} L={load.l:.6e}
M4 out d1 vdd vdd pch W={load.w:.6e} L={load.l:.6e}
* tail
M5 tail bias 0 0 nch W={tail.w:.6e} L={tail.l:.6e}
CL out 0 {CL}
.end
"""


def unity_gain_frequency(f, h):
    mag = np.abs(h)
    k = np.nonzero(mag < 1.0)[0]
    if len(k) == 0 or k[0] == 0:
        return float("nan")
    i = k[0]
    # interpolate |H| = 1 on log-log axes between the two points around it
    x0, x1 = math.log(f[i - 1]), math.log(f[i])
    y0, y1 = math.log(mag[i - 1]), math.log(mag[i])
    return math.exp(x0 + (0.0 - y0) * (x1 - x0) / (y1 - y0))


def main(out_dir: Path):
    with valko.SimulationPool() as pool:
        print(f"{pool!r}")
        res = pool.run_simulation(RC, ["tran 10u 5m"])
        print(f"RC step: {res!r}, t63 = {res.measures['t63'] * 1e3:.4f} ms (R*C = 1 ms)\n")

        print(f"characterising the demo's 45 nm cards ({CARDS.name}):")
        nmos = characterise(pool, "nmos")
        pmos = characterise(pool, "pmos")

        inp, load, tail, v_out, v_tail = size_ota(nmos, pmos)
        print(f"\nfive-transistor OTA, VDD = {VDD} V, CL = {CL * 1e12:.1f} pF, "
              f"Itail = {I_TAIL * 1e6:.0f} uA, Vcm = {VCM} V:")
        for name, d in (("M1/M2 input pair", inp), ("M3/M4 PMOS load ", load), ("M5 tail         ", tail)):
            print(f"  {name}: W = {d.w * 1e6:7.3f} um, L = {d.l * 1e9:5.0f} nm, |Vgs| = {d.vgs:.3f} V, "
                  f"|Vds| = {d.vds:.3f} V, gm/Id = {d.gm_over_id:5.2f} 1/V, gm = {d.gm * 1e6:6.1f} uS, "
                  f"gds = {d.gds:.3e} S")
        gain_pred = inp.gm / (inp.gds + load.gds)
        # The output node: the load, and the drains of M2 and M4 at their own biases (each
        # table's whole drain capacitance per width, times the sized width).
        c_drains = (drain_capacitance(nmos, inp) + drain_capacitance(pmos, load))
        ugf_pred = inp.gm / (2 * math.pi * (CL + c_drains))
        ugf_load_only = inp.gm / (2 * math.pi * CL)
        print(f"  predicted: gain {gain_pred:.1f} V/V ({20 * math.log10(gain_pred):.1f} dB), "
              f"unity-gain frequency {ugf_pred / 1e6:.2f} MHz with the drains' {c_drains * 1e15:.1f} fF "
              f"({ugf_load_only / 1e6:.2f} MHz with CL alone); output at {v_out:.3f} V, tail at {v_tail:.3f} V")

        # The tail's gate voltage comes from its own design (Vbs = 0, source at ground).
        sim = pool.run_simulation(ota_netlist(inp, load, tail, tail.vgs), ["ac dec 50 1k 10g"])
        if not sim.success:
            raise SystemExit(f"OTA simulation failed: {sim.error}")
        f = np.real(sim.vector("frequency"))
        h = sim.complex_vector("v(out)")
        gain_sim = float(np.abs(h[0]))
        ugf_sim = unity_gain_frequency(f, h)
        print(f"  simulated: gain {gain_sim:.1f} V/V ({20 * math.log10(gain_sim):.1f} dB), "
              f"unity-gain frequency {ugf_sim / 1e6:.2f} MHz")
        print(f"  predicted/simulated: gain {gain_pred / gain_sim:.3f}, "
              f"unity-gain frequency {ugf_pred / ugf_sim:.3f} ({ugf_load_only / ugf_sim:.3f} with CL alone)")

    for device, lut in (("nmos", nmos), ("pmos", pmos)):
        png = out_dir / f"gmid_{device}.png"
        lut.plot(png, vds=0.5)
        print(f"charts written to {png}")


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("artifacts")
    out.mkdir(parents=True, exist_ok=True)
    main(out)
