"""Real binary PSF files (written by commercial simulators) read through valko.PsfFile and
compared with psf-parser, an independent pure-Python reader, value for value: binary
files hold binary64 samples, so every value must be the same bits."""


import numpy as np
import psf_parser
import pytest

from conftest import shared_dir
from valko import PsfFile

SAMPLES = shared_dir() / "psf-samples"
LIBPSF = SAMPLES / "libpsf"

# Every binary file of the folder with what it holds. psf-parser opens all but the two
# 0x300 files with values, which it refuses ("768 is not a valid ValueSectionType").
BINARY = [
    # name,            signature, swept, psf-parser opens it, value dtype of its traces
    ("dcOp.dc", 0x500, False, True, None),
    ("dcOpInfo.info", 0x500, False, True, None),
    ("opBegin", 0x500, False, True, None),
    ("pss0.fd.pss", 0x200, True, True, "complex128"),
    ("timeSweep", 0x400, True, True, "float64"),
    ("frequencySweep", 0x300, True, False, "complex128"),  # an AC sweep
    ("srcSweep", 0x300, True, False, "float64"),  # a DC source sweep
]


def same_bits(got, want) -> bool:
    """Equal as stored: float64 / complex128 compared bit for bit (so -0.0 != 0.0 and a NaN
    equals the same NaN), integers and strings by value."""
    if isinstance(want, str):
        return isinstance(got, str) and got == want
    if isinstance(want, (bool, int)) and not isinstance(want, float):
        return isinstance(got, (int, np.integer)) and int(got) == want
    if isinstance(want, complex):
        w = np.array([want], dtype=np.complex128).view(np.uint64)
        return bool(np.array_equal(np.array([got], dtype=np.complex128).view(np.uint64), w))
    return np.float64(got).tobytes() == np.float64(want).tobytes()


# Struct members of 8-bit integer type. The format keeps such a value in a big-endian
# 4-byte slot (the bipolar transistor of dcOpInfo.info, a "vpnp1" model with vbe = -0.70 V
# and ic = -16 uA, holds the words 1, 1, 0 for region, type and struct: forward active,
# PNP); psf-parser gives the slot's first byte instead, so for these the test checks that
# both read the same slot: psf-parser's number is the top byte of valko's word. (The
# samples' only integers are such members; a "region" of a BSIM4 operating point is a
# double.)


def expected_signals(name, data):
    """(name, value, is an integer) for what psf-parser's declaration stands for, structs
    flattened to "<name>.<member>" the way valko names them."""
    if isinstance(data, dict):
        out = []
        for k, v in data.items():
            out += expected_signals(f"{name}.{k}", v)
        return out
    return [(name, data, isinstance(data, int))]


def test_the_folder_holds_what_the_table_lists():
    binary = sorted(p.name for p in LIBPSF.iterdir() if not p.read_bytes()[:64].lstrip().startswith(b"HEADER"))
    assert binary == sorted(row[0] for row in BINARY)


