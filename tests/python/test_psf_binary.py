"""Binary PSF and PSFXL metadata files through valko.PsfFile, written by the test writers."""


import numpy as np
import pytest

import psf_writers as w
from valko import PsfFile

V, S = 11, 16  # data type codes: double, struct


def write(tmp_path, data, name="f.psf"):
    p = tmp_path / name
    p.write_bytes(data)
    return p


def open_bytes(tmp_path, data, name="f.psf"):
    return PsfFile(str(write(tmp_path, data, name)))


def full_file(signature=0x200):
    types = [w.typedef(1, "V", V, properties=[("units", "V")]), w.prop("between", 1),
             w.typedef(2, "I", 5)]
    sweeps = [w.typeref(10, "time", 1)]
    traces = [w.typeref(20, "vout", 1),
              w.group(21, "grp", [w.typeref(22, "a", 1), w.typeref(23, "b", 2), w.typeref(24, "c", 1)]),
              w.typeref(25, "iout", 2)]
    header = [("PSFversion", "1.00"), ("PSF sweep points", 101), ("tstop", 1e-9), ("PSFversion", "2.00")]
    return w.build_psf(header, types, sweeps, traces, signature=signature)


def test_full_file_reads_every_section(tmp_path):
    f = open_bytes(tmp_path, full_file())
    assert f.signal_names() == ["vout", "a", "b", "c", "iout"]  # group name not listed
    assert f.sweep_variables() == ["time"]
    assert f.sweep_points() == 101
    assert f.header_properties() == {"PSFversion": "2.00", "PSF sweep points": 101, "tstop": 1e-9}
    assert f.trace_structure() == (2, 1, 3)
    assert (f.is_ascii, f.is_psfxl, f.signature, f.psfxl_companion) == (False, False, 0x200, None)
    assert f.size == len(full_file())
    assert repr(f) == 'PsfFile(path="%s", signature=0x200, signals=5)' % f.path


def test_describe_lists_header_and_sweep(tmp_path):
    f = open_bytes(tmp_path, full_file())
    lines = f.describe().split("\n")
    assert lines[0] == "PSF %s signature=0x200 (%d bytes) sections=4 types=2 sweep=1 traces=3" % (
        f.path, f.size)
    assert lines[1:7] == ["  header properties:",
                          '    PSFversion = String("1.00")',
                          "    PSF sweep points = Int32(101)",
                          "    tstop = Double(1e-9)",
                          '    PSFversion = String("2.00")',
                          "  sweep:"]
    assert lines[7:] == ["    id=10 name=time datatypeid=1", ""]


def test_psfxl_metadata_and_companion_path(tmp_path):
    f = open_bytes(tmp_path, full_file(0x300), name="tran.tran.tran")
    assert f.is_psfxl and f.signature == 0x300
    assert f.psfxl_companion == str(tmp_path / "tran.tran.tran.psfxl")
    with pytest.raises(FileNotFoundError):  # no companion beside it
        f.waveform("vout")


def test_sweep_points_of_another_type_is_none(tmp_path):
    f = open_bytes(tmp_path, w.build_psf([("PSF sweep points", "101")]))
    assert f.sweep_points() is None
    assert open_bytes(tmp_path, w.build_psf([("x", 1)])).sweep_points() is None


def test_strings_padding_and_invalid_utf8(tmp_path):
    # Lengths 5 (3 pad bytes), 8 (none), 0; a name with invalid UTF-8 bytes.
    traces = [w.typeref(1, "abcde", 1), w.typeref(2, "abcdefgh", 1), w.typeref(3, "", 1),
              w.typeref(4, b"x\xffy\xc3", 1)]
    f = open_bytes(tmp_path, w.build_psf([("k", "v")], [], [], traces))
    assert f.signal_names() == ["abcde", "abcdefgh", "", "x\ufffdy\ufffd"]


