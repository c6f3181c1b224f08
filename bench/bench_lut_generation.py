"""Table generation on a realistic card: the pool, the native BSIM4 path, and the script a
designer would otherwise write (one `ngspice -b` process per length with a nested `.dc`,
as many processes at once as there are cores), all on the same machine in one run.

    .venv/bin/python bench/bench_lut_generation.py [--quick]

The grid is the 45 nm predictive NMOS card of ../shared/models: 20 L x 121 Vgs x 61 Vds
(0..1.2 V), W = 1 um, Vbs = 0; id, gm and gds from each path. ngspice runs with the user's
defaults in the script (whatever the machine's libngspice and .spiceinit do); the pool
forces one thread per worker itself. The script's deck asks what the tables hold (gmin = 0,
currents resolved below a picoampere); the same script with ngspice's default gmin and
current tolerance is timed beside it (one thread), the cost of that resolution.
"""

import argparse
import concurrent.futures as cf
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import valko

CARD = Path(__file__).resolve().parents[1].parent / "shared" / "models" / "NMOS_VTH.inc"
MODEL = "NMOS_VTH"
CORES = os.cpu_count() or 1


def lengths(n):
    return list(np.geomspace(45e-9, 1e-6, n))


def config(n_l, native):
    return valko.LutConfig(model_file=str(CARD), model_name=MODEL, width=1e-6,
                           lengths_values=lengths(n_l), vgs=(0.0, 1.2, 0.01), vds=(0.0, 1.2, 0.02),
                           use_native_bsim4=native)


DECK = """characterisation L={l:.6e}
.include {card}
{options}
M1 d g 0 0 {model} W=1e-6 L={l:.6e}
Vds d 0 0
Vgs g 0 0
.save i(vds) @m1[id] @m1[gm] @m1[gds]
.dc Vds 0 1.2 0.02 Vgs 0 1.2 0.01
.end
"""
TABLE_OPTIONS = ".options gmin=0 abstol=1e-18"


def read_raw(path):
    """Values of a binary ngspice raw file as a (points, variables) float64 array."""
    data = Path(path).read_bytes()
    head, _, rest = data.partition(b"Binary:\n")
    n_var = n_pts = None
    names, in_vars = [], False
    for line in head.decode("latin-1").splitlines():
        if line.startswith("No. Variables:"):
            n_var = int(line.split(":")[1])
        elif line.startswith("No. Points:"):
            n_pts = int(line.split(":")[1])
        elif line.startswith("Variables:"):
            in_vars = True
        elif in_vars and line.startswith("\t"):
            names.append(line.split()[1].lower())
    values = np.frombuffer(rest[: 8 * n_var * n_pts], "<f8").reshape(n_pts, n_var)
    return dict(zip(names, values.T))


def one_length(l, workdir, options):
    deck = Path(workdir) / f"l{l:.6e}.cir"
    raw = deck.with_suffix(".raw")
    deck.write_text(DECK.format(l=l, card=CARD, model=MODEL, options=options))
    subprocess.run(["ngspice", "-b", "-r", str(raw), str(deck)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=workdir)
    return read_raw(raw)


def script(n_l, one_thread=False, options=TABLE_OPTIONS):
    with tempfile.TemporaryDirectory() as d, cf.ThreadPoolExecutor(CORES) as ex:
        if one_thread:  # ngspice reads .spiceinit from its working directory
            (Path(d) / ".spiceinit").write_text("set num_threads=1\n")
        t0 = time.perf_counter()
        out = list(ex.map(lambda l: one_length(l, d, options), lengths(n_l)))
        return time.perf_counter() - t0, out


def timed_generation(pool, cfg):
    t0 = time.perf_counter()
    lut = pool.generate_lut(cfg, progress=False)
    return time.perf_counter() - t0, lut


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="4 lengths instead of 20")
    n_l = 4 if ap.parse_args().quick else 20
    points = n_l * 121 * 61
    print(f"table generation, {CARD.name}: {n_l} L x 121 Vgs x 61 Vds = {points} points, {CORES} cores")

    t_script, raws = script(n_l)
    t_script1, _ = script(n_l, one_thread=True)
    t_default, _ = script(n_l, one_thread=True, options="")
    with valko.SimulationPool(workers=CORES) as pool:
        pool.run_simulation("warm-up\nR1 a 0 1\nV1 a 0 1\n.end\n", ["op"])
        t_pool, lut_pool = timed_generation(pool, config(n_l, native=False))
        t_native, lut_native = timed_generation(pool, config(n_l, native=True))

    # The three paths must describe the same device before their times mean anything.
    # The raw file names the device's current "i(@m1[id])".
    id_script = np.stack([r["i(@m1[id])"] for r in raws]).reshape(n_l, 121, 61)
    terminal_script = -np.stack([r["i(vds)"] for r in raws]).reshape(n_l, 121, 61)
    scale = np.abs(id_script).max()
    dev = {name: (np.abs(np.reshape(lut.id, (n_l, 121, 61)) - id_script).max() / scale,
                  np.abs(np.reshape(lut.id_terminal, (n_l, 121, 61)) - terminal_script).max() / scale)
           for name, lut in (("pool", lut_pool), ("native", lut_native))}

    def line(name, t, ratio=None, target=None):
        extra = f"  {ratio:5.2f}x the script (target >= {target})" if ratio else ""
        print(f"  {name:<34} {t:7.2f} s  {points / t / 1e3:8.1f} kpoints/s{extra}")

    line(f"script: ngspice -b per length, {CORES} at once", t_script)
    line("same, .spiceinit num_threads=1", t_script1)
    line("same, default gmin and abstol", t_default)
    line(f"pool, {CORES} workers", t_pool, t_script / t_pool, 1.5)
    line("native BSIM4", t_native, t_script / t_native, 5)
    print(f"  against the one-thread script: pool {t_script1 / t_pool:.2f}x, native {t_script1 / t_native:.2f}x")
    print(f"  max |Id - Id(script)| / max |Id|: pool {dev['pool'][0]:.2e}, native {dev['native'][0]:.2e}; "
          f"terminal current: pool {dev['pool'][1]:.2e}, native {dev['native'][1]:.2e}")
    print(f"  derivatives: pool {lut_pool.derivatives}, native {lut_native.derivatives}")


if __name__ == "__main__":
    sys.exit(main())
