"""The pool on a Dask cluster against the local pool, on the same machine and cores:

- ladder: a batch of 50-section RC ladder transients (2,000 steps each, every vector
  returned: about 0.86 MB a result), the work a Monte-Carlo run sends;
- table: one PTM 45 nm NMOS table (examples/models/ptm45.lib) over 2 widths, 16 lengths
  and 2 bulk voltages (32 width-length tasks), with Cgg and Vth.

Three ways, each with two simulations at a time: the local pool with 2 worker processes,
a LocalCluster of 1 Dask worker with 2 threads, and one of 2 Dask workers with 1 thread
each. The ways take turns, `repeats` rounds; for each it prints its best rate, the throughput against the local
pool, and the scheduling overhead per job: the extra wall time per job over the local pool.

Usage: bench_cluster.py [ladder_jobs=2000] [repeats=2]
"""

import contextlib
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_pool import LADDER_CMD, ladder  # noqa: E402

import valko  # noqa: E402

CARDS = Path(__file__).resolve().parents[1] / "examples" / "models" / "ptm45.lib"
TABLE = valko.LutConfig(model_file=str(CARDS), model_name="nch", widths_values=[1e-6, 2e-6],
                        lengths_log=(45e-9, 1e-6, 16), vbs_values=[-0.2, 0.0], vgs=(0.0, 1.0, 0.01),
                        vds=(0.0, 1.0, 0.05), op_params=["cgg", "vth"])
TABLE_POINTS = 2 * 16 * 2 * 101 * 21


def ladder_batch(pool, jobs):
    results = pool.run_simulations_batch(jobs)
    assert len(results) == len(jobs) and all(r.success for r in results)
    assert all(len(r.vector("n50")) > 1000 for r in results[:: max(1, len(results) // 20)])


def main():
    import distributed

    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    jobs = [(ladder(1000 + k % 100), LADDER_CMD) for k in range(n)]
    print(f"{n} ladder simulations, one {TABLE_POINTS}-point PTM table; best of {repeats}, the ways taking turns")

    with contextlib.ExitStack() as stack:
        ways = [("local pool, 2 workers", stack.enter_context(valko.SimulationPool(workers=2)))]
        for n_workers, threads in ((1, 2), (2, 1)):
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=n_workers, threads_per_worker=threads, processes=True, dashboard_address=":0"))
            client = stack.enter_context(distributed.Client(cluster))
            ways.append((f"LocalCluster {n_workers} worker(s) x {threads} thread(s)",
                         stack.enter_context(valko.SimulationPool(cluster=client))))
        for _, pool in ways:
            pool.run_simulations_batch(jobs[:8])  # worker processes started, ngspice loaded
        # Taking turns spreads the load of whatever else runs on the machine over all ways.
        best = {name: [float("inf"), float("inf")] for name, _ in ways}
        tables = {}
        for _ in range(repeats):
            for name, pool in ways:
                t0 = time.perf_counter()
                ladder_batch(pool, jobs)
                t1 = time.perf_counter()
                tables[name] = pool.generate_lut(TABLE).table.__getstate__()
                t2 = time.perf_counter()
                best[name] = [min(best[name][0], t1 - t0), min(best[name][1], t2 - t1)]

    local_ladder, local_table = best[ways[0][0]]
    print(f"{'':38} {'ladder sims/s':>13} {'ratio':>6} {'overhead/job':>13}   {'table s':>8} {'ratio':>6}")
    for name, _ in ways:
        ladder_s, table_s = best[name]
        assert tables[name] == tables[ways[0][0]], f"{name}: the table differs from the local pool's"
        print(f"{name:38} {n / ladder_s:13.1f} {local_ladder / ladder_s:6.2f} "
              f"{(ladder_s - local_ladder) / n * 1e3:10.3f} ms   {table_s:8.2f} {local_table / table_s:6.2f}")
    print("(ratio: throughput against the local pool; overhead/job: extra wall time per job over it;\n"
          " every table identical to the local pool's, bit for bit)")


if __name__ == "__main__":
    main()
