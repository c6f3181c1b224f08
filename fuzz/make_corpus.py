"""Writes the seed corpus of the fuzz targets (run once; the files are committed).
Uses the test writers, so the seeds are the same kinds of file the tests read."""

import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
import psf_writers as w  # noqa: E402


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main():
    types = [w.typedef(1, "V", 11, properties=[("units", "V")]),
             w.typedef(2, "S", 16, members=[w.typedef(3, "a", 11), w.typedef(4, "b", 5)]),
             w.prop("skip", 1)]
    sweeps = [w.typeref(10, "time", 1)]
    traces = [w.typeref(20, "vout", 1), w.group(21, "g", [w.typeref(22, "a", 1), w.typeref(23, "b", 2)])]
    put("psf_binary", "full", w.build_psf([("PSFversion", "1.0"), ("PSF sweep points", 3), ("t", 1e-9)],
                                          types, sweeps, traces))
    put("psf_binary", "psfxl", w.build_psf([("x", 1)], types, sweeps, traces, signature=0x300))
    put("psf_binary", "headeronly", w.build_psf([("x", "y")]))
    located = [w.psfxl_located(w.typeref(22, "a", 1), 72, 65), w.psfxl_located(w.typeref(23, "b", 1), 887, 65)]
    put("psf_binary", "no_trailer", w.sequential_psf([(0, w.props([("PSFversion", "1.1")]), False),
                                                      (1, b"".join(types), True), (2, b"".join(sweeps), False),
                                                      (3, w.group(21, "g", located), True)]))
    binary_values()

    put("psfascii", "swept", w.SWEPT_ASCII)
    put("psfascii", "unswept", w.UNSWEPT_ASCII)
    put("psfascii", "simulator_swept", w.SIMULATOR_SWEPT_ASCII)
    put("psfascii", "simulator_info", w.SIMULATOR_INFO_ASCII)
    # Plain swept points, which the fast reader takes after the first: a group under its
    # name, complex and integer traces, an escaped name, and a comment between points.
    put("psfascii", "fast_points", "\n".join([
        'HEADER "PSF sweep points" 4', 'TYPE "s" FLOAT DOUBLE "V" FLOAT SINGLE PROP( "units" "V" )',
        '"C" COMPLEX DOUBLE "N" INT LONG', 'SWEEP "time" "s"', 'TRACE "g" GROUP 2 "a" "V" "b" "V"',
        '"z" "C" "n\\<0\\>" "N" "w" "V"', "VALUE",
        '"time" 0 "g" 1.5 -2e-3 "z" (1 2) "n\\<0\\>" 3 "w" 0.25',
        '"time" 1e-9 "g" 1.25 -4e-3 "z" (3 -4) "n\\<0\\>" -5 "w" nan',
        "# between points",
        '"time" 2e-9 "g" 1.0 -6.5e-3 "z" (5.5 6.5) "n\\<0\\>" 7 "w" 1.0000000000000002',
        '"time" 3.000000000000000e-09 "g" 0.75 8 "z" 7 8 "n\\<0\\>" 9 "w" -inf', "END", ""]))

    t = np.linspace(0, 1e-6, 40)
    v = np.sin(t * 1e7)
    ft, fv = w.blosc_frame(t), w.blosc_frame(v, shuffle=False)
    recs = [
        ("3:1:x:28:0:22", b"\0\0\0\0" + ft + fv),
        ("3:2:x:28:%x:20" % (len(ft) + 320), ft + w.raw_f64(v)),
        ("3:3:x:28:0:2", w.raw_f64(t) + fv),
        ("3:4:x:28:0:a2", fv),
        ("3:5:x:28:0:82", fv),
        ("3:6:x:28:0:80", w.raw_f64(v)),
        ("3:7:x:28:0:88", b"\0\0\0\0"),
        ("3:8:x:28:0:10", b"\x01\x02\x03\x04"),
        ("3:9:x:28:0:7", b"\x01\x02\x03\x04"),
        ("1:hdr:info", b"\0"),
    ]
    put("psfxl", "all_codecs", w.ngpsf([(tag, p + b"\0") for tag, p in recs]))

    x = np.cumsum(np.random.default_rng(3).normal(size=300))
    frames = {
        "split": w.blosc_frame(x, split=True, blocksize=1024),
        "unsplit": w.blosc_frame(np.repeat(np.round(x[:75], 1), 4), shuffle=False, split=False, blocksize=1000),
        "leftover": w.blosc_frame(np.round(x, 1), split=True, blocksize=1024),
        "memcpy": w.blosc_frame(x[:20], clevel=0),
        "zeros": w.blosc_frame(np.zeros(200)),
    }
    for name, f in frames.items():
        put("blosc1", name, f)
    # BloscLZ streams: the first compressed stream of an unsplit, unshuffled frame, with
    # the fuzz target's 2-byte output-size prefix ((n - 1) / 4).
    for name in ("unsplit", "zeros"):
        f = frames[name]
        assert not f[2] & 2, "seed frame must be compressed"
        nbytes, bs = struct.unpack_from("<II", f, 4)
        start = struct.unpack_from("<I", f, 16)[0]
        wlen = struct.unpack_from("<I", f, start)[0]
        n = min(nbytes, bs)
        put("blosclz", name, struct.pack(">H", (n - 1) // 4) + f[start + 4:start + 4 + wlen])


def binary_values():
    """Binary files with values: an operating point, a sweep point by point, a sweep in
    small windows, and a family index."""
    V, C, I8, I32, STR, S = w.DOUBLE, w.COMPLEX, w.INT8, w.INT32, w.STRING, w.STRUCT
    types = [w.typedef(1, "sweep", V, properties=[("units", "s")]), w.typedef(2, "V", V, properties=[("units", "V")]),
             w.typedef(3, "Z", C), w.typedef(4, "N", I32), w.typedef(5, "B", I8), w.typedef(6, "T", STR),
             w.typedef(7, "op", S, members=[w.typedef(8, "gm", V), w.typedef(9, "region", I8)])]
    entries = [w.value_entry(40, "vdd", 2, w.encode(V, 1.8)), w.value_entry(41, "n", 4, w.encode(I32, 7)),
               w.value_entry(42, "z", 3, w.encode(C, 1 - 2j)), w.value_entry(43, "s", 6, w.encode(STR, "hi")),
               w.value_entry(44, "M1", 7, w.encode(S, [1e-3, 2], [V, I8]), [("model", "nch")]),
               w.value_entry(45, "b", 5, w.encode(I8, -1))]
    body = b"".join(entries) + w.be32(19) + w.be32(8) + w.be32(40) + w.be32(0)
    put("psf_binary", "op", w.build_psf([("PSFversion", "1.1")], types, extra=[(4, body, True)], signature=0x500))

    sweeps = [w.typeref(10, "time", 1)]
    traces = [w.typeref(20, "v", 2), w.typeref(21, "z", 3), w.typeref(22, "n", 4), w.typeref(23, "s", 6),
              w.typeref(24, "m", 7), w.group(25, "g", [w.typeref(26, "a", 2), w.typeref(27, "b", 5)])]
    points = b""
    for i in range(3):
        items = [(16, 20, w.encode(V, 0.5 * i)), (16, 21, w.encode(C, complex(i, 1))), (16, 22, w.encode(I32, i)),
                 (16, 23, w.encode(STR, "p%d" % i)), (16, 24, w.encode(S, [0.1 * i, i], [V, I8])),
                 (17, 25, w.encode(V, 1.0 + i) + w.encode(I8, i))]
        points += w.point(10, 1e-9 * i, items)
    points += w.be32(w.SECTION_END)
    put("psf_binary", "swept", w.build_psf([("PSF sweep points", 3)], types, sweeps, traces,
                                           extra=[(4, points, False)], signature=0x400))

    t = [1e-9 * i for i in range(20)]
    wtraces = [w.typeref(20, "v", 2), w.group(25, "g", [w.typeref(26, "a", 2)])]
    head = [("PSF sweep points", 20), ("PSF window size", 64)]
    body = w.windows(0, 64, t, [[x * 2 for x in t], [x * 3 for x in t]])
    put("psf_binary", "windowed", w.build_psf(head, types, sweeps, wtraces, extra=[(4, body, False)],
                                              signature=0x400))

    ftypes = [w.typedef(1, "sweep", V), w.typedef(2, "T", STR)]
    rows = b"".join(w.point(10, x, [(16, 20, w.encode(STR, "swp-%03d_tran.tran" % i))])
                    for i, x in enumerate([-40.0, 125.0]))
    put("psf_binary", "family", w.build_psf([("PSF sweep points", 2)], ftypes, [w.typeref(10, "temp", 1)],
                                            [w.typeref(20, "file", 2)], extra=[(4, rows + w.be32(15), False)],
                                            signature=0x400))


if __name__ == "__main__":
    main()
