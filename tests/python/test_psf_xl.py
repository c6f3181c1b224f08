"""PSFXL companion files through valko.NgpsfFile: tags, record classification, every codec,
back references and aliases, and Blosc1 frames made by the reference implementation."""

import itertools
import struct

import numpy as np
import pytest

import psf_writers as w
import viewer_support as vs
from conftest import shared_dir
from valko import NgpsfFile, PsfFile

T100 = np.linspace(0.0, 99e-9, 100)


def open_records(tmp_path, records, name="x.psfxl", terminator=b"\0"):
    p = tmp_path / name
    p.write_bytes(w.ngpsf([(tag, payload + terminator) for tag, payload in records]))
    return NgpsfFile(str(p))


def wave(seed, n=100):
    return np.cumsum(np.random.default_rng(seed).normal(size=n))


def codec_records(t, v):
    """One record per self-contained codec, all carrying (t, v)."""
    ft, fv = w.blosc_frame(t), w.blosc_frame(v, shuffle=False)
    n = len(t)
    return [
        ("3:1:x:%x:0:22" % n, b"\0" * 4 + ft + fv),
        ("3:2:x:%x:%x:20" % (n, len(ft) + 8 * n), ft + w.raw_f64(v)),
        ("3:3:x:%x:0:2" % n, w.raw_f64(t) + fv),
        ("3:4:x:%x:%x:02" % (n, 8 * n + len(fv) - 16), w.raw_f64(t) + fv),
        ("3:5:x:%x:0:a2" % n, fv),
        ("3:6:x:%x:0:82" % n, b"\0" * 8 + fv),
        ("3:7:x:%x:0:80" % n, w.raw_f64(v)),
        ("3:8:x:%x:0:90" % n, w.raw_f64(v)),
        ("3:9:x:%x:%x:a0" % (n + 5, 8 * n), w.raw_f64(v)),  # length hint shorter than the count
        ("3:a:x:%x:0:88" % n, b"\0\0\0\0"),
        ("3:b:x:%x:0:98" % n, b"\0\0\0\0"),
        ("3:c:x:%x:0:99" % n, b"\0\0\0\0"),
        ("3:d:x:0:0:10", b"\x01\x02\x03\x04"),
        ("3:e:x:0:0:7", b"\x01\x02\x03\x04"),
        ("1:meta:info", b"\x05"),
    ]


def test_every_codec_decodes_to_the_written_waveform(tmp_path):
    v = wave(1)
    f = open_records(tmp_path, codec_records(T100, v))
    recs = f.parse_data_records()
    assert [r["codec"] for r in recs] == [
        "standalone_pair", "standalone_blosc_time", "standalone_raw_time", "standalone_raw_time",
        "back_referenced", "back_referenced_implicit", "back_referenced_raw", "back_referenced_raw",
        "back_referenced_raw", "aliased", "aliased", "aliased", "inline", "unknown:0x07"]
    assert [r["self_contained"] for r in recs] == [True] * 12 + [False] * 2
    for rid in range(1, 13):
        t, vals = f.decode_waveform(rid)
        assert t.dtype == np.float64 and vals.dtype == np.float64
        assert np.array_equal(t, T100), rid
        assert np.array_equal(vals, v), rid
    assert [rid for rid, _ in f.decode_all()] == [1, 2, 3, 4, 5, 6, 7, 8, 9]
    assert f.data_record_count() == 15 and f.num_tags() == 15
    assert f.tags()[0] == (12, "3:1:x:64:0:22")


def test_record_dict_fields(tmp_path):
    v = wave(2)
    recs = codec_records(T100, v)
    f = open_records(tmp_path, recs)
    pos = w.offsets([(tag, p + b"\0") for tag, p in recs])
    d = f.parse_data_records()[0]
    ft, fv = w.blosc_frame(T100), w.blosc_frame(v, shuffle=False)
    assert list(d) == ["record_id", "codec", "payload_start", "payload_end", "self_contained", "nbytes",
                       "blocksize", "cbytes", "sample_count", "stream_start", "stream_end"]
    start = pos[0][1]
    assert d["payload_start"] == start
    assert d["payload_end"] == start + 4 + len(ft) + len(fv)  # moved to the end of both frames
    assert (d["nbytes"], d["cbytes"], d["sample_count"]) == (800, len(ft), 100)
    assert (d["stream_start"], d["stream_end"]) == (start + 4, start + 4 + len(ft))
    raw = f.parse_data_records()[6]
    assert "nbytes" not in raw and raw["payload_end"] == pos[7][0]


