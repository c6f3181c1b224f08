"""What confinement and the state check cost per request.

One worker, requests sent one after another (a tiny operating point, where fixed costs
show most), four ways:

- allow_shell=True: no kernel filter, no state check beyond the cheap text rules;
- the default pool (allow_shell=False);
- sandbox=True;
- the default pool with a request that carries an (empty) .control block: ngspice's
  aliases, variables and functions are then compared with the worker's start after the
  request, which plain decks skip.

Each figure is the best of a few rounds; the ratios are against the first way, measured in
the same run. Run it with another build's interpreter to compare builds.

Usage: bench_sandbox.py [requests=600] [rounds=3]
"""

import sys
import time

import valko

TINY = "tiny\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 {r}\n.end\n"
CONTROL = "tiny\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 {r}\n.control\n.endc\n.end\n"


def per_request(pool, deck, n):
    t0 = time.perf_counter()
    for k in range(n):
        res = pool.run_simulation(deck.format(r=1000 + k % 50), ["op"])
    assert res.success and len(res.vector("out")) == 1
    return (time.perf_counter() - t0) / n


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    ways = [
        ("allow_shell=True", dict(allow_shell=True), TINY),
        ("default (allow_shell=False)", {}, TINY),
        ("sandbox=True", dict(sandbox=True), TINY),
        ("default, deck with .control", {}, CONTROL),
        ("sandbox=True, deck with .control", dict(sandbox=True), CONTROL),
    ]
    print(f"valko from {valko.__file__}")
    print(f"tiny op, one worker per pool, {n} sequential requests, best of {rounds} interleaved rounds")
    pools = [valko.SimulationPool(workers=1, **kwargs) for _, kwargs, _ in ways]
    try:
        for pool, (_, _, deck) in zip(pools, ways):
            for k in range(20):
                pool.run_simulation(deck.format(r=1000 + k), ["op"])
        best = [float("inf")] * len(ways)
        # Rounds alternate between the ways, so that a busy moment of the machine spreads
        # over all of them instead of landing on one.
        for _ in range(rounds):
            for i, (pool, (_, _, deck)) in enumerate(zip(pools, ways)):
                best[i] = min(best[i], per_request(pool, deck, n))
    finally:
        for pool in pools:
            pool.close()
    figures = {name: t for (name, _, _), t in zip(ways, best)}
    base = best[0]
    for (name, _, _), t in zip(ways, best):
        print(f"  {name:34s} {t * 1e6:8.1f} us/request   x{t / base:.2f}")
    plain = figures["default (allow_shell=False)"]
    print(f"  sandbox cost per request:       {(figures['sandbox=True'] - plain) * 1e6:+.1f} us")
    print(f"  program filter cost per request: {(plain - base) * 1e6:+.1f} us")
    print(f"  deck with .control over plain deck (the full state comparison on this build): "
          f"{(figures['default, deck with .control'] - plain) * 1e6:+.1f} us")


if __name__ == "__main__":
    main()