def test_first_of_duplicate_sections_wins_and_missing_ones_are_empty(tmp_path):
    t1 = w.typedef(1, "A", V)
    t2 = w.typedef(2, "B", V) + w.typedef(3, "C", V)
    data = w.build_psf([("h", 1)], [t1], extra=[(1, t2, True)])
    f = open_bytes(tmp_path, data)
    assert "types=1 " in f.describe()
    assert f.signal_names() == [] and f.sweep_variables() == [] and f.trace_structure() == (0, 0, 0)


def test_header_ending_exactly_at_endpos_is_accepted(tmp_path):
    body = w.props([("a", 1), ("b", "x")])
    exact = 4 + 8 + len(body)
    assert open_bytes(tmp_path, w.build_psf(header_body=body, header_endpos=exact)).header_properties() == {
        "a": 1, "b": "x"}
    with pytest.raises(ValueError, match="^header section overran endpos: pos=%d endpos=%d$" % (exact, exact - 1)):
        open_bytes(tmp_path, w.build_psf(header_body=body, header_endpos=exact - 1))


def test_group_member_count_from_file_is_checked(tmp_path):
    ok = w.build_psf([("h", 1)], traces=[w.group(5, "g", [w.typeref(6, "m", 1)])])
    assert open_bytes(tmp_path, ok).signal_names() == ["m"]
    for count, pattern in [(-1, "group g: negative member count -1"),
                           (0x7FFFFFFF, "group g: member count 2147483647 at offset \\d+ exceeds the")]:
        bad = w.build_psf([("h", 1)], traces=[w.group(5, "g", [w.typeref(6, "m", 1)], count=count)])
        with pytest.raises(ValueError, match=pattern):
            open_bytes(tmp_path, bad)


def test_struct_nesting_is_bounded(tmp_path):
    t = w.typedef(1, "leaf", V)
    for i in range(300):
        t = w.typedef(100 + i, "s", S, members=[t])
    with pytest.raises(ValueError, match="struct types nested deeper than 256 levels"):
        open_bytes(tmp_path, w.build_psf([("h", 1)], [t]))


def hdr_section():
    return w.section(4, w.props([("h", 1)]), False)


@pytest.mark.parametrize("data, message", [
    (b"\0" * 15, "file too small to be a PSF: 15 bytes"),
    (b"\0" * 16, "missing Clarissa trailer (not a PSF file)"),
    (w.trailer_only(b"", signature=0x100), "unsupported PSF signature 0x100 (expected 0x200 binary or 0x300 PSFXL)"),
    (w.trailer_only(b"", signature=0xDEADBEEF),
     "unsupported PSF signature 0xdeadbeef (expected 0x200 binary or 0x300 PSFXL)"),
    (w.trailer_only(b"", toc_offset=9), "bad TOC offset 9 (file size 16)"),
    (w.trailer_only(b"", toc=b"\0" * 12), "TOC byte count 12 not a multiple of 8"),
    (w.trailer_only(b""), "unknown section index 0"),
    (w.trailer_only(hdr_section(), toc=w.be32(1) + w.be32(4)), "unknown section index 0"),
    (w.trailer_only(w.be32(21) + w.be32(3), toc=w.be32(0) + w.be32(4)), "container endpos 3 < section abspos 4"),
    (w.trailer_only(w.be32(20) + w.be32(99), toc=w.be32(0) + w.be32(4)),
     "unexpected chunk type 20 at offset 4 (expected [21])"),
    (w.trailer_only(b"", toc=w.be32(0) + w.be32(22)), "truncated read at offset 22 (need 4 bytes, have 2)"),
    (w.build_psf(header_body=w.be32(33) + w.pstr("name") + w.be32(100)),
     "truncated read at offset 28 (need 100 bytes, have 20)"),
    (w.build_psf([("h", 1)], [w.typedef(1, "t", 7)]), "unknown data type id 7"),
    (w.build_psf([("h", 1)], sweeps=[w.typeref(1, "t", 1)], toc=[(0, 4), (2, 8)]),
     "unexpected chunk type"),
    (w.build_psf([("h", 1)],
                 traces=[w.group(1, "g", [w.typedef(7, "notref", V)[:4].replace(b"\0\0\0\x10", b"\0\0\0\x11")])]),
     "unexpected chunk type 17 at offset"),
])
def test_binary_errors(tmp_path, data, message):
    with pytest.raises(ValueError) as e:
        open_bytes(tmp_path, data)
    assert str(e.value).startswith(message), str(e.value)


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        PsfFile(str(tmp_path / "nope"))
    assert isinstance(e.value, IOError) and e.value.filename == str(tmp_path / "nope")