def test_back_reference_uses_nearest_earlier_standalone_with_same_count(tmp_path):
    t_old, t_near, t50 = T100, T100 * 2, np.linspace(0, 1, 50)
    v = wave(3)
    recs = [
        ("3:1:x:64:0:22", w.blosc_frame(t_old) + w.blosc_frame(wave(4))),
        ("3:2:x:64:0:22", w.blosc_frame(t_near) + w.blosc_frame(wave(5))),
        ("3:3:x:32:0:22", w.blosc_frame(t50) + w.blosc_frame(wave(6, 50))),  # other count: passed over
        ("3:4:x:64:0:a2", w.blosc_frame(v)),
        ("3:5:x:64:0:22", w.blosc_frame(T100 * 3) + w.blosc_frame(wave(7))),  # later: not used
    ]
    f = open_records(tmp_path, recs)
    t, vals = f.decode_waveform(4)
    assert np.array_equal(t, t_near) and np.array_equal(vals, v)


def test_back_reference_without_match_synthesises_linear_axis(tmp_path):
    t0 = np.linspace(1e-9, 5e-9, 7)
    recs = [
        ("3:1:x:7:0:22", w.blosc_frame(t0) + w.blosc_frame(wave(8, 7))),
        ("3:2:x:64:0:a2", w.blosc_frame(wave(9))),
        ("3:3:x:1:0:80", w.raw_f64([42.0])),
        ("3:4:x:0:0:80", b""),
    ]
    f = open_records(tmp_path, recs)
    t, _ = f.decode_waveform(2)
    assert t.size == 100 and t[0] == 1e-9 and t[-1] == pytest.approx(5e-9, rel=1e-15)
    assert np.allclose(np.diff(t), 4e-9 / 99)
    t, vals = f.decode_waveform(3)
    assert t.tolist() == [5e-9] and vals.tolist() == [42.0]
    t, vals = f.decode_waveform(4)
    assert t.size == 0 and vals.size == 0


def test_back_reference_without_any_standalone_fails(tmp_path):
    f = open_records(tmp_path, [("3:a2:x:64:0:a2", w.blosc_frame(wave(9)))])
    with pytest.raises(ValueError, match="^record 0xa2: no prior standalone with time sample_count=100 and no "
                                         "global range to synthesize from$"):
        f.decode_waveform(0xA2)


def test_alias_without_prior_record_and_duplicate_ids(tmp_path):
    recs = [
        ("3:1:x:64:0:22", w.blosc_frame(T100) + w.blosc_frame(wave(10))),
        ("3:1:x:64:0:22", w.blosc_frame(T100) + w.blosc_frame(wave(11))),  # same id: never used
        ("3:2:x:63:0:88", b"\0\0\0\0"),
        ("3:3:x:64:0:88", b"\0\0\0\0"),
    ]
    f = open_records(tmp_path, recs)
    assert np.array_equal(f.decode_waveform(1)[1], wave(10))
    assert np.array_equal(f.decode_waveform(3)[1], wave(10))  # resolves to the first record 0x1
    assert np.array_equal(f.decode_record(1), wave(10))
    with pytest.raises(ValueError, match=r"^record 0x2: no prior record to alias \(sample_count=99\)$"):
        f.decode_waveform(2)


