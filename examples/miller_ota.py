"""A two-stage Miller OTA sized from gm/Id tables with lookup(), then simulated.

Topology: NMOS input pair M1/M2 (in its own well, as the tables at Vbs = 0 describe it: on
the common substrate its body effect lowers the tail node and the first stage's current by 4 %) with a
PMOS mirror load M3/M4 and an NMOS tail M5; a PMOS common-source second stage M6 with an NMOS
current sink M7 (gate shared with the tail); Miller capacitor Cc with a nulling resistor
Rz = 1/gm6 (moves the right-half-plane zero to infinity). The tables are the demo's
(examples/models/ptm45.lib, cached on disk).

Sizing, the gm/Id way: choose gm/Id and L per device, look up the current density
(lookup("id_w", gm_id=..., l=..., vds=...)), the intrinsic quantities (gds/Id, Cgg/W) and the
gate voltage (lookup_vgs) at each device's own drain voltage, and scale W to the current. The
unity-gain frequency sets gm1 = 2 pi GBW Cc; the phase margin sets gm6 through the second
pole. The node capacitances are the devices' whole ones (intrinsic, overlap and junction):
the first stage's output C1 holds the drains of M2 and M4 and M6's gate; the output C2 the
load and the drains of M6 and M7; M6's gate-drain capacitance (cgdo - cgd) bridges the two
nodes beside Cc. The prediction (the Miller OTA's poles with the looked-up gm, gds and those
capacitances) is printed against an AC simulation of the sized circuit through the pool:
low-frequency gain, unity-gain frequency and phase margin.

    .venv/bin/python examples/miller_ota.py
"""

import math

import numpy as np

import valko
from demo import CARDS, characterise

VDD = 1.2
VCM = 0.7          # input common mode; the DC feedback of the test bench puts the output there too
CL = 1e-12
CC = 0.4e-12
GBW = 20e6         # target unity-gain frequency
PM = 65.0          # target phase margin (degrees)
GMID = {"in": 15.0, "load": 12.0, "tail": 12.0}
L = {"in": 180e-9, "load": 360e-9, "tail": 360e-9}