def test_path_like_is_accepted(tmp_path):
    p = write(tmp_path, full_file())
    assert PsfFile(p).path == str(p)


# ---------------------------------------------------------------------------- values

I8, STR, I32, CPX = w.INT8, w.STRING, w.INT32, w.COMPLEX
VALUE = 4  # section id


def value_types():
    return [w.typedef(1, "sweep", V, properties=[("units", "s")]),
            w.typedef(2, "V", V, properties=[("units", "V")]),
            w.typedef(3, "Z", CPX, properties=[("units", "A")]),
            w.typedef(4, "N", I32), w.typedef(5, "B", I8), w.typedef(6, "T", STR),
            w.typedef(7, "op", S, members=[w.typedef(8, "gm", V, properties=[("units", "S")]),
                                           w.typedef(9, "region", I8)])]


# (trace name, type id, data type codes of the stored value, values at the three points,
#  the names valko gives, dtype, units)
SWEPT = [
    ("v", 2, [V], [0.5, -0.0, 1e-300], ["v"], "float64", "V"),
    ("z", 3, [CPX], [1 + 2j, -3.5 + 0j, 5e-9 - 1j], ["z"], "complex128", "A"),
    ("n", 4, [I32], [-2147483648, 0, 2147483647], ["n"], "int64", ""),
    ("b", 5, [I8], [-128, 3, 127], ["b"], "int64", ""),
    ("s", 6, [STR], ["", "abcde", "päd"], ["s"], "text", ""),
]


def swept_file(signature=0x400, ids=None, extra_points=b"", end=True):
    ids = ids or {}
    traces = [w.typeref(20 + k, name, tid) for k, (name, tid, *_) in enumerate(SWEPT)]
    traces.append(w.typeref(30, "m1", 7))
    traces.append(w.group(31, "grp", [w.typeref(32, "ga", 2), w.typeref(33, "gb", 3, [("units", "mA")])]))
    sweep = [0.0, 1e-9, 2e-9]
    body = b""
    for i, x in enumerate(sweep):
        items = [(16, ids.get(name, 20 + k), w.encode(codes[0], vals[i]))
                 for k, (name, _, codes, vals, *_) in enumerate(SWEPT)]
        items.append((16, 30, w.encode(S, [0.25 * i, i - 1], [V, I8])))
        items.append((17, 31, w.encode(V, 10.0 + i) + w.encode(CPX, complex(i, -i))))
        body += w.point(10, x, items)
    body += extra_points + (w.be32(w.SECTION_END) if end else b"")
    return w.build_psf([("PSF sweep points", 3)], value_types(), [w.typeref(10, "time", 1)], traces,
                       signature=signature, extra=[(VALUE, body, False)])


def test_swept_values_of_every_type_point_by_point(tmp_path):
    f = open_bytes(tmp_path, swept_file())
    assert (f.sweep_name, f.sweep_units, list(f.sweep_axis())) == ("time", "s", [0.0, 1e-9, 2e-9])
    assert f.signal_names() == ["v", "z", "n", "b", "s", "m1", "ga", "gb"]
    for name, _, _, vals, _, dtype, units in SWEPT:
        t, got = f.waveform(name)
        assert list(t) == [0.0, 1e-9, 2e-9]
        if dtype == "text":
            assert got == vals
        else:
            assert got.dtype == dtype and got.tolist() == vals
        assert f.units(name) == units
    assert np.signbit(f.waveform("v")[1][1])  # -0.0 kept as stored
    assert f.waveform("m1.gm")[1].tolist() == [0.0, 0.25, 0.5] and f.units("m1.gm") == "S"
    assert f.waveform("m1.region")[1].tolist() == [-1, 0, 1]
    assert f.waveform("ga")[1].tolist() == [10.0, 11.0, 12.0] and f.units("ga") == "V"
    assert f.waveform("gb")[1].tolist() == [0j, 1 - 1j, 2 - 2j] and f.units("gb") == "mA"
    assert f.members() == []
    with pytest.raises(ValueError, match='signal "m1" not found; close matches: "m1.gm", "m1.region"'):
        f.waveform("m1")


