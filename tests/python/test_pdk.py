"""flatten_pdk on small library trees written by the tests, and a flattened corner run
through the ngspice program."""

import errno
import os
import re
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

import valko

DASH = "\u2014"


def write(path: Path, text: str, newline: str = "\n") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.replace("\n", newline).encode())
    return path


def header(path, corner):
    return f"* valko.flatten_pdk({path}, {corner}) {DASH} auto-flattened\n"


@pytest.fixture
def kit(tmp_path):
    """A corner that redirects across files: quoted and unquoted names, a name with a
    space, a relative path that climbs out of the including file's directory, and a
    second level resolved against the nested file (not the top file)."""
    top = write(tmp_path / "kit" / "top.lib", """\
* process library
.LIB TT
  .param corner_vt = 0.5
.lib 'models/core.lib' core_tt
.lib "models/with space/res.lib" RES
.lib ../shared/extra.lib extra

.ENDL TT
.lib ss
.param corner_vt = 0.6
.endl ss
""")
    write(tmp_path / "kit" / "models" / "core.lib", """\
.lib core_tt
.model nch nmos level=1 vto={corner_vt}
.lib sub/dev.lib dev
.endl core_tt
""")
    write(tmp_path / "kit" / "models" / "sub" / "dev.lib", """\
.lib dev
.param dev_w = 1u
.endl dev
""")
    write(tmp_path / "kit" / "models" / "with space" / "res.lib", """\
.lib res
.model rpoly r rsh=100   
.endl res
""")  # noqa: W291 (the blanks after the card are part of the case)
    write(tmp_path / "shared" / "extra.lib", """\
.lib extra
* extra models
.endl extra
""")
    return top


def test_nested_redirects_expand_across_files(kit):
    out = valko.flatten_pdk(str(kit), "tt")
    assert out == header(kit, "tt") + """\
  .param corner_vt = 0.5
* >>> nested .lib 'models/core.lib' core_tt (expanded)
.model nch nmos level=1 vto={corner_vt}
* >>> nested .lib 'sub/dev.lib' dev (expanded)
.param dev_w = 1u
* <<< end dev
* <<< end core_tt
* >>> nested .lib 'models/with space/res.lib' RES (expanded)
.model rpoly r rsh=100
* <<< end RES
* >>> nested .lib '../shared/extra.lib' extra (expanded)
* extra models
* <<< end extra

"""


def test_path_like_and_relative_path_kept_as_given(kit, monkeypatch):
    monkeypatch.chdir(kit.parent)
    out = valko.flatten_pdk(Path("top.lib"), "Ss")
    assert out == header("top.lib", "Ss") + ".param corner_vt = 0.6\n"


def test_section_body_copied_verbatim(tmp_path):
    """Other sections' header and end lines, comments and parameters inside the corner
    are copied with their leading white space; unreadable redirects stay as written."""
    lib = write(tmp_path / "a.lib", """\
.lib tt
  * comment
\t.param x = 1
  .lib inner
  .endl inner
.lib 'no_close.lib tt
.lib other.lib
.lib "a.lib"
.libx
.endl tt
""")
    out = valko.flatten_pdk(lib, "TT")
    assert out.split("\n", 1)[1] == """\
  * comment
\t.param x = 1
  .lib inner
  .endl inner
.lib 'no_close.lib tt
.lib other.lib
.lib "a.lib"
.libx
"""


