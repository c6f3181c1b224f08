"""Look-up speed against pygmid (the gm/ID starter kit's Python port) on the same table.

    .venv/bin/python bench/bench_lookup.py

One 45 nm NMOS table (the demo's cards: 8 lengths, Vgs 0-1.2 V by 10 mV, Vds 0-1.2 V by
20 mV, two Vbs values, cgg; generated once through the pool and kept in the disk cache) is
handed to pygmid as its own table format (arrays indexed [L][VGS][VDS][VSB]). Each of the
three look-up modes is asked 10,000 questions in one vectorised call, at grid points, so
both tools must give the table's own numbers: the answers are compared to 1e-9 relative
before any time is printed. Two modes are asked again between grid points (each Vgs, each
gm/Id target moved off the grid), where a grid value is no short cut; there the tools
interpolate differently (valko a monotone rational quadratic in Vgs, pygmid linearly), so
the answers are only checked to agree to 2 % (Id) and 2 mV (Vgs). Times are the best of
several runs in this process, the two tools measured in alternation so that a busy machine
slows both alike.
"""

import pathlib
import pickle
import sys
import tempfile
import time

import numpy as np

import valko

HERE = pathlib.Path(__file__).resolve().parent
CARDS = HERE.parent / "examples" / "models" / "ptm45.lib"
N = 10_000


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def best_of_pairs(ours, theirs, rounds, inner):
    """Best time of each, measured in alternation (a round: `inner` calls of ours, one of
    theirs), so that a busy machine slows both alike."""
    t_ours, t_theirs = [], []
    a = b = None
    for _ in range(rounds):
        for _ in range(inner):
            t, a = timed(ours)
            t_ours.append(t)
        t, b = timed(theirs)
        t_theirs.append(t)
    return min(t_ours), min(t_theirs), a, b


def pygmid_table(lut, path):
    """The table in pygmid's layout: VSB = -Vbs ascending, quantities [L][VGS][VDS][VSB]."""
    shape = lut.full_shape
    order = np.argsort(-np.asarray(lut.vbs_values))          # VSB ascending

    def grid(name):
        g = np.reshape(getattr(lut, name), shape)[0]          # [vbs][l][vgs][vds]
        return np.transpose(g[order], (1, 2, 3, 0)).copy()

    data = {"L": np.asarray(lut.lengths), "VGS": np.asarray(lut.vgs), "VDS": np.asarray(lut.vds),
            "VSB": -np.asarray(lut.vbs_values)[order], "W": lut.width,
            "ID": grid("id"), "GM": grid("gm"), "GDS": grid("gds"), "CGG": grid("cgg")}
    with open(path, "wb") as f:
        pickle.dump(data, f)


def check(name, ours, theirs, rel_tol=1e-9, abs_tol=0.0):
    ours, theirs = np.asarray(ours, float), np.asarray(theirs, float)
    if ours.shape != theirs.shape:
        sys.exit(f"{name}: shapes differ, valko {ours.shape}, pygmid {theirs.shape}")
    diff = np.abs(ours - theirs)
    if abs_tol:
        if not diff.max() <= abs_tol:
            sys.exit(f"{name}: valko and pygmid differ by {diff.max():.3e}")
        return f"{diff.max():.1e} abs"
    rel = np.max(diff / np.maximum(np.abs(theirs), 1e-300))
    if not rel <= rel_tol:
        sys.exit(f"{name}: valko and pygmid differ by {rel:.3e} relative")
    return f"{rel:.1e} rel"


def main():
    try:
        from pygmid import Lookup
    except ImportError:
        sys.exit("pygmid is not installed (pip install -r requirements-dev.txt)")
    cfg = valko.LutConfig(model_file=str(CARDS), model_name="nch", width=1e-6, lengths_log=(45e-9, 1e-6, 8),
                          vgs=(0.0, 1.2, 0.01), vds=(0.0, 1.2, 0.02), vbs_values=[-0.1, 0.0], op_params=["cgg"])
    with valko.SimulationPool() as pool:
        lut = pool.generate_lut(cfg, cache=True, progress=False)
    print(f"table: {lut!r}, cache {valko.lut_cache_path(valko.lut_cache_key(cfg))}")
    with tempfile.TemporaryDirectory() as d:
        pkl = pathlib.Path(d) / "nch.pkl"
        pygmid_table(lut, pkl)
        ref = Lookup(str(pkl))

    rng = np.random.default_rng(1)
    l = float(lut.lengths[2])
    vds = float(lut.vds[30])                                 # 0.6 V
    vgs = lut.vgs[rng.integers(0, len(lut.vgs), N)]
    # gm/Id targets: grid values on the falling branch well above the leakage region
    curve = lut.lookup("gm_id", l=l, vds=vds, vbs=0.0)
    from valko._lookup import _branch
    idx = np.arange(len(curve))
    usable = idx[_branch(curve, "gm_id") & (idx > int(np.nanargmax(curve))) & (idx < len(curve) - 1)]
    gm_id = curve[rng.choice(usable, N)]
    # between grid points: Vgs anywhere in the table's span, gm/Id anywhere on the branch
    # (bar the grid interval at its peak, where pygmid's linear curve and valko's differ most)
    vgs_off = rng.uniform(lut.vgs[0], lut.vgs[-1], N)
    gm_id_off = rng.uniform(curve[usable].min(), curve[usable].max(), N)

    rows = []

    def mode(name, ours, theirs, rounds=15, **tol):
        t_ours, t_theirs, a, b = best_of_pairs(ours, theirs, rounds, 3)
        rows.append((name, t_ours, t_theirs, check(name, a, b, **tol)))

    mode("id at (L, Vgs, Vds, Vbs)",
         lambda: lut.lookup("id", l=l, vgs=vgs, vds=vds, vbs=0.0),
         lambda: ref.look_up("ID", L=l, VGS=vgs, VDS=vds, VSB=0.0))
    mode("gm/Cgg against gm/Id",
         lambda: lut.lookup("gm_cgg", gm_id=gm_id, l=l, vds=vds, vbs=0.0),
         lambda: ref.look_up("GM_CGG", GM_ID=gm_id, L=l, VDS=vds, VSB=0.0), rounds=1)
    mode("Vgs for gm/Id",
         lambda: lut.lookup_vgs(gm_id=gm_id, l=l, vds=vds, vbs=0.0),
         lambda: ref.look_upVGS(GM_ID=gm_id, L=l, VDS=vds, VSB=0.0))
    mode("id, Vgs between points",
         lambda: lut.lookup("id", l=l, vgs=vgs_off, vds=vds, vbs=0.0),
         lambda: ref.look_up("ID", L=l, VGS=vgs_off, VDS=vds, VSB=0.0), rel_tol=0.02)
    mode("Vgs for gm/Id between pts",
         lambda: lut.lookup_vgs(gm_id=gm_id_off, l=l, vds=vds, vbs=0.0),
         lambda: ref.look_upVGS(GM_ID=gm_id_off, L=l, VDS=vds, VSB=0.0), abs_tol=2e-3)

    print(f"\n{N} queries per call; at grid points the answers are equal to 1e-9 relative")
    print(f"{'mode':<28} {'valko':>10} {'pygmid':>10} {'ratio':>8}  max diff")
    for name, a, b, diff in rows:
        print(f"{name:<28} {a * 1e3:>8.3f}ms {b * 1e3:>8.3f}ms {b / a:>7.1f}x  {diff}")


if __name__ == "__main__":
    main()
