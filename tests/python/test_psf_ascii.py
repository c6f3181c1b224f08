"""PSFASCII files through valko.PsfFile: detection, parsing, values and errors."""

import numpy as np
import pytest

import psf_writers as w
from valko import PsfFile


def open_text(tmp_path, text, name="f.ascii"):
    p = tmp_path / name
    p.write_bytes(text.encode() if isinstance(text, str) else text)
    return PsfFile(str(p))


def test_swept_file(tmp_path):
    f = open_text(tmp_path, w.SWEPT_ASCII)
    assert (f.is_ascii, f.is_psfxl, f.signature, f.psfxl_companion) == (True, False, 1095975753, None)
    assert f.signal_names() == ["vout", "ia", "ib", "z", "st.a", "st.b"]  # struct members by name
    assert f.sweep_variables() == ["time"]
    assert f.sweep_points() == 3
    assert f.header_properties() == {"PSFversion": "1.00", "PSF sweep points": 3, "simulator": "spectre",
                                     "tstop": 2e-9}
    assert f.trace_structure() == (3, 1, 2)
    np.testing.assert_array_equal(f.sweep_axis(), [0, 1e-9, 2e-9])
    t, v = f.waveform("vout")
    assert t.dtype == np.float64 and v.dtype == np.float64
    np.testing.assert_array_equal(t, [0, 1e-9, 2e-9])
    np.testing.assert_array_equal(v, [0.5, 0.75, 1.0])
    np.testing.assert_array_equal(f.waveform("ib")[1], [-1e-3, -2e-3, -3e-3])
    z = f.waveform("z")[1]
    assert z.dtype == np.complex128
    np.testing.assert_array_equal(z, [1.5 + 2.5j, 3.5 - 4.5j, 5.5 + 6.5j])
    np.testing.assert_array_equal(f.waveform("st.a")[1], [7, 9, 11])
    st_b = f.waveform("st.b")[1]
    assert st_b.dtype == np.int64 and st_b.tolist() == [8, 10, 12]  # an INT LONG member
    assert f.describe() == "PSFASCII %s (6 signals, 3 sweep points)\n" % f.path
    assert f.size == len(w.SWEPT_ASCII)
    assert repr(f) == 'PsfFile(path="%s", signature=0x41534349, signals=6)' % f.path


def test_unswept_file_keeps_undeclared_signals_and_text(tmp_path):
    f = open_text(tmp_path, w.UNSWEPT_ASCII)
    assert f.signal_names() == ["v1", "flag", "extra", "label"]
    t, v = f.waveform("v1")
    assert t.size == 0 and v.tolist() == [1.25]
    flag = f.waveform("flag")[1]
    assert flag.dtype == np.int64 and flag.tolist() == [3]
    assert f.waveform("extra")[1].tolist() == [4.5]  # not declared in TRACE
    assert f.waveform("label")[1] == ["hello"]  # a text value
    with pytest.raises(KeyError) as e:
        f.waveform("x")
    assert e.value.args[0] == 'signal "x" not found'
    with pytest.raises(ValueError, match="sweep axis values not available"):
        f.sweep_axis()


def test_detection_white_space_and_bom_free_prefix(tmp_path):
    assert open_text(tmp_path, "\n\n  \t" + w.UNSWEPT_ASCII).is_ascii
    assert open_text(tmp_path, " " * 58 + 'HEADER\n"a" 1\nEND\n').is_ascii
    with pytest.raises(ValueError, match="file too small|missing Clarissa"):
        open_text(tmp_path, " " * 59 + 'HEADER\n"a" 1\n')  # HEADER is past the 64-byte prefix


@pytest.mark.parametrize("length", [100, 3 << 20])  # a large file is read through a mapping
def test_invalid_utf8_after_the_prefix(tmp_path, length):
    with pytest.raises(ValueError) as e:
        open_text(tmp_path, b'HEADER\n"a" "' + b"x" * length + b'\xff"\n')
    assert str(e.value) == "PSFASCII is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index %d" % (
        12 + length)