def nonswept_file(entries=None, index=True):
    if entries is None:
        entries = [w.value_entry(40, "vdd", 2, w.encode(V, 1.8)),
                   w.value_entry(41, "count", 4, w.encode(I32, 33), [("units", "x")]),  # 33: a property chunk id
                   w.value_entry(42, "z", 3, w.encode(CPX, 1 - 2j)),
                   w.value_entry(43, "label", 6, w.encode(STR, "hello")),
                   w.value_entry(44, "M1", 7, w.encode(S, [1e-3, 2], [V, I8]), [("model", "nch")]),
                   w.value_entry(45, "flag", 5, w.encode(I8, -1))]
    body = b"".join(entries)
    if index:  # the lookup table some writers put after the list
        body += w.be32(19) + w.be32(8) + w.be32(40) + w.be32(0)
    return w.build_psf([("PSFversion", "1.1")], value_types(), extra=[(VALUE, body, True)], signature=0x500)


def test_operating_point_values_by_name(tmp_path):
    f = open_bytes(tmp_path, nonswept_file())
    # A struct is listed by its members, the names value() answers to.
    assert f.signal_names() == ["vdd", "count", "z", "label", "M1.gm", "M1.region", "flag"]
    assert f.signature == 0x500 and f.sweep_name is None
    with pytest.raises(ValueError, match="no sweep"):
        f.sweep_axis()
    assert [f.value(n) for n in ("vdd", "count", "z", "label", "M1.gm", "M1.region", "flag")] == [
        1.8, 33, 1 - 2j, "hello", 1e-3, 2, -1]
    assert (f.units("vdd"), f.units("count")) == ("V", "x")
    t, v = f.waveform("z")
    assert len(t) == 0 and v.dtype == np.complex128 and v.tolist() == [1 - 2j]
    assert 'signals=7' in repr(f)


def test_point_by_point_values_agree_with_psf_parser(tmp_path):
    # The simulator's layout (signature 0x200) read by psf-parser, an independent reader,
    # without the group (which it does not read in this layout). It gives integers as
    # unsigned words and an 8-bit slot as its first byte: same bits, other numbers.
    import psf_parser

    traces = [w.typeref(20 + k, name, tid) for k, (name, tid, *_) in enumerate(SWEPT)] + [w.typeref(30, "m1", 7)]
    body = b"".join(w.point(10, x, [(16, 20 + k, w.encode(codes[0], vals[i]))
                                    for k, (_, _, codes, vals, *_) in enumerate(SWEPT)]
                            + [(16, 30, w.encode(S, [0.25 * i, i - 1], [V, I8]))])
                    for i, x in enumerate([0.0, 1e-9, 2e-9]))
    data = w.build_psf([("PSF sweep points", 3)], value_types(), [w.typeref(10, "time", 1)], traces,
                       extra=[(VALUE, body, False)], spectre=True)
    f = open_bytes(tmp_path, data)
    ref = {tr.name: tr.data for tr in psf_parser.PsfFile(f.path).traces}
    assert f.signal_names() == list(ref)
    for name in ("v", "z"):
        got, want = f.waveform(name)[1], np.asarray(ref[name])
        assert got.dtype == want.dtype and np.array_equal(got.view(np.uint64), want.view(np.uint64)), name
    assert f.waveform("s")[1] == ref["s"]
    assert f.waveform("m1.gm")[1].tolist() == [m["gm"] for m in ref["m1"]]
    assert [v & 0xFFFFFFFF for v in f.waveform("n")[1].tolist()] == ref["n"]
    for name, want in (("b", ref["b"]), ("m1.region", [m["region"] for m in ref["m1"]])):
        assert [(v & 0xFFFFFFFF) >> 24 for v in f.waveform(name)[1].tolist()] == want, name


