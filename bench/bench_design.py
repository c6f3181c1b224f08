"""Sizing that holds when simulated: design() with its verification against a designer's pygmid
script on the same table.

    .venv/bin/python bench/bench_design.py

One 45 nm NMOS table (the demo's cards, W = 10 um, Vbs -0.1 and 0 V, 8 lengths from 45 nm to 1 um, Vgs and Vds
0-1.2 V by 25 and 50 mV) is sized for 24 targets (gm/Id 8-20, currents for W = 0.5-50 um, L on and between the
table's lengths). Each answer is then simulated by ngspice as an operating point of the sized
device, and its current and gm/Id are compared with the targets.

- valko, native: design() evaluating the device with the built-in BSIM4 routines;
- valko, ngspice: the same through one ngspice operating point per evaluation (the pool);
- pygmid: the gm/Id starter kit's look-ups on the same table, as a designer scripts them
  (Vgs = look_upVGS(GM_ID, L, VDS), W = Id / look_up('ID_W', GM_ID, L, VDS)).

Also timed: targets with a free length (gm/Id, gain, Id), which pygmid has no solver for.
Times are per design (median of all targets, each timed once after a warm-up round).
"""

import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np

import valko

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_lookup import pygmid_table  # noqa: E402

CARDS = HERE.parent / "examples" / "models" / "ptm45.lib"
DECK = """sized
.include {cards}
M1 d g 0 0 nch W={w:.12e} L={l:.12e}
Vd d 0 {vds}
Vg g 0 {vgs:.12e}
.save @m1[id] @m1[gm] @m1[gds]
.end
"""


def simulate(pool, w, l, vgs, vds):
    res = pool.run_simulation(DECK.format(cards=CARDS, w=w, l=l, vgs=vgs, vds=vds), ["op"])
    if not res.success:
        sys.exit(f"the sized device does not simulate: {res.error}")
    get = lambda v: abs(float(np.real(res.vector(v))[0]))  # noqa: E731
    return get("@m1[id]"), get("@m1[gm]"), get("@m1[gds]")


def main():
    try:
        from pygmid import Lookup
    except ImportError:
        sys.exit("pygmid is not installed (pip install -r requirements-dev.txt)")
    cfg = valko.LutConfig(model_file=str(CARDS), model_name="nch", width=10e-6, lengths_log=(45e-9, 1e-6, 8),
                          vgs=(0.0, 1.2, 0.025), vds=(0.0, 1.2, 0.05), vbs_values=[-0.1, 0.0],
                          op_params=["cgg"], use_native_bsim4=True)
    vds = 0.6
    with valko.SimulationPool(workers=1) as pool:
        lut = pool.generate_lut(cfg, progress=False)
        with tempfile.TemporaryDirectory() as d:
            pkl = pathlib.Path(d) / "nch.pkl"
            pygmid_table(lut.table, pkl)
            ref = Lookup(str(pkl))
        lengths = [float(lut.lengths[k]) for k in (1, 3, 5)]
        lengths += [float(np.sqrt(lut.lengths[k] * lut.lengths[k + 1])) for k in (1, 3, 5)]
        # currents for widths of 0.5-50 um at the table's current density, so that W is realistic
        # and mostly far from the table's 10 um
        targets = [(g, float(lut.lookup("id_w", gm_id=g, l=l, vds=vds, vbs=0.0)) * w, l)
                   for g in (8.0, 12.0, 16.0, 20.0) for w, l in zip((0.5e-6, 2e-6, 50e-6, 1e-6, 5e-6, 20e-6), lengths)]

        def ours(how):
            return lambda g, i, l: lut.design(gm_id=g, ids=i, l=l, vds=vds, vbs=0.0, pool=pool, evaluator=how)

        def pygmid(g, i, l):
            vgs = float(ref.look_upVGS(GM_ID=g, L=l, VDS=vds, VSB=0.0))
            id_w = float(ref.look_up("ID_W", GM_ID=g, L=l, VDS=vds, VSB=0.0))
            return i / id_w, vgs

        rows = []
        for name, fn in (("valko, native", ours("native")), ("valko, ngspice", ours("ngspice")),
                         ("pygmid script", pygmid)):
            for g, i, l in targets[:2]:
                fn(g, i, l)  # warm-up
            times, evals, err_id, err_gmid = [], [], [], []
            for g, i, l in targets:
                t0 = time.perf_counter()
                out = fn(g, i, l)
                times.append(time.perf_counter() - t0)
                if isinstance(out, tuple):
                    w, vgs = out
                    evals.append(0)
                else:
                    w, vgs = out.w, out.vgs
                    evals.append(out.evaluations)
                sid, sgm, _ = simulate(pool, w, l, vgs, vds)
                err_id.append(abs(sid / i - 1))
                err_gmid.append(abs(sgm / sid / g - 1))
            rows.append((name, statistics.median(times), np.mean(evals), max(evals), max(err_id),
                         np.mean(err_id), max(err_gmid)))

        free = [(g, a, i) for g, a, i in ((10.0, 60.0, 20e-6), (12.0, 100.0, 10e-6), (16.0, 150.0, 5e-6),
                                          (8.0, 40.0, 200e-6), (14.0, 200.0, 2e-6))]
        free_rows = []
        for how in ("native", "ngspice"):
            times, evals, worst = [], [], 0.0
            for g, a, i in free:
                t0 = time.perf_counter()
                r = lut.design(gm_id=g, gain=a, ids=i, vds=vds, vbs=0.0, pool=pool, evaluator=how)
                times.append(time.perf_counter() - t0)
                evals.append(r.evaluations)
                sid, sgm, sgds = simulate(pool, r.w, r.l, r.vgs, vds)
                worst = max(worst, abs(sid / i - 1) / 0.01, abs(sgm / sid / g - 1) / 0.01,
                            abs(sgm / sgds / a - 1) / 0.03)
            free_rows.append((how, statistics.median(times), np.mean(evals), max(evals), worst))

    print(f"table: {lut!r}; {len(targets)} targets at Vds = {vds} V, half of them between table lengths")
    print("every answer simulated by ngspice (@m1[id], @m1[gm]) and compared with its targets\n")
    print(f"{'sizing':<16} {'per design':>11} {'evals':>6} {'max':>4} {'Id err max':>11} {'Id err mean':>12} "
          f"{'gm/Id err max':>14}")
    for name, t, ev, mx, emax, emean, gmax in rows:
        print(f"{name:<16} {t * 1e3:>9.2f}ms {ev:>6.1f} {mx:>4d} {emax * 100:>10.3f}% {emean * 100:>11.3f}% "
              f"{gmax * 100:>13.3f}%")
    base = rows[2][1]
    print(f"\ntime per design against the pygmid script: native {rows[0][1] / base:.1f}x, "
          f"ngspice {rows[1][1] / base:.1f}x (pygmid's answers are unchecked)")
    print(f"\nfree length (gm/Id, gain, Id; {len(free)} targets; the worst simulated error as a share of "
          "its tolerance, 1 % for Id and gm/Id, 3 % for gain):")
    for how, t, ev, mx, worst in free_rows:
        print(f"  {how:<8} {t * 1e3:>8.2f} ms per design, {ev:.1f} evaluations (max {mx}), "
              f"worst {worst:.3f} of the tolerance")


if __name__ == "__main__":
    main()