@pytest.mark.parametrize("text, corner, expect", [
    # A section of the same name nested inside ends only at the outer end line.
    (".lib tt\na\n.lib tt\nb\n.endl tt\nc\n.endl tt\nd\n", "tt", "a\nb\nc\n"),
    # The first header opens; an end line before it is ignored.
    (".endl tt\n.lib TT\na\n.ENDL tt\n.lib tt\nb\n.endl tt\n", "tt", "a\n"),
    # A missing end line: the section runs to the end of the file.
    ("x\n.lib ff\na\n\nb", "FF", "a\n\nb\n"),
    # A header that carries a quoted name is a redirect and opens nothing.
    ('.lib "tt"\nno\n.lib tt\nyes\n.endl tt\n', "tt", "yes\n"),
    # Windows line endings.
    (".lib tt\r\n.param a=1\r\n\r\n.endl tt\r\n", "tt", ".param a=1\n\n"),
    # Invalid UTF-8 becomes U+FFFD; valid multi-byte text passes through.
    (b".lib tt\n* caf\xc3\xa9 \xff\xe2\x82 ok\n.endl tt\n", "tt", "* caf\u00e9 \ufffd\ufffd ok\n"),
])
def test_section_boundaries(tmp_path, text, corner, expect):
    lib = tmp_path / "l.lib"
    lib.write_bytes(text if isinstance(text, bytes) else text.encode())
    out = valko.flatten_pdk(lib, corner)
    assert out == header(lib, corner) + expect
    assert "\r" not in out


def test_missing_section(tmp_path):
    lib = write(tmp_path / "l.lib", '.lib tt\n.endl tt\n.lib "tt.lib" ff\n')
    with pytest.raises(OSError) as e:
        valko.flatten_pdk(lib, "ff")
    assert str(e.value) == f"section '.LIB ff' not found in {lib.resolve()}"
    # A nested one names the redirect's path, joined to the including file's directory.
    (tmp_path / "sub").mkdir()
    write(tmp_path / "m.lib", ".lib tt\n.lib sub/../l.lib ss\n.endl tt\n")
    with pytest.raises(OSError, match=re.escape(f"section '.LIB ss' not found in {tmp_path}/sub/../l.lib")):
        valko.flatten_pdk(tmp_path / "m.lib", "tt")


