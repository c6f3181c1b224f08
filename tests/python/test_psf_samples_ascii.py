"""Every PSFASCII file that a simulator wrote (the shared sample folder) opens through
valko.PsfFile with its values, checked against a reader from PyPI: psf_utils, or
psf-parser for the file psf_utils cannot read. Numbers must agree to the digits the file
prints."""


import numpy as np
import pytest

from conftest import shared_dir
from valko import PsfFile

SAMPLES = shared_dir() / "psf-samples"

# (file, significant digits the file prints, oracle, sweep name or None, number of signals)
CASES = [
    ("psf_utils/TFM201610ALM.sp", 6, "psf_utils", "freq", 4),  # S-parameters, complex
    ("psf_utils/asereq.dcop", 16, "psf_utils", None, 716),  # operating point: struct values
    ("psf_utils/bus_chevrons.tran", 6, "psf_utils", "time", 1),  # escaped name
    ("psf_utils/dan-zilla.psfascii", 6, "psf_utils", "time", 311),  # GROUP of 311
    ("psf_utils/dcOpInfo.info.psfascii", 6, "psf_utils", None, 107),  # info file, nan and inf
    ("psf_utils/dcswp.dc", 16, "psf_utils", "dc", 3),
    ("psf_utils/empty.pnoise", 16, "psf_utils", "jittereventtime", 0),  # a sweep without traces
    ("psf_utils/escaped-strings.dc", 16, "psf_utils", None, 13),
    ("psf_utils/fracpole.ac", 6, "psf_utils", "freq", 9),  # GROUP of complex traces
    ("psf_utils/fracpole.dc", 6, "psf_utils", None, 9),
    ("psf_utils/fracpole.spac", 6, "psf_utils", "freq", 9),  # COMPLEX SINGLE
    ("psf_utils/fracpole.spdc", 6, "psf_utils", None, 9),  # FLOAT SINGLE
    ("psf_utils/header.psf", 6, "psf_utils", None, 0),  # a header and nothing else
    ("psf_utils/joop-banaan.dc", 16, "psf_utils", None, 13),
    ("psf_utils/joop-banaan.tran", 16, "psf_utils", "time", 12),
    ("psf_utils/phaseMargin.stb", 6, "psf_utils", None, 5),  # STRING type, NaN
    ("psf_utils/presized_OTA_tb_v2.pz", 6, "psf_utils", None, 30),  # structs with complex members
    ("psf_utils/presized_OTA_tb_v2.stb", 6, "psf_utils", None, 5),
    ("psf_utils/rushikesh-dhanaji-phadtare.tran", 6, "psf_utils", "time", 5),
    ("psf_utils/pnoise.raw/aclin.ac", 6, "psf_utils", "freq", 8),
    ("psf_utils/pnoise.raw/aclog.ac", 6, "psf_utils", "freq", 8),
    ("psf_utils/pnoise.raw/noiref.noise", 16, "psf_utils", "freq", 11),  # swept struct values
    ("psf_utils/pnoise.raw/noiva.noise", 16, "psf_utils", "freq", 11),
    ("psf_utils/pnoise.raw/pnoiref.pnoise", 16, "psf_utils", "freq", 11),
    ("psf_utils/pnoise.raw/pnoiva.pnoise", 16, "psf_utils", "freq", 11),
    ("psf_utils/pnoise.raw/pss.td.pss", 16, "psf_utils", "time", 8),
    ("psf_utils/pnoise.raw/logFile", 6, "psf_parser", None, 42),  # ARRAY ( * ) STRING members
    ("libpsf/designParamVals.info", 16, "psf_utils", None, 4),
]


def is_psfascii(path):
    with open(path, "rb") as f:
        return f.read(64).lstrip().startswith(b"HEADER")


def test_every_psfascii_sample_is_in_the_table():
    found = {p.relative_to(SAMPLES).as_posix() for p in SAMPLES.rglob("*") if p.is_file() and is_psfascii(p)}
    assert found == {c[0] for c in CASES}


def rtol(digits):
    """Half a unit in the last printed digit, relative."""
    return 0.5 * 10.0 ** (1 - digits)


def same_number(ours, expected, digits):
    if isinstance(expected, complex) or isinstance(ours, complex):
        return same_number(complex(ours).real, complex(expected).real, digits) and same_number(
            complex(ours).imag, complex(expected).imag, digits)
    if np.isnan(expected):
        return bool(np.isnan(ours))
    return ours == expected or abs(ours - expected) <= rtol(digits) * abs(expected)