def test_values_written_in_windows(tmp_path):
    # 1200 points in 4096-byte windows (511 doubles after the window's header): three
    # windows, the last one part full; psf-parser, an independent reader, reads the same.
    import psf_parser

    n, window = 1200, 4096
    t = np.linspace(0, 1e-6, n)
    cols = [np.sin(t * 1e7), np.cos(t * 3e6), t * 2.5]
    traces = [w.typeref(20, "a", 2), w.group(21, "g", [w.typeref(22, "b", 2), w.typeref(23, "c", 2)])]
    data = w.windowed_psf([("PSF sweep points", n)], value_types(), [w.typeref(10, "time", 1)], traces, window, t,
                          cols)
    f = open_bytes(tmp_path, data)
    ref = psf_parser.PsfFile(f.path)
    assert np.array_equal(f.sweep_axis(), t) and np.array_equal(np.asarray(ref.sweeps[0].data), t)
    for k, (name, col) in enumerate(zip(["a", "b", "c"], cols)):
        got = f.waveform(name)[1]
        assert got.dtype == np.float64 and np.array_equal(got.view(np.uint64), col.view(np.uint64)), name
        assert ref.traces[k].name == name and np.array_equal(np.asarray(ref.traces[k].data), col), name


def test_family_index_lists_its_members(tmp_path):
    members = ["swp-000_tran.tran", "swp-001_tran.tran", "swp-002_tran.tran"]
    for m in members:
        write(tmp_path, swept_file(), m)
    types = [w.typedef(1, "sweep", V), w.typedef(2, "T", STR)]
    body = b"".join(w.point(10, temp, [(16, 20, w.encode(STR, m))]) for temp, m in zip([-40.0, 27.0, 125.0], members))
    index = w.build_psf([("PSF sweep points", 3)], types, [w.typeref(10, "temp", 1)], [w.typeref(20, "file", 2)],
                        extra=[(VALUE, body + w.be32(w.SECTION_END), False)], signature=0x400)
    for suffix in (".sweep", ".montecarlo"):
        f = open_bytes(tmp_path, index, "swp" + suffix)
        assert f.members() == members
        assert list(f.sweep_axis()) == [-40.0, 27.0, 125.0]
        for m in f.members():  # each member is a result file of its own
            assert PsfFile(str(tmp_path / m)).waveform("v")[1].tolist() == SWEPT[0][3]
    assert open_bytes(tmp_path, index, "swp.tran").members() == []  # only index files name members


def test_binary_and_psfascii_of_one_run_agree(tmp_path):
    # SWEPT_ASCII's run written in binary: the same values through both readers.
    types = [w.typedef(1, "sweep", V), w.typedef(2, "V", V, properties=[("units", "V")]),
             w.typedef(3, "I", V), w.typedef(4, "C", CPX)]
    traces = [w.typeref(20, "vout", 2), w.group(21, "grp", [w.typeref(22, "ia", 3), w.typeref(23, "ib", 3)]),
              w.typeref(24, "z", 4)]
    rows = [(0.0, 0.5, 1, -1e-3, 1.5 + 2.5j), (1e-9, 0.75, 2, -2e-3, 3.5 - 4.5j), (2e-9, 1.0, 3, -3e-3, 5.5 + 6.5j)]
    body = b"".join(w.point(10, x, [(16, 20, w.encode(V, v)), (17, 21, w.encode(V, a) + w.encode(V, b)),
                                    (16, 24, w.encode(CPX, z))]) for x, v, a, b, z in rows)
    binary = open_bytes(tmp_path, w.build_psf([("PSF sweep points", 3)], types, [w.typeref(10, "time", 1)], traces,
                                              extra=[(VALUE, body + w.be32(w.SECTION_END), False)]), "run.bin")
    text = open_bytes(tmp_path, w.SWEPT_ASCII.encode(), "run.ascii")
    assert np.array_equal(binary.sweep_axis(), text.sweep_axis())
    assert binary.sweep_name == text.sweep_name == "time"
    for name in ["vout", "ia", "ib", "z"]:
        b, a = binary.waveform(name)[1], text.waveform(name)[1]
        assert b.dtype == a.dtype and np.array_equal(b, a), name


