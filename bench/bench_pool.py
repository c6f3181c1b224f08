"""Pool throughput: 2,000 tiny operating points through the pool with 1 and 2 workers,
against the same work done serially in this process by direct libngspice calls."""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from ngspice_direct import time_direct  # noqa: E402

import valko  # noqa: E402

TINY = "tiny\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 {r}\n.end\n"
N = 2000


def pool_rate(workers):
    jobs = [(TINY.format(r=1000 + k), ["op"]) for k in range(N)]
    with valko.SimulationPool(workers=workers) as pool:
        pool.run_simulations_batch(jobs[:50])  # processes started, ngspice loaded
        best = 0.0
        for _ in range(2):
            t0 = time.perf_counter()
            results = pool.run_simulations_batch(jobs)
            best = max(best, N / (time.perf_counter() - t0))
        assert all(r.success for r in results)
    return best


def main():
    serial = 1.0 / time_direct(TINY.format(r=1000), ["op"], N)
    one = pool_rate(1)
    two = pool_rate(2)
    print(f"{N} tiny operating points")
    print(f"  serial, direct libngspice in process: {serial:8.0f} sims/s")
    print(f"  pool, 1 worker:                       {one:8.0f} sims/s  ratio {one / serial:.2f} (target >= 0.8)")
    print(f"  pool, 2 workers:                      {two:8.0f} sims/s  ratio {two / serial:.2f} (target >= 1.6)")
    print(f"  pool overhead per simulation (1 worker): {(1 / one - 1 / serial) * 1e6:.1f} us")


if __name__ == "__main__":
    main()
