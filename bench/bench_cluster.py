"""The pool on a Dask cluster against the local pool, on the same machine and cores:

- ladder: a batch of 50-section RC ladder transients (2,000 steps each, every vector
  returned: about 0.86 MB a result), the work a Monte-Carlo run sends;
- table: one PTM 45 nm NMOS table (examples/models/ptm45.lib) over 8 lengths, with Cgg
  and Vth.

Three ways, each with two simulations at a time: the local pool with 2 worker processes,
a LocalCluster of 1 Dask worker with 2 threads, and one of 2 Dask workers with 1 thread
each. For each it prints the best rate of `repeats` runs, the throughput against the local
pool, and the scheduling overhead per job: the extra wall time per job over the local pool.

Usage: bench_cluster.py [ladder_jobs=2000] [repeats=2]
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_pool import LADDER_CMD, ladder  # noqa: E402

import valko  # noqa: E402

CARDS = Path(__file__).resolve().parents[1] / "examples" / "models" / "ptm45.lib"
TABLE = valko.LutConfig(model_file=CARDS, model_name="nch", widths_values=[1e-6],
                        lengths_log=(45e-9, 1e-6, 8), vgs=(0.0, 1.0, 0.01), vds=(0.0, 1.0, 0.05),
                        op_params=["cgg", "vth"])
TABLE_POINTS = 8 * 101 * 21


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def measure(pool, jobs, repeats):
    pool.run_simulations_batch(jobs[:8])  # worker processes started, ngspice loaded

    def batch():
        results = pool.run_simulations_batch(jobs)
        assert len(results) == len(jobs) and all(r.success for r in results)
        assert all(len(r.vector("n50")) > 1000 for r in results[:: max(1, len(results) // 20)])

    ladder_s = best_time(batch, repeats)
    reference = {}

    def table():
        reference["table"] = pool.generate_lut(TABLE).table.__getstate__()

    table_s = best_time(table, repeats)
    return ladder_s, table_s, reference["table"]


def main():
    import distributed

    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    jobs = [(ladder(1000 + k % 100), LADDER_CMD) for k in range(n)]
    print(f"{n} ladder simulations, one {TABLE_POINTS}-point PTM table; best of {repeats}")

    with valko.SimulationPool(workers=2) as pool:
        local = measure(pool, jobs, repeats)
    rows = [("local pool, 2 workers", local)]
    for n_workers, threads in ((1, 2), (2, 1)):
        with distributed.LocalCluster(n_workers=n_workers, threads_per_worker=threads, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            with valko.SimulationPool(cluster=client) as pool:
                rows.append((f"LocalCluster {n_workers} worker(s) x {threads} thread(s)", measure(pool, jobs, repeats)))

    print(f"{'':38} {'ladder sims/s':>13} {'ratio':>6} {'overhead/job':>13}   {'table s':>8} {'ratio':>6}")
    for name, (ladder_s, table_s, table) in rows:
        assert table == local[2], f"{name}: the table differs from the local pool's"
        print(f"{name:38} {n / ladder_s:13.1f} {local[0] / ladder_s:6.2f} "
              f"{(ladder_s - local[0]) / n * 1e3:10.3f} ms   {table_s:8.2f} {local[1] / table_s:6.2f}")
    print("(ratio: throughput against the local pool; tables identical to the local pool's, bit for bit)")


if __name__ == "__main__":
    main()