def psf_utils_signals(path, swept):
    """(name, value, units) per signal as psf_utils reads it, named as valko names them."""
    from psf_utils import PSF

    out = []
    for s in PSF(str(path), sep=".", use_cache=False, update_cache=False).all_signals():
        name = s.name
        # psf_utils joins the members of swept struct traces with ":" whatever `sep` says.
        if swept and s.access is not None and s.access == s.type.name and name.endswith(":" + s.access):
            name = name[: -len(s.access) - 1] + "." + s.access
        out.append((name, s.ordinate, s.units or ""))
    return out


def psf_parser_signals(path):
    """(name, value, None) per struct member of an unswept file as psf-parser reads it."""
    from psf_parser import PsfFile as Oracle

    out = []
    for decl in Oracle(str(path)).signals:
        assert isinstance(decl.data, dict), "only struct values are expected here"
        out.extend(("%s.%s" % (decl.name, k), v, None) for k, v in decl.data.items())
    return out


def check_values(f, name, expected, digits, swept):
    t, ours = f.waveform(name)
    if isinstance(expected, str):  # a text value
        assert ours == [expected] and f.value(name) == expected
        return
    if isinstance(expected, list):  # an array of texts
        assert ours == expected
        return
    if isinstance(expected, (int, np.integer)) and not isinstance(expected, bool):
        assert ours.dtype == np.int64 and ours.tolist() == [int(expected)]
        assert f.value(name) == int(expected)
        return
    expected = np.atleast_1d(np.asarray(expected, dtype=complex if np.iscomplexobj(expected) else float))
    assert ours.dtype == (np.complex128 if np.iscomplexobj(expected) else np.float64), name
    assert ours.shape == expected.shape, name
    if swept:
        assert t.shape == ours.shape
    else:
        assert t.size == 0
        assert same_number(f.value(name), expected[0], digits), name
    bad = [k for k in range(ours.size) if not same_number(ours[k], expected[k], digits)]
    assert not bad, "%s: %d of %d values differ, first at %d: %r != %r" % (
        name, len(bad), ours.size, bad[0], ours[bad[0]], expected[bad[0]])


@pytest.mark.parametrize("rel, digits, oracle, sweep, count", CASES, ids=[c[0] for c in CASES])
def test_sample_matches_oracle(rel, digits, oracle, sweep, count):
    path = SAMPLES / rel
    f = PsfFile(str(path))
    assert f.is_ascii
    swept = sweep is not None
    expected = psf_utils_signals(path, swept) if oracle == "psf_utils" else psf_parser_signals(path)

    assert f.signal_names() == [name for name, _, _ in expected]
    assert len(f.signal_names()) == count
    assert f.sweep_name == sweep
    for name, value, units in expected:
        check_values(f, name, value, digits, swept)
        if units is not None:
            assert f.units(name) == units, name

    if swept:
        from psf_utils import PSF

        axis = PSF(str(path), use_cache=False, update_cache=False).get_sweep()
        assert axis.name == sweep and f.sweep_units == axis.units
        ours = f.sweep_axis()
        assert ours.shape == axis.abscissa.shape
        assert all(same_number(a, b, digits) for a, b in zip(ours, axis.abscissa))
    else:
        with pytest.raises(ValueError):
            f.sweep_axis()


def test_header_matches_psf_utils():
    from psf_utils import PSF

    rel = "psf_utils/joop-banaan.tran"
    f = PsfFile(str(SAMPLES / rel))
    meta = next(PSF(str(SAMPLES / rel), use_cache=False, update_cache=False).all_signals()).meta
    assert f.header_properties() == meta
    assert f.header_properties()["analysis type"] == "tran"


def test_struct_members_and_complex_members_by_name():
    """An operating-point struct holds a complex member next to a real one; both come out
    under <instance>.<member> with their own kinds and units."""
    f = PsfFile(str(SAMPLES / "psf_utils/presized_OTA_tb_v2.pz"))
    pole = f.value("Pole_1.pole")
    assert isinstance(pole, complex) and pole == complex(0.0322188, 4.86899)
    assert f.units("Pole_1.pole") == "Hz"
    assert f.value("Pole_1.qfactor") == -75.5630
    with pytest.raises(KeyError) as e:
        f.waveform("Pole_1")
    assert '"Pole_1.pole"' in str(e.value)  # the members are offered as close matches
