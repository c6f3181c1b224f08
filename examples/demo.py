"""valko demo: an RC step response and a small resistor sweep, run by tarpex workers."""

import valko

RC = """rc step
V1 in 0 DC 0 PULSE(0 1 0 1u 1u 1 2)
R1 in out {r}
C1 out 0 1u
.meas tran t63 when v(out)=0.632 rise=1
.end
"""


def main():
    with valko.SimulationPool(workers=2) as pool:
        print(pool)
        res = pool.run_simulation(RC.format(r="1k"), ["tran 10u 5m"])
        t, out = res.time_vector(), res.vector("v(out)")
        print(f"RC step (R=1k, C=1u): {res!r}")
        print(f"  {t.size} time points, v(out) at {t[-1] * 1e3:.1f} ms = {out[-1]:.4f} V, "
              f"t63 = {res.measures['t63'] * 1e3:.4f} ms (expected 1 ms)")

        print("R sweep (one batch, run in parallel): time constant from .meas t63 = R*C")
        rs = ["500", "1k", "2k", "4k"]
        results = pool.run_simulations_batch([(RC.format(r=r), ["tran 10u 20m"]) for r in rs])
        for r, res in zip(rs, results):
            print(f"  R={r:>4}: t63 = {res.measures['t63'] * 1e3:.4f} ms  ({res.id}, success={res.success})")


if __name__ == "__main__":
    main()
