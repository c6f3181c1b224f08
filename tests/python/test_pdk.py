"""flatten_pdk on small library trees written by the tests, and a flattened corner run
through the ngspice program."""

import re
import shutil
import subprocess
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


@pytest.mark.parametrize("body", [
    # The same section twice, with no loop between them.
    ".lib tt\n.lib b.lib shared\n.lib 'b.lib' SHARED\n.endl tt\n",
    # A loop back to the corner itself.
    ".lib tt\n.lib b.lib back\n.endl tt\n",
])
def test_revisited_section_fails(tmp_path, body):
    write(tmp_path / "b.lib", ".lib shared\nx\n.endl shared\n.lib back\n.lib a.lib tt\n.endl back\n")
    a = write(tmp_path / "a.lib", body)
    with pytest.raises(OSError) as e:
        valko.flatten_pdk(a, "tt")
    path = tmp_path / ("b.lib" if "shared" in body else "a.lib")
    section = "SHARED" if "shared" in body else "tt"
    assert str(e.value) == f"cycle detected while flattening PDK: revisited section '{section}' in {path}"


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