def size(nmos, pmos):
    gm1 = 2 * math.pi * GBW * CC
    i1 = gm1 / GMID["in"]                       # per side of the pair
    i5 = 2 * i1
    vgs1, vsd3, vds5 = 0.45, 0.45, 0.25
    c1, c2, cgd6 = 20e-15, CL, 0.0              # refined below
    gm6 = 10 * gm1
    for _ in range(10):
        # first stage
        vsg3 = pmos.lookup_vgs(gm_id=GMID["load"], l=L["load"], vds=vsd3)
        vsd3 = vsg3                             # diode
        out1 = VDD - vsg3
        vgs1 = nmos.lookup_vgs(gm_id=GMID["in"], l=L["in"], vds=out1 - (VCM - vgs1))
        tail = VCM - vgs1
        vds1 = out1 - tail
        vds5 = tail
        vb = nmos.lookup_vgs(gm_id=GMID["tail"], l=L["tail"], vds=vds5)
        # second stage: M6 has M3's gate-source voltage, M7 the tail's
        vsd6, vds7 = VDD - VCM, VCM
        gm_id6 = pmos.lookup("gm_id", l=L["load"], vgs=vsg3, vds=vsd6)
        # the second pole for the phase margin: p2 = gm6 Cm / (C1 C2 + Cm (C1 + C2)), with
        # Cm = Cc and M6's gate-drain capacitance in parallel
        cm = CC + cgd6
        p2 = GBW / math.tan(math.radians(90.0 - PM))
        gm6 = 2 * math.pi * p2 * (c1 * c2 + cm * (c1 + c2)) / cm
        i6 = gm6 / gm_id6
        w6 = i6 / pmos.lookup("id_w", l=L["load"], vgs=vsg3, vds=vsd6)
        # the node capacitances from the devices' whole capacitances per width at their biases
        w1 = i1 / nmos.lookup("id_w", gm_id=GMID["in"], l=L["in"], vds=vds1)
        w3 = i1 / pmos.lookup("id_w", gm_id=GMID["load"], l=L["load"], vds=vsd3)
        w7 = i6 / nmos.lookup("id_w", l=L["tail"], vgs=vb, vds=vds7)
        at6 = dict(l=L["load"], vgs=vsg3, vds=vsd6)
        cgd6 = pmos.lookup("(cgdo-cgd)/w", **at6) * w6
        c1 = (pmos.lookup("cgg_total_w", **at6) * w6 - cgd6
              + nmos.lookup("cdd_total_w", gm_id=GMID["in"], l=L["in"], vds=vds1) * w1
              + pmos.lookup("cdd_total_w", gm_id=GMID["load"], l=L["load"], vds=vsd3) * w3)
        c2 = (CL + pmos.lookup("cdd_total_w", **at6) * w6 - cgd6
              + nmos.lookup("cdd_total_w", l=L["tail"], vgs=vb, vds=vds7) * w7)
    d = {
        "M1/M2": dict(w=i1 / nmos.lookup("id_w", gm_id=GMID["in"], l=L["in"], vds=vds1), l=L["in"], i=i1,
                      gm=gm1, gds=i1 * nmos.lookup("gds_id", gm_id=GMID["in"], l=L["in"], vds=vds1), v=vgs1),
        "M3/M4": dict(w=i1 / pmos.lookup("id_w", gm_id=GMID["load"], l=L["load"], vds=vsd3), l=L["load"], i=i1,
                      gm=GMID["load"] * i1,
                      gds=i1 * pmos.lookup("gds_id", gm_id=GMID["load"], l=L["load"], vds=vsd3), v=vsg3),
        "M5": dict(w=i5 / nmos.lookup("id_w", gm_id=GMID["tail"], l=L["tail"], vds=vds5), l=L["tail"], i=i5,
                   gm=GMID["tail"] * i5, gds=i5 * nmos.lookup("gds_id", gm_id=GMID["tail"], l=L["tail"], vds=vds5),
                   v=vb),
        "M6": dict(w=w6, l=L["load"], i=i6, gm=gm6,
                   gds=i6 * pmos.lookup("gds_id", l=L["load"], vgs=vsg3, vds=vsd6), v=vsg3),
        "M7": dict(w=i6 / nmos.lookup("id_w", l=L["tail"], vgs=vb, vds=vds7), l=L["tail"], i=i6,
                   gm=i6 * nmos.lookup("gm_id", l=L["tail"], vgs=vb, vds=vds7),
                   gds=i6 * nmos.lookup("gds_id", l=L["tail"], vgs=vb, vds=vds7), v=vb),
    }
    return d, (c1, c2, CC + cgd6), vb


def predict(d, caps):
    """The Miller OTA's poles (zero cancelled by Rz = 1/gm6, third pole gm6/C1) with the node
    capacitances C1, C2 and the bridging Cm = Cc + Cgd6."""
    c1, c2, cm = caps
    r1 = 1 / (d["M1/M2"]["gds"] + d["M3/M4"]["gds"])
    r2 = 1 / (d["M6"]["gds"] + d["M7"]["gds"])
    gm1, gm6 = d["M1/M2"]["gm"], d["M6"]["gm"]
    a0 = gm1 * r1 * gm6 * r2
    wp1 = 1 / (r1 * r2 * gm6 * cm)
    wp2 = gm6 * cm / (c1 * c2 + cm * (c1 + c2))
    wp3 = gm6 / c1
    w = np.logspace(0, 11, 20001) * 2 * math.pi
    h = a0 / ((1 + 1j * w / wp1) * (1 + 1j * w / wp2) * (1 + 1j * w / wp3))
    k = int(np.nonzero(np.abs(h) < 1)[0][0])
    ugf = w[k] / (2 * math.pi)
    pm = 180.0 + math.degrees(np.angle(h[k]))
    return a0, ugf, pm