def patched(data: bytes, old: bytes, new: bytes) -> bytes:
    assert data.count(old) == 1
    return data.replace(old, new)


@pytest.mark.parametrize("make, message", [
    # a point whose last value runs past the section's end
    (lambda: swept_file(extra_points=w.be32(16) + w.be32(10) + b"\0\0\0", end=False),
     r"^truncated read at offset \d+ \(need 8 bytes, have 3\)$"),
    # an entry whose type the TYPE section does not define
    (lambda: nonswept_file([w.value_entry(40, "vdd", 99, w.encode(V, 1.8))]),
     "^vdd refers to type id 99, which the TYPE section does not define$"),
    # a type definition with a data type code no value can have
    (lambda: w.build_psf([("h", 1)], [w.typedef(1, "t", 3)]), "^unknown data type id 3$"),
    # values of another trace where "n" belongs
    (lambda: swept_file(ids={"n": 77}), r"^value of id 77 at offset \d+ where n \(id 22\) belongs$"),
    (lambda: nonswept_file([w.value_entry(45, "flag", 5, w.encode(I32, 300))]),
     r"^8-bit integer slot at offset \d+ holds 300$"),
    (lambda: swept_file(extra_points=w.be32(99)),
     r"^unexpected chunk type 99 at offset \d+ \(expected \[16, 20, 15\]\)$"),
    (lambda: w.build_psf([("h", 1)], value_types(), [w.typeref(10, "time", 1)], [w.typeref(20, "v", 2)]),
     "^file has traces but no VALUE section$"),
    (lambda: w.build_psf([("h", 1)], value_types(), [w.typeref(10, "time", 4)], [w.typeref(20, "v", 2)],
                         extra=[(VALUE, b"", False)]), "^sweep time has data type 5; only double sweeps are read$"),
    (lambda: w.build_psf([("PSF window size", 8)], value_types(), [w.typeref(10, "time", 1)],
                         [w.typeref(20, "v", 2)], extra=[(VALUE, b"", False)]),
     "^PSF window size 8 leaves no room for values$"),
    # a window claiming more points than its 64-byte slots hold
    (lambda: w.build_psf([("PSF window size", 64)], value_types(), [w.typeref(10, "time", 1)],
                         [w.typeref(20, "v", 2)], extra=[(VALUE, w.be32(16) + w.be32(8) + b"\0" * 192, False)]),
     r"^window at offset \d+ holds 8 points, more than its 64-byte slots take$"),
])
def test_value_errors(tmp_path, make, message):
    with pytest.raises(ValueError, match=message):
        open_bytes(tmp_path, make()).waveform("v")


def test_truncated_window_is_an_error(tmp_path):
    t = np.linspace(0, 1, 10)
    traces = [w.typeref(20, "v", 2)]
    head = [("PSF window size", 4096)]
    body = w.windows(0, 4096, t, [t], end=False)[:4096 + 8 + 40]  # the trace's slot cut after 5 values
    data = w.build_psf(head, value_types(), [w.typeref(10, "time", 1)], traces, extra=[(VALUE, body, False)])
    with pytest.raises(ValueError, match=r"^truncated read at offset \d+ \(need 80 bytes, have 40\)$"):
        open_bytes(tmp_path, data).waveform("v")


def test_toc_with_a_leading_word(tmp_path):
    # 0x400/0x500 writers put one word before the section index; the trailer points at it.
    data = nonswept_file()
    toc_offset = int.from_bytes(data[-4:], "big")
    fixed = data[:toc_offset] + w.be32(15) + data[toc_offset:-4] + w.be32(toc_offset)
    f = open_bytes(tmp_path, fixed)
    assert f.value("vdd") == 1.8
    with pytest.raises(ValueError, match=r"TOC byte count \d+ not a multiple of 8"):
        open_bytes(tmp_path, fixed[:2] + b"\x02" + fixed[3:])  # 0x200 files have no such word