def test_tag_walker_rules(tmp_path):
    pl = b"\x01\x02\x03\x04"
    data = (b"\0!ngpsf-x\n" + b"ab:cd:\n" + b"\x01" + b"ab:cd:\x01" + b"a:b:c\n" + b"\xff3:1F:x:10:0:22\n" + pl
            + b"03:5:xy\0" + pl + b"3a:5:xy\n" + pl + b"3:6:x:1:0:2G\n" + pl + b"3:1a::\n" + pl + b"9:9:9:9")
    p = tmp_path / "t.psfxl"
    p.write_bytes(data)
    f = NgpsfFile(str(p))
    texts = [t for _, t in f.tags()]
    assert texts == ["ab:cd:", "3:1F:x:10:0:22", "03:5:xy", "3a:5:xy", "3:6:x:1:0:2G", "3:1a::", "9:9:9:9"]
    assert f.data_record_count() == 5
    recs = {r["record_id"]: r["codec"] for r in f.parse_data_records()}
    assert recs == {0x1F: "standalone_pair", 5: "inline", 6: "inline", 0x1A: "inline"}


@pytest.mark.parametrize("data, ok", [
    (b"\0!ngpsf-X", True),
    (b"!ngpsf-XY", True),
    (b"\0!ngpsf-", False),
])
def test_small_files(tmp_path, data, ok):
    p = tmp_path / "s.psfxl"
    p.write_bytes(data)
    if ok:
        assert NgpsfFile(str(p)).num_tags() == 0
    else:
        with pytest.raises(ValueError, match="^file too small to be a PSF: 8 bytes$"):
            NgpsfFile(str(p))


@pytest.mark.parametrize("data, offset", [(b"ngpsf-xl1\nabc", 0), (b"\0ngpsf-xl1\nabc", 1)])
def test_magic_missing(tmp_path, data, offset):
    p = tmp_path / "m.psfxl"
    p.write_bytes(data)
    with pytest.raises(ValueError, match="^not an ngpsf file: magic missing at offset %d$" % offset):
        NgpsfFile(str(p))


def test_frame_search_windows_and_raw_tail(tmp_path):
    fr = w.blosc_frame(T100)
    recs = [
        ("3:1:x:64:0:22", b"\0" * 20 + fr + fr),  # first frame beyond the first 16 bytes
        ("3:2:x:2:0:80", w.raw_f64([1.5, -2.5])),  # 17-byte payload with the terminator
        ("3:3:x:64:%x:20" % len(fr), fr),  # raw values past the payload end
        ("3:4:x:64:0:2", b"\0" * 8 + fr),  # raw time underflows the frame position
        ("3:5:x:64:0:a2", b"\0" * 300 + fr),  # frame beyond the 256-byte window: still found in payload
    ]
    f = open_records(tmp_path, recs)
    d = {r["record_id"]: r for r in f.parse_data_records()}
    assert d[2]["payload_end"] - d[2]["payload_start"] == 17
    assert "nbytes" not in d[1]
    with pytest.raises(ValueError, match=r"^0x22: missing secondary \(values\) Blosc frame$"):
        f.decode_record(1)
    with pytest.raises(ValueError, match=r"^0x22: missing secondary \(values\) Blosc frame$"):
        f.decode_waveform(1)  # values are decoded before time
    assert f.decode_record(2).tolist() == [1.5, -2.5]
    with pytest.raises(ValueError, match=r"^0x20: raw values %d\.\.%d past payload end %d$"
                       % (len(fr), len(fr) + 800, len(fr) + 1)):
        f.decode_record(3)
    with pytest.raises(ValueError, match="^0x02: raw time stream underflows Blosc marker$"):
        f.decode_waveform(4)
    assert d[5]["stream_start"] == d[5]["payload_start"] + 300
    assert np.array_equal(f.decode_record(5), T100)


