"""Look-up-table benchmarks: gm/Id design() calls per second, and cache load throughput
against plain reading of the same file.

    .venv/bin/python bench/bench_lut.py
"""

import hashlib
import os
import pathlib
import tempfile
import time

import numpy as np

OP_NAMES = ["cgg", "cgs", "cgd", "cgb", "cbs", "cbd", "gmbs", "gbd", "gbs", "vth", "vdsat", "von"]


def key(name):
    return "v5-" + hashlib.sha256(name.encode()).hexdigest()


def encode(axes, grids, extracted):
    """Cache-file bytes with NumPy (fast enough for 100 MB): the header (magic, format,
    payload length, SHA-256 of the payload), then every row as its count and its values,
    every level its count, the names, the device type and the derivatives' source, and the
    later grids (id_terminal, the capacitances beyond the first twelve) left empty."""
    u64 = lambda n: np.array([n], "<u8").tobytes()
    out = []
    for a in axes:
        out.append(u64(len(a)) + np.asarray(a, "<f8").tobytes())
    for g in grids:
        if g is None:
            out.append(u64(0))
            continue
        n_w, n_b, n_l, n_g, n_d = g.shape
        rows = np.empty((n_g,), dtype=[("n", "<u8"), ("v", "<f8", (n_d,))])
        out.append(u64(n_w))
        for w in range(n_w):
            out.append(u64(n_b))
            for b in range(n_b):
                out.append(u64(n_l))
                for l in range(n_l):
                    rows["n"] = n_d
                    rows["v"] = g[w, b, l]
                    out.append(u64(n_g) + rows.tobytes())
    out.append(u64(len(extracted)))
    for s in extracted:
        out.append(u64(len(s)) + s.encode())
    out.append(u64(0) + u64(1) + u64(17) + b"finite-difference")
    out.append(u64(0) * 11)
    body = b"".join(out)
    return b"VALKOLUT" + u64(3) + u64(len(body)) + hashlib.sha256(body).digest() + body


def square_law(n_l, vgs, vds):
    lengths = np.geomspace(1e-7, 4e-6, n_l)
    l = lengths[None, None, :, None, None]
    vov = np.maximum(vgs - 0.4, 0.0)[None, None, None, :, None]
    v = vds[None, None, None, None, :]
    lam = 0.1 * 1e-7 / l
    beta = 200e-6 * 1e-6 / l
    id_ = 0.5 * beta * vov**2 * (1 + lam * v)
    gm = beta * vov * (1 + lam * v)
    gds = 0.5 * beta * vov**2 * lam * np.ones_like(v)
    return lengths, id_, gm, gds


def timed(fn, min_seconds=1.0):
    n, start = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return n / elapsed


def main():
    home = tempfile.mkdtemp(prefix="valko-bench-")
    os.environ["HOME"] = home
    import valko  # after HOME is set: the cache lives under it

    vgs = np.arange(181) * 0.01
    vds = np.arange(37) * 0.05

    # design(): 1 W x 1 Vbs x 40 L x 181 Vgs x 37 Vds, gm/Id and gain targets.
    lengths, id_, gm, gds = square_law(40, vgs, vds)
    data = encode([[1e-6], [0.0], lengths, vgs, vds], [id_, gm, gds] + [None] * 12, [])
    path = pathlib.Path(valko.lut_cache_path(key("design")))
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    lut = valko.load_cached_lut(key("design"))
    r = lut.design(gm_id=15.0, gain=500.0)
    rate = timed(lambda: lut.design(gm_id=15.0, gain=500.0))
    a_id, a_gm = lut.id, lut.gm

    def numpy_scan():
        with np.errstate(divide="ignore", invalid="ignore"):
            np.abs(a_gm[:, :, 18] / a_id[:, :, 18] - 15.0).argmin()

    base = timed(numpy_scan)
    print(f"design(gm_id=15, gain=500) on 1x1x40x181x37: {rate:,.0f} calls/s "
          f"({1e6 / rate:.1f} us/call) -> {r!r}")
    print(f"  baseline, one vectorised NumPy gm/Id scan of the same (L, Vgs) plane: {base:,.0f} /s; "
          f"design costs {base / rate:.1f} scans")

    # Cache load: ~100 MB table (every OP grid filled) against reading the file.
    n_l = 121
    lengths, id_, gm, gds = square_law(n_l, vgs, vds)
    grids = [id_, gm, gds] + [id_ * (k + 1) for k in range(12)]
    data = encode([[1e-6], [0.0], lengths, vgs, vds], grids, OP_NAMES)
    path = pathlib.Path(valko.lut_cache_path(key("big")))
    path.write_bytes(data)
    mb = len(data) / 1e6
    lut = valko.load_cached_lut(key("big"))
    assert lut.full_shape == (1, 1, n_l, 181, 37) and lut.extracted_op_params == OP_NAMES

    def best_of(fn, n=5):
        best = float("inf")
        for _ in range(n):
            t = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - t)
        return best

    t_read = best_of(lambda: path.read_bytes())
    t_load = best_of(lambda: valko.load_cached_lut(key("big")))
    t_save = best_of(lambda: valko.save_cached_lut(key("big2"), lut), n=3)
    print(f"cache file {mb:.1f} MB ({n_l} L x 181 Vgs x 37 Vds, 15 grids):")
    print(f"  plain read (Path.read_bytes): {mb / t_read:8.0f} MB/s  ({t_read * 1e3:.1f} ms)")
    print(f"  load_cached_lut:              {mb / t_load:8.0f} MB/s  ({t_load * 1e3:.1f} ms)  "
          f"ratio load/read time = {t_load / t_read:.2f}")
    print(f"  save_cached_lut (atomic, fsync): {mb / t_save:5.0f} MB/s  ({t_save * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
