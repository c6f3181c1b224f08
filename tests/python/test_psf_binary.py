"""Binary PSF and PSFXL metadata files through valko.PsfFile, written by the test writers."""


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
