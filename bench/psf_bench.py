"""PSF benchmarks, each against a baseline measured in the same run:

* Blosc1 decoding: valko's decoder (through NgpsfFile.decode_record, i.e. decompress_f64
  plus the array hand-off) against the `blosc` package's own decompression of the same
  frames, in GB/s of decoded binary64 data.
* PSFASCII parsing: valko.PsfFile on a generated ~50 MB transient file against the
  `psf_utils` package's parser on the same file, in MB/s.

* Binary PSF values: valko.PsfFile (open, decode every trace, hand each to NumPy) against
  the `psf-parser` package on the same file, in MB/s: the largest real binary sample
  (timeSweep) when the shared samples are beside the checkout, and a generated transient
  file of ~16 MB in the simulator's windowed layout so that the timings are not noise.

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
    t0 = time.perf_counter()
    valko.PsfFile(path)
    t_first = time.perf_counter() - t0  # later opens reuse the read buffer's pages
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
    print("  speed-up: %.1fx (first open in this process: %.2f s, %.1fx)" % (t_ref / t_valko, t_first, t_ref / t_first))


def write_binary(path, points, traces):
    """A transient binary PSF (0x400): `traces` node voltages in one group, values in
    4096-byte windows, as the simulator lays them out."""
    rng = np.random.default_rng(2)
    t = np.linspace(0, 1e-6, points)
    cols = [np.cumsum(rng.normal(size=points)) * 1e-3 for _ in range(traces)]
    types = [w.typedef(1, "sweep", 11), w.typedef(2, "V", 11, properties=[("units", "V")])]
    group = [w.group(20, "group", [w.typeref(100 + k, "v%d" % k, 2) for k in range(traces)])]
    data = w.windowed_psf([("PSF sweep points", points)], types, [w.typeref(10, "time", 1)], group, 4096, t, cols)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def bench_binary_file(label, path, repeat):
    import psf_parser

    size = os.path.getsize(path)

    def read_valko():
        f = valko.PsfFile(path)
        return [f.waveform(n)[1] for n in f.signal_names()]

    def read_ref():  # its lists as they come (no conversion to arrays: the baseline at its fastest)
        return [tr.data for tr in psf_parser.PsfFile(path).traces]

    got, want = read_valko(), [np.asarray(d, dtype=np.float64) for d in read_ref()]
    assert len(got) == len(want) and all(np.array_equal(a.view(np.uint64), b.view(np.uint64))
                                         for a, b in zip(got, want))
    tv, tr = best_of_pair(read_valko, read_ref, repeat)
    mb = size / 1e6
    print("  %-34s %7.1f MB  valko %8.1f MB/s (%.4f s)  psf-parser %6.1f MB/s (%.4f s)  speed-up %.1fx" % (
        label, mb, mb / tv, tv, mb / tr, tr, tr / tv))
    return tr / tv


def bench_binary(tmp, repeat):
    print("Binary PSF values: open, decode every trace, arrays in Python (best of %d, alternated);"
          " values checked equal bit for bit" % repeat)
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "psf-samples",
                          "libpsf", "timeSweep")
    if os.path.isfile(sample):
        bench_binary_file("libpsf/timeSweep (real, 323 x 144)", sample, repeat)
    path = os.path.join(tmp, "tran.tran")
    points, traces = 100_000, 20
    write_binary(path, points, traces)
    ratio = bench_binary_file("generated (%d x %d, windowed)" % (points, traces), path, repeat)
    print("  binary values speed-up on the generated file: %.1fx (target >= 20)" % ratio)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ascii-mb", type=float, default=50)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--skip-binary", action="store_true")
    ap.add_argument("--skip-ascii", action="store_true")
    ap.add_argument("--skip-blosc", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if not args.skip_binary:
            bench_binary(tmp, 5)
        if not args.skip_blosc:
            bench_blosc(tmp, args.repeat)
        if not args.skip_ascii:
            bench_ascii(tmp, args.ascii_mb, 3)


if __name__ == "__main__":
    main()