@pytest.mark.parametrize("name, signature, swept, oracle, dtype", BINARY, ids=[row[0] for row in BINARY])
def test_sample_matches_psf_parser(name, signature, swept, oracle, dtype):
    path = LIBPSF / name
    f = PsfFile(path)
    assert (f.is_ascii, f.signature) == (False, signature)
    header = f.header_properties()
    if swept:
        sweep = f.sweep_axis()
        assert sweep.dtype == np.float64 and f.sweep_name == f.sweep_variables()[0]
        # Every sweep in these files has its points and range in the header.
        assert len(sweep) == header["PSF sweep points"]
        assert (sweep[0], sweep[-1]) == (header["PSF sweep min"], header["PSF sweep max"])
    else:
        with pytest.raises(ValueError, match="no sweep"):
            f.sweep_axis()
    if not oracle:
        # No second reader: every trace has one value per sweep point, in the type its
        # TYPE entry gives, and its units from that type.
        assert f.signal_names() and len(set(f.signal_names())) == len(f.signal_names())
        for n in f.signal_names():
            t, v = f.waveform(n)
            assert len(v) == len(t) and v.dtype == dtype, n
            assert f.units(n) in ("V", "A"), n
        return

    ref = psf_parser.PsfFile(path)
    assert f.sweep_variables() == [s.name for s in ref.sweeps]
    declared = ref.traces if swept else ref.values
    # Struct values are listed by their members, the names waveform() and value() answer to.
    assert f.signal_names() == [sig for d in declared for sig, _, _ in expected_signals(d.name, d.data)]
    assert {k: v for k, v in header.items()} == {k: v for k, v in ref.header.items()}
    if swept:
        want_sweep = np.asarray(ref.sweeps[0].data, dtype=np.float64)
        assert np.array_equal(f.sweep_axis().view(np.uint64), want_sweep.view(np.uint64))
    checked = 0
    for d in declared:
        for sig, want, int8 in expected_signals(d.name, d.data):
            t, got = f.waveform(sig)
            if swept:
                want_arr = np.asarray(want)
                assert got.dtype == dtype, sig
                assert got.dtype == want_arr.dtype and got.shape == want_arr.shape, sig
                assert np.array_equal(got.view(np.uint64), want_arr.view(np.uint64)), sig
            else:
                assert len(t) == 0 and len(got) == 1, sig
                if int8:
                    assert got.dtype == np.int64 and (int(got[0]) & 0xFFFFFFFF) >> 24 == want, sig
                    continue
                assert same_bits(got[0], want), (sig, got[0], want)
                assert same_bits(f.value(sig), want), sig
            checked += 1
    assert checked >= len(declared)
    if name == "dcOpInfo.info":
        # The file's only integers, read by hand from its bytes: the vpnp1 bipolar transistor
        # is forward active (region 1), PNP (type 1), struct 0.
        bjt = "IREG21U_0.MP5.b1"
        assert [f.value(f"{bjt}.{m}") for m in ("region", "type", "struct")] == [1, 1, 0]
        assert sum(f.waveform(n)[1].dtype == np.int64 for n in f.signal_names()) == 3


def test_simple_layout_values_as_written():
    # srcSweep, read by hand from its bytes: the first point is sweep 1.0 with the group's
    # three values -6.0, 1.0 and -0.006 (the bits 0xbf789374bc6a7efa).
    f = PsfFile(LIBPSF / "srcSweep")
    t = f.sweep_axis()
    first = [f.waveform(n)[1][0] for n in f.signal_names()]
    assert t[0] == 1.0 and len(first) == 3
    assert first[:2] == [-6.0, 1.0]
    assert np.float64(first[2]).tobytes() == bytes.fromhex("bf789374bc6a7efa")[::-1]


def test_units_come_from_the_trace_types():
    f = PsfFile(LIBPSF / "timeSweep")
    assert (f.sweep_name, f.sweep_units) == ("time", "s")
    units = {f.units(n) for n in f.signal_names()}
    assert units <= {"V", "A"} and "V" in units
    op = PsfFile(LIBPSF / "dcOp.dc")
    assert (op.units("vin"), op.value("vin")) == ("V", 5.0)


def test_struct_members_of_an_info_file_by_name():
    f = PsfFile(LIBPSF / "dcOpInfo.info")
    q = "IREG21U_0.MP5.b1"  # the file's one bipolar transistor (model IREG21U_0.MP5.vpnp1)
    assert f.value(f"{q}.vbe") < 0 and f.value(f"{q}.ic") < 0  # a PNP conducting forward
    assert [f.value(f"{q}.{m}") for m in ("region", "type", "struct")] == [1, 1, 0]
    assert all(isinstance(f.value(f"{q}.{m}"), int) for m in ("region", "type", "struct"))
    t, v = f.waveform(f"{q}.region")
    assert v.dtype == np.int64 and list(v) == [1] and len(t) == 0
    with pytest.raises(ValueError, match=f'signal "{q}" not found; close matches: "{q}.'):
        f.waveform(q)  # a struct is read through its members



def test_the_two_info_files_are_not_one_run():
    """libpsf's dcOpInfo.info and psf_utils' dcOpInfo.info.psfascii share a name but not a
    run (different simulator versions and dates, 3800 against 3 values), so their values
    are not compared; test_psf_binary compares a binary and a PSFASCII file of one run."""
    ascii_path = SAMPLES / "psf_utils" / "dcOpInfo.info.psfascii"
    if not ascii_path.is_file():
        pytest.skip("the PSFASCII info file is not in the samples")
    b = PsfFile(LIBPSF / "dcOpInfo.info").header_properties()
    a = psf_parser.PsfFile(ascii_path).header  # an independent reader of the text file
    assert (b["version"], b["date"]) != (a["version"], a["date"])
