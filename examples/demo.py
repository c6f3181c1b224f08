"""valko demo on built-in defaults.

1. An RC step response through the simulation pool (tarpex workers running ngspice).
2. gm/Id characterisation of the built-in Level-3 NMOS over a length sweep, cached on
   disk under its configuration key (a second run loads it instead of simulating).
3. A sizing query: gm/Id = 15, intrinsic gain 30, 100 uA; then the design charts as a PNG.
"""

import sys
import time
from pathlib import Path

import valko

RC = """rc step
V1 in 0 DC 0 PULSE(0 1 0 1u 1u 1 2)
R1 in out 1k
C1 out 0 1u
.meas tran t63 when v(out)=0.632 rise=1
.end
"""


def main(out_dir: Path):
    with valko.SimulationPool() as pool:
        print(f"{pool!r}")
        res = pool.run_simulation(RC, ["tran 10u 5m"])
        print(f"RC step: {res!r}, t63 = {res.measures['t63'] * 1e3:.4f} ms (R*C = 1 ms)\n")

        cfg = valko.LutConfig(lengths_log=(0.35e-6, 4e-6, 8), vgs=(0.0, 1.8, 0.01), vds=(0.0, 1.8, 0.05))
        key = valko.lut_cache_key(cfg)
        cached = valko.load_cached_lut(key) is not None
        print(f"characterising {cfg!r} over {len(cfg.lengths)} lengths "
              f"({'loading from' if cached else 'will save to'} {valko.lut_cache_path(key)})")
        t0 = time.perf_counter()
        lut = pool.generate_lut(cfg, cache=True)
        print(f"\n{lut!r} ready in {time.perf_counter() - t0:.2f} s")

    d = lut.design(gm_id=15, gain=30, ids=100e-6)
    print(f"\ndesign(gm_id=15, gain=30, ids=100e-6):")
    print(f"  W = {d.w * 1e6:.3f} um, L = {d.l * 1e6:.3f} um, Vgs = {d.vgs:.4f} V, Vds = {d.vds:.3f} V")
    print(f"  Id = {d.id * 1e6:.2f} uA, gm = {d.gm * 1e3:.4f} mS, gds = {d.gds:.3e} S, "
          f"gm/Id = {d.gm_over_id:.2f} 1/V, gain = {d.gain:.2f}")
    if d.constraint_errors:
        print(f"  constraint errors: {d.constraint_errors}")

    png = out_dir / "gmid_nmos.png"
    lut.plot(png)
    print(f"\ncharts written to {png}")


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("artifacts")
    out.mkdir(parents=True, exist_ok=True)
    main(out)