def test_unreadable_files(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        valko.flatten_pdk(tmp_path / "absent.lib", "tt")
    assert str(e.value) == "No such file or directory"
    lib = write(tmp_path / "l.lib", ".lib tt\n.lib gone.lib g\n.endl tt\n")
    with pytest.raises(FileNotFoundError) as e:
        valko.flatten_pdk(lib, "tt")
    assert str(e.value) == f"reading PDK file {tmp_path}/gone.lib: No such file or directory"
    assert e.value.errno == 2
    (tmp_path / "dir.lib").mkdir()
    write(lib, ".lib tt\n.lib dir.lib g\n.endl tt\n")
    with pytest.raises(IsADirectoryError, match=re.escape(f"reading PDK file {tmp_path}/dir.lib: Is a directory")):
        valko.flatten_pdk(lib, "tt")


@pytest.mark.parametrize("files, cycle_section, cycle_file", [
    # A loop back to the corner through another file.
    ({"a.lib": ".lib tt\n.lib b.lib back\n.endl tt\n", "b.lib": ".lib back\n.lib a.lib tt\n.endl back\n"},
     "tt", "a.lib"),
    # A self-include written with ./ is the same file.
    ({"a.lib": ".lib tt\n.lib ./a.lib tt\n.endl tt\n"}, "tt", "./a.lib"),
    # ... and so is one through a directory and back, or in other case.
    ({"a.lib": ".lib tt\n.lib sub/../a.lib TT\n.endl tt\n", "sub/x": ""}, "TT", "sub/../a.lib"),
    # A loop deeper down that does not pass through the corner.
    ({"a.lib": ".lib tt\n.lib a.lib x\n.endl tt\n.lib x\n.lib a.lib y\n.endl x\n"
               ".lib y\n.lib 'a.lib' X\n.endl y\n"}, "X", "a.lib"),
])
def test_only_a_real_cycle_fails(tmp_path, files, cycle_section, cycle_file):
    for name, text in files.items():
        write(tmp_path / name, text)
    with pytest.raises(OSError) as e:
        valko.flatten_pdk(tmp_path / "a.lib", "tt")
    assert str(e.value) == (f"cycle detected while flattening PDK: revisited section '{cycle_section}' "
                            f"in {tmp_path}/{cycle_file}")


def test_cycle_through_a_symbolic_link(tmp_path):
    a = write(tmp_path / "a.lib", ".lib tt\n.lib link.lib tt\n.endl tt\n")
    (tmp_path / "link.lib").symlink_to(a)
    with pytest.raises(OSError, match="cycle detected while flattening PDK: revisited section 'tt' in "):
        valko.flatten_pdk(a, "tt")


@pytest.fixture
def diamond(tmp_path):
    """Two sections that both pull in one shared section, as real kits do."""
    write(tmp_path / "d.lib", ".lib shared\n.param vt = 0.5\n.model nch nmos level=1 vto={vt} kp=200u\n"
                              ".endl shared\n")
    write(tmp_path / "a.lib", ".lib x\n.lib d.lib shared\n.param pa = 1\n.endl x\n")
    write(tmp_path / "b.lib", ".lib y\n.lib ./d.lib SHARED\n.param pb = 2\n.endl y\n")
    return write(tmp_path / "top.lib", ".lib tt\n.lib a.lib x\n.lib b.lib y\n.lib d.lib shared\n.endl tt\n")


def test_diamond_is_expanded_at_each_redirect(diamond):
    shared = ".param vt = 0.5\n.model nch nmos level=1 vto={vt} kp=200u\n"
    assert valko.flatten_pdk(diamond, "tt") == header(diamond, "tt") + f"""\
* >>> nested .lib 'a.lib' x (expanded)
* >>> nested .lib 'd.lib' shared (expanded)
{shared}* <<< end shared
.param pa = 1
* <<< end x
* >>> nested .lib 'b.lib' y (expanded)
* >>> nested .lib './d.lib' SHARED (expanded)
{shared}* <<< end SHARED
.param pb = 2
* <<< end y
* >>> nested .lib 'd.lib' shared (expanded)
{shared}* <<< end shared
"""


def test_deep_nesting_does_not_exhaust_the_stack(tmp_path):
    depth = 15_000
    text = "".join(f".lib s{i}\n.lib deep.lib s{i + 1}\n.endl s{i}\n" for i in range(depth))
    lib = write(tmp_path / "deep.lib", text + f".lib s{depth}\n.param deepest = 1\n.endl s{depth}\n")
    out = valko.flatten_pdk(lib, "s0")
    assert out.count("* >>> nested .lib 'deep.lib' s") == depth
    assert out.count("* <<< end s") == depth
    lines = out.split("\n")
    assert lines[depth + 1] == ".param deepest = 1"
    assert lines[depth] == f"* >>> nested .lib 'deep.lib' s{depth} (expanded)"
    assert lines[depth + 2] == f"* <<< end s{depth}"


def test_devices_are_refused(tmp_path):
    lib = write(tmp_path / "l.lib", ".lib tt\n.lib /dev/zero x\n.endl tt\n")
    with pytest.raises(OSError) as e:
        valko.flatten_pdk(lib, "tt")
    assert str(e.value) == "reading PDK file /dev/zero: not a regular file (a character device)"
    with pytest.raises(OSError, match=r"^reading PDK file /dev/zero: not a regular file \(a character device\)$"):
        valko.flatten_pdk("/dev/zero", "tt")


@pytest.mark.parametrize("as_redirect", [False, True])
def test_fifo_is_refused_without_waiting(tmp_path, as_redirect):
    fifo = tmp_path / "pipe.lib"
    os.mkfifo(fifo)
    lib = write(tmp_path / "l.lib", ".lib tt\n.lib pipe.lib x\n.endl tt\n") if as_redirect else fifo
    outcome = []

    def call():
        try:
            valko.flatten_pdk(lib, "tt")
            outcome.append("returned")
        except OSError as e:
            outcome.append(str(e))

    t = threading.Thread(target=call)
    t.start()
    t.join(30)
    if t.is_alive():  # blocked on the FIFO: give it a writer so the thread can end
        with open(fifo, "w"):
            pass
        t.join()
        pytest.fail("flatten_pdk waited on a FIFO")
    assert outcome == [f"reading PDK file {fifo}: not a regular file (a FIFO)"]


def test_file_over_the_size_limit_is_refused(tmp_path):
    big = tmp_path / "big.lib"
    with open(big, "wb") as f:
        f.truncate(256 * 2**20 + 1)  # sparse: costs no disk
    lib = write(tmp_path / "l.lib", ".lib tt\n.lib big.lib x\n.endl tt\n")
    with pytest.raises(OSError) as e:
        valko.flatten_pdk(lib, "tt")
    assert str(e.value) == f"reading PDK file {big}: larger than the limit of 268435456 bytes"
    assert e.value.errno == errno.EFBIG
    # At the limit itself a file is read (here: found to lack the section).
    with open(big, "r+b") as f:
        f.truncate(256 * 2**20)
    with pytest.raises(OSError, match="section '.LIB x' not found in"):
        valko.flatten_pdk(lib, "tt")


def test_absolute_redirect_and_symlinked_top(tmp_path):
    other = write(tmp_path / "elsewhere" / "o.lib", ".lib x\n.param o=1\n.endl x\n")
    real = write(tmp_path / "real" / "top.lib", f".lib tt\n.lib {other} x\n.lib rel.lib r\n.endl tt\n")
    write(tmp_path / "real" / "rel.lib", ".lib r\n.param r=2\n.endl r\n")
    link = tmp_path / "link.lib"
    link.symlink_to(real)
    # Relative redirects resolve against the real file, since the top path is canonicalised.
    out = valko.flatten_pdk(link, "tt")
    assert ".param o=1\n" in out and ".param r=2\n" in out


CORNERS = {"tt": 0.5, "ss": 0.6}


@pytest.fixture
def realistic_kit(tmp_path):
    """A kit laid out like a foundry's: corner sections in one file set corner
    parameters and pull the device models from a shared section of another file."""
    write(tmp_path / "pdk" / "models" / "mos.lib", """\
* MOS models, corner-independent part
.lib mos
.model nch nmos level=1 vto={vt_n} kp=200u lambda=0
.model pch pmos level=1 vto=-0.45 kp=80u
.endl mos
.lib res
.model rpoly r rsh=50
.endl res
""", newline="\r\n")
    corners = "".join(f"""\
.LIB {name.upper()}
.param vt_n = {vt}
.lib "models/mos.lib" mos
.lib 'models/mos.lib' res
.ENDL {name.upper()}
""" for name, vt in CORNERS.items())
    return write(tmp_path / "pdk" / "corners.lib", "* corner library\n" + corners)


@pytest.mark.skipif(shutil.which("ngspice") is None, reason="ngspice program not installed")
@pytest.mark.parametrize("corner", sorted(CORNERS))
def test_flattened_corner_runs_in_ngspice(realistic_kit, tmp_path, corner):
    flat = tmp_path / f"flat_{corner}.lib"
    flat.write_text(valko.flatten_pdk(realistic_kit, corner))
    deck = tmp_path / "deck.cir"
    deck.write_text(f"""\
nmos from the flattened {corner} corner
.include {flat}
VD d 0 1.2
VG g 0 1.0
M1 d g 0 0 nch W=10u L=1u
R1 d 0 rpoly l=10u w=1u
.control
op
print i(vd)
.endc
.end
""")
    # ngspice -b exits 1 for a deck with no .print line even when it ran; judge by output.
    run = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True, timeout=60)
    assert "error" not in (run.stdout + run.stderr).lower(), run.stdout + run.stderr
    m = re.search(r"i\(vd\) = (\S+)", run.stdout)
    assert m, run.stdout
    # Square law (level 1, lambda 0) plus the poly resistor of 10 squares of 50 ohm.
    vov = 1.0 - CORNERS[corner]
    expect = 0.5 * 200e-6 * 10 * vov**2 + 1.2 / 500.0
    assert -float(m.group(1)) == pytest.approx(expect, rel=1e-4)