def test_python_surface_errors(tmp_path):
    f = open_records(tmp_path, [("3:5:x:0:0:10", b"abc"), ("3:6:x:0:0:7", b"abc"), ("3:7:x:4:0:80", b"")])
    assert f.slice(5, 5) == []
    assert f.slice(0, 3) == [0, ord("!"), ord("n")]
    assert f.slice(0, f.size)[-1] == 0
    for a, b in [(6, 5), (0, f.size + 1)]:
        with pytest.raises(ValueError, match="^slice bounds out of range$"):
            f.slice(a, b)
    with pytest.raises(KeyError) as e:
        f.decode_record(0xABC)
    assert e.value.args[0] == "record 0xabc not found"
    with pytest.raises(ValueError, match="^record 0xabc not found$"):
        f.decode_waveform(0xABC)
    with pytest.raises(ValueError, match="^inline record has no Blosc stream to decode$"):
        f.decode_record(5)
    with pytest.raises(ValueError, match="^unknown codec 0x07; cannot decode$"):
        f.decode_record(6)
    with pytest.raises(ValueError, match=r"^raw-tail f64: payload 1 < needed 32 \+ 1 trailing$"):
        f.decode_record(7)
    assert f.decode_all() == []
    assert f.parse_data_records()[1]["codec"] == "unknown:0x07"
    assert f.parse_data_records()[1]["self_contained"] is False
    with pytest.raises(FileNotFoundError):
        NgpsfFile(str(tmp_path / "missing.psfxl"))


# ------------------------------------------------------------------ Blosc1 frames


