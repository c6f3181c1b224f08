"""PSF benchmarks, each against a baseline measured in the same run:

* Blosc1 decoding: valko's decoder (through NgpsfFile.decode_record, i.e. decompress_f64
  plus the array hand-off) against the `blosc` package's own decompression of the same
  frames, in GB/s of decoded binary64 data.
* PSFASCII parsing: valko.PsfFile on a generated ~50 MB transient file against the
  `psf_utils` package's parser on the same file, in MB/s.

Run with bench/run_psf.sh (installs the baselines)."""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import psf_writers as w  # noqa: E402
import valko  # noqa: E402


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def best_of_pair(fa, fb, repeat):
    """Best times of two functions run alternately, so that both see the same machine load."""
    ta, tb = [], []
    for _ in range(repeat):
        for fn, out in ((fa, ta), (fb, tb)):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return min(ta), min(tb)


def bench_blosc(tmp, repeat):
    import blosc

    ncpu = os.cpu_count() or 1
    n = 2_000_000  # 16 MB of binary64 per frame
    rng = np.random.default_rng(0)
    datasets = {
        "smooth": np.cumsum(rng.normal(size=n)) * 1e-3,
        "steps": np.round(np.sin(np.linspace(0, 300, n)), 3),
        "random": rng.normal(size=n),
    }
    print("Blosc1 decode of 16 MB frames, GB/s of decoded data (best of %d, alternated)" % repeat)
    print("valko decodes large frames on up to %d threads; the blosc package runs with 1 thread and"
          " with its default of %d" % (ncpu, ncpu))
    print("  %-7s %-8s %6s %8s %10s %10s %9s %9s" % ("data", "shuffle", "ratio", "valko", "blosc(1)",
                                                   "blosc(%d)" % ncpu, "vs(1)", "vs(%d)" % ncpu))
    r1, rn = [], []
    for name, x in datasets.items():
        for shuffle in (True, False):
            fr = w.blosc_frame(x, shuffle=shuffle)
            path = os.path.join(tmp, "b.psfxl")
            with open(path, "wb") as f:
                f.write(w.ngpsf([("3:1:x:%x:0:a2" % n, fr + b"\0")]))
            f = valko.NgpsfFile(path)
            assert f.decode_record(1).tobytes() == x.tobytes()
            # decode_record on an open file: record classification is a bounded search, so
            # this is decompress_f64 plus the hand-off of the array to NumPy.
            dec_valko = lambda: f.decode_record(1)  # noqa: E731, B023
            dec_blosc = lambda: np.frombuffer(blosc.decompress(fr), dtype="<f8")  # noqa: E731, B023
            blosc.set_nthreads(1)
            tv1, tb1 = best_of_pair(dec_valko, dec_blosc, repeat)
            blosc.set_nthreads(ncpu)
            tvn, tbn = best_of_pair(dec_valko, dec_blosc, repeat)
            tv = min(tv1, tvn)
            gb = x.nbytes / 1e9
            r1.append(tb1 / tv)
            rn.append(tbn / tv)
            print("  %-7s %-8s %6.1f %8.2f %10.2f %10.2f %9.2f %9.2f" % (
                name, shuffle, x.nbytes / len(fr), gb / tv, gb / tb1, gb / tbn, tb1 / tv, tbn / tv))
    gm = lambda r: float(np.exp(np.mean(np.log(r))))  # noqa: E731
    print("  valko/blosc geometric mean: %.2f vs 1 thread, %.2f vs %d threads (target >= 0.7); worst %.2f" % (
        gm(r1), gm(rn), ncpu, min(rn)))


def write_ascii(path, target_mb):
    """A transient PSFASCII file: time sweep, 20 signals, until ~target_mb. (No GROUP
    entries: psf_utils does not read them.)"""
    rng = np.random.default_rng(1)
    names = ["v%d" % i for i in range(16)]
    currents = ["i%d" % i for i in range(4)]
    head = ['HEADER', '"PSFversion" "1.00"', '"simulator" "spectre"', '"analysis type" "tran"',
            'TYPE', '"sweep" FLOAT DOUBLE PROP( "key" "sweep" )', '"V" FLOAT DOUBLE PROP( "units" "V" )',
            '"I" FLOAT DOUBLE PROP( "units" "A" )', 'SWEEP', '"time" "sweep" PROP( "key" "sweep" )', 'TRACE']
    head += ['"%s" "V"' % n for n in names]
    head += ['"%s" "I"' % n for n in currents]
    head += ["VALUE"]
    order = names + currents
    with open(path, "w") as f:
        f.write("\n".join(head) + "\n")
        size, t, block = 0, 0, 2000
        while size < target_mb * 1e6:
            vals = rng.normal(size=(block, len(order)))
            lines = []
            for k in range(block):
                lines.append('"time" %.15e' % (t * 1e-12))
                lines.extend('"%s" %.15e' % (n, v) for n, v in zip(order, vals[k]))
                t += 1
            chunk = "\n".join(lines) + "\n"
            f.write(chunk)
            size += len(chunk)
        f.write("END\n")
    return os.path.getsize(path), t


def bench_ascii(tmp, target_mb, repeat):
    from psf_utils import PSF

    path = os.path.join(tmp, "tran.ascii")
    size, points = write_ascii(path, target_mb)
    mb = size / 1e6
    t_valko = best_of(lambda: valko.PsfFile(path), repeat)
    f = valko.PsfFile(path)
    assert len(f.sweep_axis()) == points
    t0 = time.perf_counter()
    ref = PSF(path, use_cache=False, update_cache=False)
    t_ref = time.perf_counter() - t0
    sig = ref.get_signal("v3")
    assert np.array_equal(np.asarray(sig.ordinate, dtype=float), f.waveform("v3")[1])
    print("PSFASCII parse of a %.1f MB file (%d points x 20 signals)" % (mb, points))
    print("  valko.PsfFile: %8.1f MB/s  (%.2f s, best of %d)" % (mb / t_valko, t_valko, repeat))
    print("  psf_utils.PSF: %8.1f MB/s  (%.2f s, one run)" % (mb / t_ref, t_ref))
    print("  speed-up: %.1fx" % (t_ref / t_valko))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ascii-mb", type=float, default=50)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--skip-ascii", action="store_true")
    ap.add_argument("--skip-blosc", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if not args.skip_blosc:
            bench_blosc(tmp, args.repeat)
        if not args.skip_ascii:
            bench_ascii(tmp, args.ascii_mb, 3)


if __name__ == "__main__":
    main()