@pytest.mark.skipif(shutil.which("ngspice") is None, reason="ngspice program not installed")
def test_flattened_diamond_runs_as_ngspice_reads_the_kit(diamond, tmp_path):
    """ngspice itself reads the diamond kit through .lib; the flattened text must give the
    same operating point."""
    flat = tmp_path / "flat.lib"
    flat.write_text(valko.flatten_pdk(diamond, "tt"))
    currents = []
    for load in (f".lib {diamond} tt", f".include {flat}"):
        deck = tmp_path / "deck.cir"
        deck.write_text(f"diamond\n{load}\nVD d 0 1.2\nVG g 0 1.0\nM1 d g 0 0 nch W=10u L=1u\n"
                        ".control\nop\nprint i(vd)\n.endc\n.end\n")
        run = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True, timeout=60)
        assert "error" not in (run.stdout + run.stderr).lower(), run.stdout + run.stderr
        currents.append(float(re.search(r"i\(vd\) = (\S+)", run.stdout).group(1)))
    # level 1 square law: kp/2 * W/L * (Vgs - vt)^2 = 100u * 10 * 0.25
    assert currents[0] == currents[1] == pytest.approx(-2.5e-4, rel=1e-9)


def _collect(lines, target):
    """Section collection written line by line, as a reference for the flattener's index."""
    inside, depth, out = False, 0, []
    for line in lines:
        t = line.lstrip()
        low = t.lower()
        toks = low.split()
        arg = toks[1].strip("'\"") if len(toks) > 1 else None
        redirect = len(toks) > 2 or "'" in t or '"' in t
        if toks and toks[0] == ".lib" and arg == target and not redirect:
            depth += inside
            inside = True
        elif toks and toks[0] == ".endl" and arg == target:
            if depth:
                depth -= 1
            elif inside:
                break
        elif inside:
            out.append(line + "\n")
    return "".join(out) if inside else None


