"""Pool throughput on two workloads, each four ways:

- tiny: a three-element operating point, where the cost of moving a job dominates;
- ladder: a 50-section RC ladder, transient of 2,000 steps, a realistic small simulation.

Ways: the pool's batch with 1 and 2 workers; the same work serially in this process by
direct libngspice calls (no protocol); and the script a user would write without valko, a
multiprocessing pool of 2 running `ngspice -b` on each deck and reading its raw file.

Usage: bench_pool.py [tiny_jobs=2000] [ladder_jobs=100]
"""

import multiprocessing
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from ngspice_direct import time_direct  # noqa: E402

import valko  # noqa: E402

TINY = "tiny\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 {r}\n.end\n"


def ladder(r):
    lines = ["rc ladder", "V1 n0 0 PULSE(0 1 0 1n 1n 1 2)"]
    for k in range(1, 51):
        lines.append(f"R{k} n{k - 1} n{k} {r}")
        lines.append(f"C{k} n{k} 0 1p")
    lines.append(".end")
    return "\n".join(lines) + "\n"


# 2,000 steps of 50 ps: 100 ns, several ladder time constants.
LADDER_CMD = ["tran 50p 100n"]
WORKLOADS = {
    "tiny": (lambda k: TINY.format(r=1000 + k), ["op"], "out"),
    "ladder": (lambda k: ladder(1000 + k % 100), LADDER_CMD, "n50"),
}


def pool_rate(workers, jobs, probe, repeats):
    with valko.SimulationPool(workers=workers) as pool:
        pool.run_simulations_batch(jobs[:4])  # processes started, ngspice loaded
        best = 0.0
        for _ in range(repeats):
            t0 = time.perf_counter()
            results = pool.run_simulations_batch(jobs)
            best = max(best, len(jobs) / (time.perf_counter() - t0))
        assert all(r.success and len(r.vector(probe)) > 0 for r in results)
    return best


def read_raw(path, probe):
    """The probe vector of an ngspice binary raw file (real data)."""
    data = Path(path).read_bytes()
    head, _, body = data.partition(b"Binary:\n")
    text = head.decode("latin-1").splitlines()
    nvars = int(next(s for s in text if s.startswith("No. Variables:")).split(":")[1])
    npts = int(next(s for s in text if s.startswith("No. Points:")).split(":")[1])
    start = text.index("Variables:") + 1
    names = [text[start + i].split()[1].lower() for i in range(nvars)]
    col = names.index(f"v({probe})") if f"v({probe})" in names else names.index(probe)
    row = 8 * nvars
    return [struct.unpack_from("<d", body, i * row + 8 * col)[0] for i in range(npts)]


def ngspice_b_job(args):
    netlist, commands, probe, workdir, k = args
    deck = Path(workdir) / f"job{k}.cir"
    raw = Path(workdir) / f"job{k}.raw"
    body = netlist.replace(".end\n", ".control\n" + "\n".join(commands) + f"\nwrite {raw}\n.endc\n.end\n")
    deck.write_text(body)
    # ngspice -b exits 1 after a .control block even when it ran: the raw file decides.
    subprocess.run(["ngspice", "-b", str(deck)], capture_output=True)
    vec = read_raw(raw, probe)
    deck.unlink()
    raw.unlink()
    return len(vec)


def ngspice_b_rate(jobs, commands, probe):
    with tempfile.TemporaryDirectory() as d, multiprocessing.Pool(2) as mp:
        args = [(net, commands, probe, d, k) for k, (net, _) in enumerate(jobs)]
        mp.map(ngspice_b_job, args[:4])
        t0 = time.perf_counter()
        lens = mp.map(ngspice_b_job, args, chunksize=1)
        rate = len(jobs) / (time.perf_counter() - t0)
    assert all(n > 0 for n in lens)
    return rate


def run(name, n):
    make, commands, probe = WORKLOADS[name]
    jobs = [(make(k), commands) for k in range(n)]
    # On a shared machine the speed drifts: the serial figure is taken before and after
    # the pool runs, and the ratios use their mean.
    before = 1.0 / time_direct(make(0), commands, n)
    repeats = 2 if name == "tiny" else 1
    one = pool_rate(1, jobs, probe, repeats)
    two = pool_rate(2, jobs, probe, repeats)
    after = 1.0 / time_direct(make(0), commands, n)
    serial = (before + after) / 2
    mp = ngspice_b_rate(jobs, commands, probe)
    load = os.getloadavg()[0]
    print(f"{name}: {n} simulations ({' '.join(commands)}), {os.cpu_count()} cores, load average {load:.1f}")
    print(f"  in-process serial, direct libngspice:  {serial:8.1f} sims/s  (before {before:.1f}, after {after:.1f})")
    print(f"  pool, 1 worker:                        {one:8.1f} sims/s  {one / serial:5.2f}x serial")
    print(f"  pool, 2 workers:                       {two:8.1f} sims/s  {two / serial:5.2f}x serial")
    print(f"  multiprocessing(2) + ngspice -b:       {mp:8.1f} sims/s  pool(2) = {two / mp:5.2f}x it")


def main():
    tiny = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    lad = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    run("tiny", tiny)
    run("ladder", lad)


if __name__ == "__main__":
    main()