def frame_kinds(frame):
    """Which layouts a Blosc1 frame uses: memcpy, split, unsplit, leftover, raw stream."""
    flags = frame[2]
    nbytes, bs = struct.unpack_from("<II", frame, 4)
    kinds = set()
    if flags & 2:
        return {"memcpy"}
    nblocks = -(-nbytes // bs)
    for i in range(nblocks):
        size = min(bs, nbytes - i * bs)
        leftover = size < bs
        if leftover:
            kinds.add("leftover")
        nstreams = 8 if (not flags & 0x10 and bs >= 1024 and not leftover) else 1
        kinds.add("split" if nstreams == 8 else "unsplit")
        pos = struct.unpack_from("<I", frame, 16 + 4 * i)[0]
        for _ in range(nstreams):
            wlen = struct.unpack_from("<I", frame, pos)[0]
            if wlen == size // nstreams:
                kinds.add("raw")
            pos += 4 + wlen
    return kinds


DATA = {
    "random": lambda n: np.random.default_rng(n).normal(size=n),
    "smooth": lambda n: np.cumsum(np.random.default_rng(n).normal(size=n)) * 1e-3,
    "steps": lambda n: np.round(np.sin(np.linspace(0, 30, n)), 2),
}


def test_blosc_frames_decode_bit_for_bit(tmp_path):
    cases = list(itertools.product(DATA, (False, True), (None, True, False), (None, 1000, 1024, 16384),
                                   (1000, 9001)))
    records, expected, seen = [], {}, set()
    for rid, (kind, shuffle, split, bs, n) in enumerate(cases, start=1):
        x = DATA[kind](n)
        if rid % 7 == 0:
            x = x.copy()
            x[::5] = np.resize([np.nan, np.inf, -0.0, 5e-324, -np.inf], x[::5].size)
        fr = w.blosc_frame(x, shuffle=shuffle, split=split, blocksize=bs, clevel=0 if rid % 11 == 0 else 9)
        seen |= frame_kinds(fr)
        records.append(("3:%x:x:%x:0:a2" % (rid, n), fr))
        expected[rid] = x
    assert seen >= {"memcpy", "split", "unsplit", "leftover", "raw"}, seen
    f = open_records(tmp_path, records)
    for rid, x in expected.items():
        got = f.decode_record(rid)
        assert got.view(np.uint64).tobytes() == x.view(np.uint64).tobytes(), cases[rid - 1]


def test_blosc_empty_frame(tmp_path):
    fr = w.blosc_frame(np.zeros(0))
    f = open_records(tmp_path, [("3:1:x:0:0:a2", fr)])
    assert f.decode_record(1).size == 0


def test_hostile_counts_fail_without_allocating(tmp_path):
    # A raw-tail count near 2**64 and a frame claiming 4 GiB from a few bytes.
    bomb = bytearray(w.blosc_frame(np.zeros(64)))
    bomb[4:8] = bomb[8:12] = (0xFFFFFFF8).to_bytes(4, "little")
    f = open_records(tmp_path, [("3:1:x:ffffffffffffffff:0:80", w.raw_f64([1.0])),
                                ("3:2:x:40:0:a2", bytes(bomb))])
    with pytest.raises(ValueError, match=r"^raw-tail f64: payload 9 < needed 147573952589676412920 \+ 1 trailing$"):
        f.decode_record(1)
    with pytest.raises(ValueError, match=r"^Blosc1: nbytes=4294967288 is more than a \d+-byte frame can hold$"):
        f.decode_record(2)


# ---------------------------------------------------------------------------- runs by name

SAMPLES = shared_dir() / "psf-samples"
RUN = SAMPLES / "psf-parser" / "tran1.tran.tran"


@pytest.mark.parametrize("opened", [RUN, RUN.with_name(RUN.name + ".psfxl")])
def test_real_run_reads_by_name_through_metadata_or_companion(opened):
    f = PsfFile(str(opened))
    assert f.path == str(opened) and f.signature == 0x400 and f.is_psfxl
    assert f.psfxl_companion == str(RUN) + ".psfxl"
    assert f.signal_names() == ["in", "out"] and f.trace_structure() == (0, 1, 2)
    assert (f.sweep_name, f.sweep_units, f.units("in"), f.units("out")) == ("time", "s", "V", "V")
    h = f.header_properties()
    assert (h["analysis name"], h["simulator"], h["PSF sweep points"]) == ("tran1", "spectre", 0)
    # The samples against the blosc package's own decoding of the companion's frames:
    # record 0 holds the time frame and the values of "in", record 1 the values of "out".
    data = (RUN.parent / (RUN.name + ".psfxl")).read_bytes()
    recs = NgpsfFile(str(RUN) + ".psfxl").parse_data_records()
    assert [(r["record_id"], r["codec"]) for r in recs] == [(0, "standalone_pair"), (1, "back_referenced")]
    time = w.blosc_values(data, recs[0]["stream_start"])
    vin = w.blosc_values(data, recs[0]["stream_end"])
    vout = w.blosc_values(data, recs[1]["stream_start"])
    assert len(time) == 65 and time[0] == 0.0 and time[-1] == 5e-3
    for name, want in (("in", vin), ("out", vout)):
        t, v = f.waveform(name)
        assert t.dtype == v.dtype == np.float64
        assert np.array_equal(t, time) and np.array_equal(v, want)
    assert np.array_equal(f.sweep_axis(), time)
    with pytest.raises(KeyError, match='signal "ou" not found; close matches: "out"') as e:
        f.waveform("ou")
    assert str(e.value) == 'signal "ou" not found; close matches: "out"'  # a sentence, not a quoted key


def tag_offsets(records):
    """Where each record of the companion stands, as the metadata locates it (tag offset - 1)."""
    return [off - 1 for off, _ in w.offsets([(tag, payload + b"\0") for tag, payload in records])]


def write_run(tmp_path, records, locations, name="run.tran"):
    """A run: the companion of `records` and a metadata file naming signals a, b, c (units
    V, A, V) at the given (tag offset - 1, count) locations."""
    xl = vs.write_ngpsf(tmp_path / (name + ".psfxl"), records)
    types = w.typedef(1, "V", 11, properties=[("units", "V")]) + w.typedef(2, "I", 11, properties=[("units", "A")])
    sweep = w.typeref(9, "time", 3, properties=[("units", "s")])
    refs = [w.typeref(10 + i, n, tid) for i, (n, tid) in enumerate((("a", 1), ("b", 2), ("c", 1)))]
    refs = [w.psfxl_located(r, off, n) for r, (off, n) in zip(refs, locations)]
    traces = w.group(5, "grp", refs[:2]) + refs[2]
    meta = tmp_path / name
    meta.write_bytes(w.sequential_psf([(0, w.props([("PSFversion", "1.1")]), False),
                                     (1, types + w.typedef(3, "sweep", 11), True), (2, sweep, False),
                                     (3, traces, True)]))
    return meta, xl


def test_run_without_trailer_maps_signals_by_companion_offset(tmp_path):
    t = np.linspace(0.0, 1e-6, 50)
    va, vb, vc = wave(2, 50), wave(3, 50), wave(4, 50)
    records = [vs.pair(0, t, va), vs.backref(1, vb), vs.backref(2, vc)]
    tags = tag_offsets(records)
    meta, xl = write_run(tmp_path, records, [(tags[0], 50), (tags[1], 50), (tags[2], 50)])
    for opened in (meta, xl):
        f = PsfFile(str(opened))
        assert f.signal_names() == ["a", "b", "c"] and f.is_psfxl and f.signature == 0x400
        assert (f.sweep_name, f.sweep_units, [f.units(n) for n in "abc"]) == ("time", "s", ["V", "A", "V"])
        for name, want in zip("abc", (va, vb, vc)):
            got_t, got_v = f.waveform(name)
            assert np.array_equal(got_t, t) and np.array_equal(got_v, want)
    # names follow the offsets the metadata gives, not the order of the records
    swapped, _ = write_run(tmp_path, records, [(tags[2], 50), (tags[0], 50), (tags[1], 50)], "s.tran")
    assert np.array_equal(PsfFile(str(swapped)).waveform("a")[1], vc)


@pytest.mark.parametrize("case, error", [
    ("count", "signal b: the metadata declares 49 samples, its record holds 50"),
    ("offset", "signal c: no record at offset 3 in "),
    ("own sweep", "signal c has a sweep of its own (20 points, the first signal's has 50)"),
    ("no metadata", "is a PSFXL companion file and its metadata file "),
    ("bare companion name", "is a PSFXL companion file; its run is opened through the metadata file"),
])
def test_run_refusals(tmp_path, case, error):
    t = np.linspace(0.0, 1e-6, 50)
    records = [vs.pair(0, t, wave(2, 50)), vs.backref(1, wave(3, 50)), vs.pair(2, t[:20], wave(4, 20))]
    tags = tag_offsets(records)
    locs = [(tags[0], 50), (tags[1], 50), (tags[2], 20)]
    if case == "count":
        locs[1] = (tags[1], 49)
    if case == "offset":
        locs[2] = (3, 20)
    meta, xl = write_run(tmp_path, records, locs)
    opened = xl
    if case == "no metadata":
        meta.unlink()
    if case == "bare companion name":
        opened = tmp_path / "renamed"
        xl.rename(opened)
    with pytest.raises(ValueError) as e:
        PsfFile(str(opened)).waveform("a")
    assert error in str(e.value)


def test_run_without_locations_finds_records_by_trace_id(tmp_path):
    """Metadata that does not say where its traces stand (signature 0x300 with trailer):
    each trace is the record with its id, the only member of a group the group's id."""
    xl, comp = vs.named_files(tmp_path)
    f = PsfFile(str(comp))
    assert f.signal_names() == ["vout", "a", "b", "I\\<0\\>.q", "lone"]
    for name, want in [("vout", vs.V100), ("a", vs.V100 + 1), ("b", -vs.V100), ("I\\<0\\>.q", vs.V100 * 0.5),
                       ("lone", vs.V100 * 3)]:
        t, v = f.waveform(name)
        assert np.array_equal(t, vs.T100) and np.array_equal(v, want), name
        assert f.units(name) == "V"


def test_located_records_are_read_where_they_stand_even_with_a_repeated_id(tmp_path):
    # Two records under one id: the metadata's offsets, not the id, say which is whose.
    t = np.linspace(0.0, 1e-6, 50)  # 0x32 samples, as the tags say
    va, vb, vc = wave(2, 50), wave(3, 50), wave(4, 50)
    records = [("3:0:x:32:0:22", b"\0" * 4 + w.blosc_frame(t) + w.blosc_frame(va, shuffle=False)),
               ("3:1:x:32:0:a2", w.blosc_frame(vb, shuffle=False)),
               ("3:1:x:32:0:a2", w.blosc_frame(vc, shuffle=False))]
    meta, _ = write_run(tmp_path, records, [(tag, 50) for tag in tag_offsets(records)])
    f = PsfFile(str(meta))
    for name, want in zip("abc", (va, vb, vc)):
        assert np.array_equal(f.waveform(name)[1], want), name