def utf8_probe(payload):
    """A header string of `payload` bytes, whose first byte is at index 12."""
    return b'HEADER\n"a" "' + payload + b'"\nEND\n'


@pytest.mark.parametrize("where", ["first half", "second half", "across the middle"])
def test_utf8_of_a_large_file_checked_in_halves(tmp_path, where):
    """A large text is checked in two halves at once; characters across the split are
    whole, and a fault anywhere is reported as in one pass over the text."""
    euro = "\u20ac".encode()  # three bytes
    n = 3 << 20
    text = utf8_probe(b"x" * 64 + euro * n)  # (a character cut at byte 64 would make it binary)
    mid = len(text) // 2
    f = open_text(tmp_path, text)  # the middle falls inside a character or on one
    assert f.header_properties()["a"] == "x" * 64 + "\u20ac" * n
    start = 12 + 64  # of the first character; a fault replaces one whole character
    k = {"first half": 1000, "second half": n - 1000, "across the middle": (mid - start) // 3}[where]
    at = start + 3 * k
    bad = bytearray(text)
    bad[at : at + 3] = b"\xe2\x82x"  # a cut sequence: the two bytes of its start are one fault
    with pytest.raises(ValueError) as e:
        open_text(tmp_path, bytes(bad))
    assert str(e.value) == "PSFASCII is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index %d" % at


def test_file_ending_after_trace_and_utf8_names(tmp_path):
    f = open_text(tmp_path, 'HEADER\nTYPE "V" FLOAT DOUBLE\nTRACE "vé±" "V" "g" GROUP 2 "a" "V" "b" "V"\nEND\n')
    assert f.signal_names() == ["vé±", "a", "b"]
    assert f.describe().endswith("(3 signals, 0 sweep points)\n")
    t, v = f.waveform("a")  # declared, but the file holds no values
    assert t.size == 0 and v.size == 0


def test_tokens_comments_escapes_and_numbers(tmp_path):
    text = ('HEADER # comment\n"s" "a\\"b\\\\c\\nd\\qe" // another\n"i" 3000000000 "r" 99999999999999999999\n'
            '"neg" -2147483649 "p" +5 "f" .5 "e" 1E3\nEND\n')
    h = open_text(tmp_path, text).header_properties()
    assert h == {"s": 'a"b\\c\ndqe', "i": 3000000000 - 2**32, "r": 1e20, "neg": 2147483647, "p": 5,
                 "f": 0.5, "e": 1000.0}


def test_unterminated_string_is_a_file_cut_short(tmp_path):
    # The string runs to the end of the text, so the file cannot hold its END.
    with pytest.raises(ValueError, match="^PSFASCII file ends before its END: it is truncated or incomplete$"):
        open_text(tmp_path, 'HEADER "k" "open\\')


def test_complex_sweep_keeps_real_part(tmp_path):
    text = ('HEADER TYPE "c" COMPLEX DOUBLE "V" FLOAT DOUBLE SWEEP "freq" "c" TRACE "v" "V" '
            'VALUE "freq" 1 9 "v" 2 "freq" 10 9 "v" 3 END')
    f = open_text(tmp_path, text)
    np.testing.assert_array_equal(f.sweep_axis(), [1, 10])
    np.testing.assert_array_equal(f.waveform("v")[1], [2, 3])


def test_empty_struct_holds_no_signal_and_int_types(tmp_path):
    text = ('HEADER TYPE "e" STRUCT( ) "b" INT BYTE SWEEP "t" "b" TRACE "x" "e" "y" "b" '
            'VALUE "t" 0 "x" "y" 4 "t" 1 "x" ( ) "y" 5 END')
    f = open_text(tmp_path, text)
    assert f.signal_names() == ["y"]  # a struct without members has no values to show
    with pytest.raises(KeyError):
        f.waveform("x")
    np.testing.assert_array_equal(f.waveform("y")[1], [4, 5])


def test_numbers_read_exactly(tmp_path):
    """Every decimal form a value may take reads as the nearest double, the same as
    Python's float(): short and long mantissas, signs, leading zeros, exponents near the
    ends of the range, digit counts around 8, 16 and 19, and more digits than a double holds."""
    rng = np.random.default_rng(7)
    x = np.concatenate([rng.normal(size=300), rng.normal(size=300) * 10.0 ** rng.integers(-40, 40, 300),
                        [0.0, -0.0, 1.0, 9007199254740993.0, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308]])
    texts = []
    for k, v in enumerate(x):
        texts += ["%.15e" % v, "%.16e" % v, "%g" % v, "%.6e" % v, "%.7f" % v, "%.17g" % v, "%.9E" % v, "%.3e" % v]
        texts.append("%s%s" % ("+" if k % 3 == 0 and v >= 0 else "", "%.18e" % v))
    texts += ["00012.50000", ".5", "5.", "-.25", "1e22", "1e23", "9007199254740993e-3", "12345678901234567890.5",
              "0.000000000000000000001", "123456789012345678", "1234567890123456789", "99999999.99999999e-8",
              "1.00000000000000011102230246251565404236316680908203125", "4.9406564584124654e-324", "2e-400",
              "1e400", "-1e400", "0e999", "7.2057594037927933e16", "3.0000000000000004", "0.30000000000000004e1"]
    body = " ".join('"t" %d "v" %s' % (k, t) for k, t in enumerate(texts))
    f = open_text(tmp_path, 'HEADER TYPE "F" FLOAT DOUBLE SWEEP "t" "F" TRACE "v" "F" VALUE ' + body + " END")
    ours = f.waveform("v")[1]
    # A text without '.' or exponent is an integer token ("-0" is 0), the rest decimals.
    expected = np.array([float(int(t)) if not set(t) & set(".eE") else float(t) for t in texts])
    bad = [(t, o, e) for t, o, e in zip(texts, ours, expected) if not (o == e and np.signbit(o) == np.signbit(e))]
    assert not bad[:5]
    np.testing.assert_array_equal(f.sweep_axis(), np.arange(len(texts)))


def big_swept(points, pad=0, comment_at=None, bad_at=None):
    """A swept file of more than 8 MB, which is read by two threads. The sweep and its one
    trace share the name "t", so half the lines that look like point starts are not; `pad`
    trailing spaces move the middle where the second thread starts."""
    lines = ['HEADER TYPE "F" FLOAT DOUBLE SWEEP "t" "F" TRACE "t" "F" "u" "F" VALUE']
    for k in range(points):
        if k == comment_at:
            lines.append("# a comment between two points")
        lines.append('"t" %.15e' % (k * 1e-9))
        lines.append('"%s" %.15e' % ("x" if k == bad_at else "t", -k * 1e-3))
        lines.append('"u" %.15e' % (k * 0.5))
    return "\n".join(lines) + "\nEND" + " " * pad + "\n"


@pytest.mark.parametrize("pad, comment_at", [(0, None), (40, None), (80, None), (120, None), (0, 160000)])
def test_large_file_read_in_two_halves(tmp_path, pad, comment_at):
    points = 120000 if comment_at is None else 200000
    f = open_text(tmp_path, big_swept(points, pad, comment_at))
    k = np.arange(points)
    np.testing.assert_array_equal(f.sweep_axis(), np.array(['%.15e' % v for v in k * 1e-9], dtype=float))
    np.testing.assert_array_equal(f.waveform("t")[1], np.array(['%.15e' % v for v in -k * 1e-3], dtype=float))
    np.testing.assert_array_equal(f.waveform("u")[1], k * 0.5)


def test_large_file_error_in_second_half(tmp_path):
    with pytest.raises(ValueError) as e:
        open_text(tmp_path, big_swept(200000, bad_at=170000))
    assert str(e.value) == 'expected trace "t", got "x"'


@pytest.mark.parametrize("name", ["v", "abcdef", "abcdefg", "abcdefgh"])
def test_trace_names_around_eight_bytes(tmp_path, name):
    """Names of up to seven bytes are matched as one word with their closing quote: a name
    that differs in its last byte, or continues, is another name."""
    head = 'HEADER TYPE "F" FLOAT DOUBLE SWEEP "t" "F" TRACE "%s" "F" "%sx" "F" VALUE\n' % (name, name)
    body = "".join('"t" %d "%s" %d "%sx" %d\n' % (k, name, 2 * k, name, 3 * k) for k in range(5))
    f = open_text(tmp_path, head + body + "END\n")
    np.testing.assert_array_equal(f.waveform(name)[1], [0, 2, 4, 6, 8])
    np.testing.assert_array_equal(f.waveform(name + "x")[1], [0, 3, 6, 9, 12])
    for got in (name[:-1] + "?", name + "x", name[:-1]):
        with pytest.raises(ValueError) as e:
            open_text(tmp_path, head + body + '"t" 5 "%s" 10 "%sx" 15\nEND\n' % (got, name))
        assert str(e.value) == 'expected trace "%s", got "%s"' % (name, got)


def test_simulator_swept_forms(tmp_path):
    f = open_text(tmp_path, w.SIMULATOR_SWEPT_ASCII)
    assert f.signal_names() == ["out", "in<1>", "R1.flicker", "R1.pole", "R1.n"]
    assert (f.sweep_name, f.sweep_units) == ("freq", "Hz")
    np.testing.assert_array_equal(f.sweep_axis(), [1, 10])
    out = f.waveform("out")[1]
    assert out[0] == 0.5 and np.isnan(out[1])
    i = f.waveform("in<1>")[1]
    assert i.dtype == np.complex128 and i.tolist() == [1.25 - 2.5j, complex(np.inf, -np.inf)]
    np.testing.assert_array_equal(f.waveform("R1.flicker")[1], [1e-20, 2e-20])
    assert f.waveform("R1.pole")[1].tolist() == [3 - 4j, 5 + 6j]
    n = f.waveform("R1.n")[1]
    assert n.dtype == np.int64 and n.tolist() == [7, 8]
    assert [f.units(n) for n in f.signal_names()] == ["V", "A", "V^2/Hz", "Hz", ""]
    assert f.trace_structure() == (1, 1, 2)


def test_simulator_info_forms(tmp_path):
    f = open_text(tmp_path, w.SIMULATOR_INFO_ASCII)
    assert f.signal_names() == ["margin", "stb", "M1.kind", "M1.files", "M1.gm", "M1.region", "M2.kind",
                                "M2.files", "M2.gm", "M2.region"]
    assert f.sweep_name is None
    assert f.value("margin") == 12.5 and f.units("margin") == "dB"
    assert f.value("stb") == "stable"
    assert (f.value("M1.kind"), f.value("M1.gm"), f.value("M1.region")) == ("nmos", 1.5e-3, 2)
    assert f.units("M1.gm") == "S"
    assert f.waveform("M1.files")[1] == ["a.psf", "b.psf"]  # an array: all its elements
    assert f.waveform("M2.files")[1] == []
    assert f.value("M2.gm") == -np.inf
    with pytest.raises(ValueError, match="holds 2 values"):
        f.value("M1.files")


@pytest.mark.parametrize("text, message", [
    ("HEADER END", None),
    ("HEADER", "PSFASCII file ends before its END: it is truncated or incomplete"),
    ('HEADER TRACE "a" "V"', "PSFASCII file ends before its END: it is truncated or incomplete"),
    ('HEADER TRACE "a" "V" VALUE "a" 1', "PSFASCII file ends before its END: it is truncated or incomplete"),
    ('HEADER TYPE "V" FLOAT DOUBLE SWEEP "t" "V" TRACE "a" "V" VALUE "t" 0 "a" 1',
     "PSFASCII file ends before its END: it is truncated or incomplete"),
    ('HEADER TRACE "a" "V" TRACE', 'expected keyword "END", got Some(Word("TRACE")) at token 4'),
    ('HEADER "a" X', 'expected header property value, got Some(Word("X"))'),
    ('HEADER "a" 1e', 'bad numeric "1e": invalid float literal'),
    ('HEADER "a" 1.2.3', 'bad numeric "1.2.3": invalid float literal'),
    ('HEADER "a" -', 'bad numeric "-": invalid float literal'),
    ('HEADER "a" 1 /', "unexpected character '/' at byte 13"),
    ('HEADER "a" 1 @', "unexpected character '@' at byte 13"),
    ('HEADER "a" 1 é', "unexpected character 'é' at byte 13"),
    ('HEADER TYPE "t" STRANGE *', 'unexpected type keyword Some(Word("STRANGE")) in TYPE section'),
    ('HEADER TYPE "t" INT 5', "expected BYTE/INT after INT, got Some(Int(5))"),
    ('HEADER TYPE "t" FLOAT QUAD', 'expected keyword "DOUBLE", got Some(Word("QUAD")) at token 4'),
    ('HEADER TYPE "t" COMPLEX', 'expected keyword "DOUBLE", got None at token 4'),
    ('HEADER TYPE "t" STRUCT "a"', 'expected `(` after STRUCT, got Some(String("a"))'),
    ('HEADER TYPE "t" STRUCT( 1.5 )', "unexpected token in STRUCT body: Some(Real(1.5))"),
    ('HEADER TYPE "t" STRUCT( "a" FLOAT DOUBLE', "unexpected token in STRUCT body: None"),
    ('HEADER TYPE "t" FLOAT DOUBLE PROP "x"', 'expected `(` after PROP, got Some(String("x"))'),
    ('HEADER TYPE "t" FLOAT DOUBLE PROP( "x" Y )', 'expected property value, got Some(Word("Y"))'),
    ('HEADER TYPE "t" FLOAT DOUBLE PROP( 1 )', "unexpected token in PROP block: Some(Int(1))"),
    ('HEADER SWEEP "t" 1', "expected quoted string, got Some(Int(1)) at token 3"),
    ('HEADER TRACE "g" GROUP 2.5 "a" "T" "b" "T"', "expected integer, got Some(Real(2.5)) at token 4"),
    ('HEADER TRACE "g" GROUP', "expected integer, got None at token 4"),
    ('HEADER TRACE "g" GROUP -1', 'GROUP "g": negative member count -1'),
    ('HEADER TRACE "g" GROUP 1e30 "a" "T"', 'GROUP "g": member count 9223372036854775807 exceeds the 2 tokens left'),
    ('HEADER TRACE "g" (', "expected quoted string, got Some(LParen) at token 3"),
    ('HEADER TYPE "V" FLOAT DOUBLE SWEEP "t" "V" TRACE "a" "V" "b" "V" VALUE "t" 0 "a" 1',
     'VALUE section truncated at trace "b"'),
    ('HEADER TYPE "V" FLOAT DOUBLE SWEEP "t" "V" TRACE "a" "V" "b" "V" VALUE "t" 0 "a" 1 END',
     'VALUE section truncated at trace "b"'),
    ('HEADER TYPE "V" FLOAT DOUBLE SWEEP "t" "V" TRACE "a" "V" "b" "V" VALUE "t" 0 "b" 1 "a" 2',
     'expected trace "a", got "b"'),
    ('HEADER TYPE "V" FLOAT DOUBLE SWEEP "t" "V" TRACE "a" "V" VALUE "x" 0 "a" 1',
     'expected sweep marker "t", got "x"'),
    ('HEADER TYPE "V" FLOAT DOUBLE SWEEP "t" "V" TRACE "a" "V" VALUE "t" "zero" "a" 1',
     'expected numeric value, got Some(String("zero"))'),
    ('HEADER TYPE "V" FLOAT DOUBLE SWEEP "t" "V" TRACE "a" "V" VALUE 5',
     "expected quoted string, got Some(Int(5)) at token 12"),
    ('HEADER TYPE "C" COMPLEX DOUBLE TRACE "a" "C" VALUE "a" 1 "x"', 'expected numeric value, got Some(String("x"))'),
    ('HEADER TRACE "a" "V" VALUE "a" (', "expected value, got Some(LParen)"),
    ('HEADERS "a" 1', 'expected keyword "HEADER", got Some(Word("HEADERS")) at token 0'),
    # the tokenizer's errors come first wherever they are, even after parsing stopped
    ('HEADERS "a" @', "unexpected character '@' at byte 12"),
    ('HEADER TRACE "a" "V" VALUE "a" 1 END @', "unexpected character '@' at byte 37"),
    ('HEADER TRACE "g" GROUP 3 "a" "T" @', "unexpected character '@' at byte 33"),
    ('HEADER TRACE "a" "V" VALUE "a" -in', 'bad numeric "-": invalid float literal'),
    ('HEADER TYPE "a" ARRAY * STRING', "expected `(` after ARRAY, got Some(Star)"),
    ('HEADER TYPE "a" ARRAY ( x ) STRING', 'expected `*` or a length in ARRAY, got Some(Word("x"))'),
    ('HEADER TYPE "a" ARRAY ( * STRING', 'expected `)` after ARRAY length, got Some(Word("STRING"))'),
    ('HEADER TYPE "a" ARRAY ( * )', "unexpected type keyword None in TYPE section"),
    ('HEADER TYPE "C" COMPLEX DOUBLE TRACE "a" "C" VALUE "a" (1 2 3)',
     "expected `)` after complex value, got Some(Int(3))"),
    ('HEADER TYPE "S" STRUCT( "x" FLOAT DOUBLE ) TRACE "a" "S" VALUE "a" ( 1 2 )',
     "expected `)` after struct value, got Some(Int(2))"),
    ('HEADER TYPE "I" INT LONG TRACE "a" "I" VALUE "a" 1.5', "expected integer, got Some(Real(1.5)) at token 10"),
    ('HEADER TYPE "s" STRING * TRACE "a" "s" VALUE "a" 5', "expected quoted string, got Some(Int(5)) at token 10"),
    ('HEADER TYPE "A" ARRAY ( * ) STRING * TRACE "a" "A" VALUE "a" "x"',
     'expected `(` before ARRAY value, got Some(String("x"))'),
    ('HEADER TYPE "A" ARRAY ( * ) STRING * TRACE "a" "A" VALUE "a" ( "x"', "expected `)` after ARRAY value, got None"),
    ('HEADER TRACE "a" "V" VALUE "a" 1 "a" "x" END', "signal a mixes value kinds"),
    ('HEADER TYPE "A" ARRAY ( * ) FLOAT DOUBLE SWEEP "t" "V" TRACE "a" "A" VALUE "t" 0 "a" ( 1 2 ) END',
     'signal "a" holds 2 values for 1 sweep points'),
    ('HEADER TYPE "V" FLOAT DOUBLE SWEEP "t" "V" TRACE "g" GROUP 2 "a" "V" "b" "V" VALUE "t" 0 "g" 1',
     "expected value, got None"),
])
def test_ascii_errors(tmp_path, text, message):
    if message is None:
        assert open_text(tmp_path, text).signal_names() == []
        return
    with pytest.raises(ValueError) as e:
        open_text(tmp_path, text)
    assert str(e.value) == message


def test_struct_nesting_is_bounded(tmp_path):
    text = "HEADER TYPE " + '"s" STRUCT( ' * 300 + '"a" FLOAT DOUBLE' + " )" * 300
    with pytest.raises(ValueError, match="STRUCT types nested deeper than 256 levels"):
        open_text(tmp_path, text)