def netlist(d, vb):
    m = lambda n: (d[n]["w"], d[n]["l"])
    return f"""two-stage Miller OTA sized from gm/Id tables
.include {CARDS}
Vdd vdd 0 {VDD}
Vcm inp 0 DC {VCM}
* AC drive on the inverting input through a huge capacitor; DC unity feedback through a huge
* inductor puts the output at the common mode without closing the loop for AC
Vac ac 0 DC 0 AC 1
Cin ac inn 1e6
Lfb out inn 1e6
* input pair in its own well (bulk tied to the common source), as the tables at Vbs = 0 size it
M1 d1 inn tail tail nch W={m('M1/M2')[0]:.6e} L={m('M1/M2')[1]:.6e}
M2 out1 inp tail tail nch W={m('M1/M2')[0]:.6e} L={m('M1/M2')[1]:.6e}
M3 d1 d1 vdd vdd pch W={m('M3/M4')[0]:.6e} L={m('M3/M4')[1]:.6e}
M4 out1 d1 vdd vdd pch W={m('M3/M4')[0]:.6e} L={m('M3/M4')[1]:.6e}
M5 tail bias 0 0 nch W={m('M5')[0]:.6e} L={m('M5')[1]:.6e}
M6 out out1 vdd vdd pch W={m('M6')[0]:.6e} L={m('M6')[1]:.6e}
M7 out bias 0 0 nch W={m('M7')[0]:.6e} L={m('M7')[1]:.6e}
Vb bias 0 {vb:.6f}
Rz out1 nc {1 / d['M6']['gm']:.6e}
Cc nc out {CC}
CL out 0 {CL}
.end
"""


def measure(f, h):
    """Low-frequency gain, unity-gain frequency and phase margin of the open-loop response
    h = v(out) / (v(inp) - v(inn)) (the drive is on the inverting input)."""
    mag = np.abs(h)
    k = int(np.nonzero(mag < 1.0)[0][0])
    x0, x1 = math.log(f[k - 1]), math.log(f[k])
    y0, y1 = math.log(mag[k - 1]), math.log(mag[k])
    ugf = math.exp(x0 - y0 * (x1 - x0) / (y1 - y0))
    phase = np.unwrap(np.angle(h))
    ph = np.interp(math.log(ugf), np.log(f), phase)
    return float(mag[0]), ugf, 180.0 + math.degrees(ph - 2 * math.pi * round(phase[0] / (2 * math.pi)))


def main():
    with valko.SimulationPool() as pool:
        print(f"tables from the demo's cards ({CARDS.name}):")
        nmos = characterise(pool, "nmos")
        pmos = characterise(pool, "pmos")
        d, caps, vb = size(nmos, pmos)
        print(f"\ntwo-stage Miller OTA, VDD = {VDD} V, CL = {CL * 1e12:.1f} pF, Cc = {CC * 1e12:.2f} pF, "
              f"targets GBW = {GBW / 1e6:.0f} MHz, PM = {PM:.0f} deg:")
        for name, x in d.items():
            print(f"  {name:<6} W = {x['w'] * 1e6:7.3f} um  L = {x['l'] * 1e9:4.0f} nm  I = {x['i'] * 1e6:6.2f} uA  "
                  f"gm = {x['gm'] * 1e6:6.1f} uS  gds = {x['gds'] * 1e6:6.3f} uS  |Vgs| = {x['v']:.3f} V")
        a0, ugf, pm = predict(d, caps)
        res = pool.run_simulation(netlist(d, vb), ["ac dec 100 1 10g"])
        if not res.success:
            raise SystemExit(f"OTA simulation failed: {res.error}")
        f = np.real(res.vector("frequency"))
        h = -res.complex_vector("v(out)")
        a_sim, ugf_sim, pm_sim = measure(f, h)
    print(f"  node capacitances: C1 = {caps[0] * 1e15:.1f} fF, C2 = {caps[1] * 1e15:.1f} fF, "
          f"Cc + Cgd6 = {caps[2] * 1e15:.1f} fF")
    print(f"  predicted: gain {a0:8.0f} V/V ({20 * math.log10(a0):.1f} dB), unity-gain frequency "
          f"{ugf / 1e6:6.2f} MHz, phase margin {pm:5.1f} deg")
    print(f"  simulated: gain {a_sim:8.0f} V/V ({20 * math.log10(a_sim):.1f} dB), unity-gain frequency "
          f"{ugf_sim / 1e6:6.2f} MHz, phase margin {pm_sim:5.1f} deg")
    print(f"  predicted/simulated: gain {a0 / a_sim:.3f}, unity-gain frequency {ugf / ugf_sim:.3f}, "
          f"phase margin {pm - pm_sim:+.1f} deg")


if __name__ == "__main__":
    main()