def test_random_section_layouts_match_reference(tmp_path):
    pool = [".lib tt", ".LIB TT", "  .lib\ttt  ", ".endl tt", ".ENDL Tt", "\t.endl tt", ".lib ss", ".endl ss",
            '.lib "tt"', ".lib 'ttx'", ".lib", ".endl", ".library tt", "* tt", "x = 1", "", "  .param a=1"]
    rng = __import__("random").Random(9)
    lib = tmp_path / "r.lib"
    for _ in range(400):
        lines = [rng.choice(pool) for _ in range(rng.randint(0, 14))]
        text = "\n".join(lines) + rng.choice(["", "\n"])
        lib.write_text(text)
        # Lines end at a line feed: text after the last one is a line only when not empty.
        split = text.split("\n")
        expect = _collect(split[:-1] if split[-1] == "" else split, "tt")
        if expect is None:
            with pytest.raises(OSError, match="not found"):
                valko.flatten_pdk(lib, "TT")
        else:
            assert valko.flatten_pdk(lib, "TT") == header(lib, "TT") + expect, lines


def test_includes_are_expanded_where_they_stand(tmp_path, monkeypatch):
    """An include inside the corner, and one inside the included file, become the text of
    their files; names are looked for as ngspice looks (the working directory, then beside
    the including file); a redirect inside an included file resolves beside the library."""
    lib = write(tmp_path / "kit" / "top.lib", """\
.lib tt
.include 'cards/n.inc'
.inc "cards/with space.inc"
.endl tt
""")
    write(tmp_path / "kit" / "cards" / "n.inc", "* n\n.include geo.inc\n.lib 'top.lib' shared\n")
    write(tmp_path / "kit" / "cards" / "geo.inc", ".param g = 1   \n\n")
    write(tmp_path / "kit" / "cards" / "with space.inc", ".param s = 2\n")
    write(tmp_path / "kit" / "top.lib", lib.read_text() + ".lib shared\n.param shared = 3\n.endl shared\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    expect = """\
* >>> .include 'cards/n.inc' (expanded)
* n
* >>> .include 'geo.inc' (expanded)
.param g = 1
* <<< end .include 'geo.inc'
* >>> nested .lib 'top.lib' shared (expanded)
.param shared = 3
* <<< end shared
* <<< end .include 'cards/n.inc'
* >>> .include 'cards/with space.inc' (expanded)
.param s = 2
* <<< end .include 'cards/with space.inc'
"""
    assert valko.flatten_pdk(lib, "tt") == header(lib, "tt") + expect
    # A file of that name in the working directory is the one ngspice reads.
    write(elsewhere / "cards" / "with space.inc", ".param s = 20\n")
    assert valko.flatten_pdk(lib, "tt") == header(lib, "tt") + expect.replace("s = 2\n", "s = 20\n")


@pytest.mark.parametrize("text, message", [
    (".lib tt\n.include gone.inc\n.endl tt\n", "reading PDK file {d}/gone.inc: No such file or directory"),
    (".lib tt\n.include /dev/zero\n.endl tt\n", "reading PDK file /dev/zero: not a regular file"),
    (".lib tt\n.include self.inc\n.endl tt\n", "cycle detected while flattening PDK: {d}/self.inc includes itself"),
])
def test_an_include_that_cannot_be_expanded_fails(tmp_path, text, message):
    write(tmp_path / "self.inc", ".include self.inc\n")
    with pytest.raises(OSError, match=re.escape(message.format(d=tmp_path))):
        valko.flatten_pdk(write(tmp_path / "k.lib", text), "tt")


KIT = Path(__file__).resolve().parents[1] / "data" / "kit"


def _file_references(text):
    """Lines of a flattened text that would make a simulator read another file."""
    out = []
    for line in text.splitlines():
        t = line.lstrip().lower()
        if t.startswith(".inc") or (t.startswith(".lib") and (len(t.split()) > 2 or "'" in t or '"' in t)):
            out.append(line)
    return out


@pytest.mark.skipif(shutil.which("ngspice") is None, reason="ngspice program not installed")
@pytest.mark.parametrize("corner", ["tt", "ff"])
def test_flattened_kit_refers_to_no_file_and_simulates_as_the_kit(tmp_path, corner):
    """The test kit includes its cards from inside a section, and a card file includes
    another by a path relative to itself. Flattened, nothing refers to a file any more, and
    ngspice run in another directory gives what it gives for the kit itself, digit for digit."""
    flat = valko.flatten_pdk(KIT / "models.lib", corner)
    assert _file_references(flat) == []
    assert ".model nch.1 nmos" in flat and ".param wint_n" in flat and ".model pch.2 pmos" in flat
    results = []
    for name, load in (("kit", f".lib {KIT / 'models.lib'} {corner}"), ("flat", ".include flat.lib")):
        run_dir = tmp_path / name
        run_dir.mkdir()
        (run_dir / "flat.lib").write_text(flat)
        (run_dir / "deck.cir").write_text(f"""\
kit corner {corner}
.include {KIT / 'globals.inc'}
{load}
VD dn 0 0.9
VG g 0 0.8
VDP dp 0 -0.9
MN dn g 0 0 nch W=1u L=100n
MP dp 0 g g pch W=2u L=400n
.control
set numdgt=17
op
print @mn[id] @mn[gm] @mn[vth] @mp[id] @mp[gds]
.endc
.end
""")
        run = subprocess.run(["ngspice", "-b", "deck.cir"], cwd=run_dir, capture_output=True, text=True, timeout=60)
        out = run.stdout + run.stderr
        assert "error" not in out.lower(), out
        values = re.findall(r"^@m[np]\[\w+\] = (\S+)$", run.stdout, re.M)
        assert len(values) == 5, run.stdout
        results.append(values)
    assert results[0] == results[1]
    assert float(results[0][0]) > 1e-6  # the NMOS conducts: its card was read
