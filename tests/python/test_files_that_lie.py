"""Files that lie and include followers led astray: FIFOs, devices, huge sparse files, zip
bombs, include chains and diamonds. Each case runs in a child process whose memory and
time the harness bounds (bounded.run_bounded), and must end in a valko.Error (or, where
the input is legitimate, in the right answer) within them."""

import errno
import json
import os
import re
import struct
import zipfile
import zlib
from pathlib import Path

import pytest

import lut_files
from bounded import run_bounded

REPO = Path(__file__).resolve().parents[2]
CARD = REPO / "tests" / "data" / "bsim4" / "cards_130nm.lib"
GIB = 1 << 30


def sparse(path: Path, size: int, head: bytes = b"") -> Path:
    """A file of `size` bytes that costs no disk: `head`, then a hole."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)
    return path


def fifo(path: Path) -> Path:
    os.mkfifo(path)
    return path


def deflated_zeros(size: int, head: bytes = b""):
    """(raw deflate stream, CRC-32) of `head` followed by zeros up to `size` bytes, made
    quickly: after a full flush the compressor starts afresh, so one compressed MiB of
    zeros serves for every MiB."""
    mib = bytes(1 << 20)
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = co.compress(head) + co.flush(zlib.Z_FULL_FLUSH)
    block = co.compress(mib) + co.flush(zlib.Z_FULL_FLUSH)
    whole, rest = divmod(size - len(head), len(mib))
    crc = zlib.crc32(head)
    for _ in range(whole):
        crc = zlib.crc32(mib, crc)
    crc = zlib.crc32(bytes(rest), crc)
    return first + block * whole + co.compress(bytes(rest)) + co.flush(), crc


def raw_zip(path: Path, members) -> Path:
    """A zip archive of (name, stored bytes, method, crc, declared size) written as given,
    so a member may declare any size for any data."""
    out, central = bytearray(), bytearray()
    for name, data, method, crc, size in members:
        n = name.encode()
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(data), size, len(n), 0)
        out += n + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc, len(data), size,
                               len(n), 0, 0, 0, 0, 0, offset) + n
    at = len(out)
    out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), at, 0)
    path.write_bytes(out)
    return path


META = json.dumps({"format": "valko-lut", "version": 1, "kind": "table", "member": {"config": None, "noise": []}})


def table_header(payload: int) -> bytes:
    return b"VALKOLUT" + struct.pack("<QQ", lut_files.FORMAT, payload) + bytes(32)


def chain(tmp: Path, n: int, last: str = "* the end\n") -> Path:
    for i in range(n):
        (tmp / f"c{i}.inc").write_text(f".include c{i + 1}.inc\n")
    (tmp / f"c{n}.inc").write_text(last)
    return tmp / "c0.inc"


def include_diamond(tmp: Path, levels: int, bottom: str) -> Path:
    """`levels` levels of two files, each including both files of the next level: read
    naively, the bottom is reached 2**levels times."""
    for k in range(levels):
        for s in "ab":
            (tmp / f"{s}{k}.inc").write_text(f".include a{k + 1}.inc\n.include b{k + 1}.inc\n")
    (tmp / f"a{levels}.inc").write_text(bottom)
    (tmp / f"b{levels}.inc").write_text("* nothing\n")
    return tmp / "a0.inc"


def lib_diamond(tmp: Path, levels: int) -> Path:
    text = "".join(f".lib s{k}\n.lib 'd.lib' s{k + 1}\n.lib 'd.lib' s{k + 1}\n.endl s{k}\n" for k in range(levels))
    (tmp / "d.lib").write_text(text + f".lib s{levels}\n.param deepest = 1\n.endl s{levels}\n")
    return tmp / "d.lib"


def cache_file(tmp: Path, make) -> str:
    """A file made by `make(path)` standing at the cache path of a key, HOME being `tmp`."""
    key = "v4-" + "0" * 64
    d = tmp / ".cache" / "valko"
    d.mkdir(parents=True)
    make(d / (key + ".bin"))
    return f"valko.load_cached_lut({key!r})"


def model_card(tmp: Path, include: str) -> Path:
    """A model file that includes `include`, then holds the BSIM4 cards."""
    top = tmp / "top.lib"
    top.write_text(f".include {include}\n" + CARD.read_text())
    return top


def dc_solver(path) -> str:
    return f"valko.DcSolver({str(path)!r}, 'nch', w=1e-6, l=130e-9).solve(vg=1.0, vd=1.0)"


def cache_key(path) -> str:
    return f"assert valko.lut_cache_key(valko.LutConfig(model_file={str(path)!r})).startswith('v5-')"


def load(path) -> str:
    return f"valko.Lut.load({str(path)!r})"


def zeros_member(name: str, size: int, declared=None, head: bytes = b""):
    data, crc = deflated_zeros(size, head)
    if declared is not None:  # the archive declares less than the member holds
        crc = zlib.crc32(head + bytes(declared - len(head)))
    return name, data, zipfile.ZIP_DEFLATED, crc, size if declared is None else declared


def vlut(tmp: Path, member) -> Path:
    """A saved-table archive with `member` and, unless that is it, a valid meta.json."""
    m = META.encode()
    meta = ("meta.json", m, zipfile.ZIP_STORED, zlib.crc32(m), len(m))
    return raw_zip(tmp / "w.vlut", [member] if member[0] == "meta.json" else [meta, member])


def noise_cache(path) -> str:
    return f"from valko._labelled import load_grids; load_grids({str(path)!r}, ['sth'], (1, 1, 2, 3, 4))"


def kit(tmp: Path, corner_body: str) -> Path:
    (tmp / "k.lib").write_text(f".lib tt\n{corner_body}.endl tt\n")
    return tmp / "k.lib"


def flatten(path, corner="tt") -> str:
    return f"valko.flatten_pdk({str(path)!r}, {corner!r})"


BOMB = 512 << 20  # bytes of zeros behind the archives below, a few hundred KiB compressed
FIFO = r"not a regular file \(a FIFO\)"
CHAR = r"not a regular file \(a character device\)"
TOO_LARGE = "flattened PDK text larger than the limit of 1073741824 bytes"
BOTTOM = ".param p = 1" + " " * 100 + "\n"  # long enough for 2**40 copies to pass any limit

# id: (setup(tmp) -> code to run, the valko.Error class expected (None: no error), its text)
CASES = {
    # PSF readers: binary or PSFASCII (PsfFile), PSFXL companions (NgpsfFile)
    "psf-fifo": (lambda t: f"valko.PsfFile({str(fifo(t / 'w.psf'))!r})", "FileError", FIFO),
    "psf-dev-zero": (lambda t: "valko.PsfFile('/dev/zero')", "FileError", CHAR),
    "psf-char-device": (lambda t: "valko.PsfFile('/dev/null')", "FileError", CHAR),
    "psf-2gib-sparse": (lambda t: f"valko.PsfFile({str(sparse(t / 'w.psf', 2 * GIB))!r})", "ParseError",
                        "missing Clarissa trailer"),
    "psf-2gib-with-signature": (
        lambda t: f"valko.PsfFile({str(sparse(t / 'w.psf', 2 * GIB, bytes([0, 0, 4, 0])))!r})",
        "ParseError", "missing Clarissa trailer"),
    "ngpsf-fifo": (lambda t: f"valko.NgpsfFile({str(fifo(t / 'w.psfxl'))!r})", "FileError", FIFO),
    "ngpsf-dev-zero": (lambda t: "valko.NgpsfFile('/dev/zero')", "FileError", CHAR),
    "ngpsf-2gib-sparse": (lambda t: f"valko.NgpsfFile({str(sparse(t / 'w.psfxl', 2 * GIB))!r})", "ParseError",
                          "magic missing"),
    # the disk cache of tables
    "cache-fifo": (lambda t: cache_file(t, fifo), "FileError", FIFO),
    "cache-dev-zero": (lambda t: cache_file(t, lambda p: p.symlink_to("/dev/zero")), "FileError", CHAR),
    "cache-2gib-sparse": (lambda t: cache_file(t, lambda p: sparse(p, 2 * GIB)), "CacheError", "not a table file"),
    "cache-2gib-small-header": (lambda t: cache_file(t, lambda p: sparse(p, 2 * GIB, table_header(100))),
                                "CacheError", "header announces 100 payload bytes but 2147483592 follow"),
    # saved tables (.vlut zip archives)
    "vlut-fifo": (lambda t: load(fifo(t / "w.vlut")), "FileError", FIFO),
    "vlut-dev-zero": (lambda t: load("/dev/zero"), "FileError", CHAR),
    "vlut-2gib-sparse": (lambda t: load(sparse(t / "w.vlut", 2 * GIB)), "ParseError",
                         "not a table written by Lut.save"),
    "vlut-bomb-of-zeros": (lambda t: load(vlut(t, zeros_member("table.bin", BOMB))), "ParseError",
                           "does not start with a table header"),
    "vlut-bomb-behind-a-header": (
        lambda t: load(vlut(t, zeros_member("table.bin", BOMB, head=table_header(BOMB - 56)))),
        "ParseError", "more than a table of 0x0x0x0x0 points takes"),
    "vlut-member-larger-than-declared": (
        lambda t: load(vlut(t, zeros_member("table.bin", BOMB, declared=1000))),
        "ParseError", "table.bin holds more than the 1000 bytes the archive declares for it"),
    "vlut-meta-bomb": (lambda t: load(vlut(t, zeros_member("meta.json", BOMB))), "ParseError",
                       "meta.json declares 536870912 bytes, more than a table's description takes"),
    # the disk cache's noise grids (an npz beside a table)
    "noise-cache-fifo": (lambda t: noise_cache(fifo(t / "k.noise.npz")), "FileError", FIFO),
    "noise-cache-bomb": (lambda t: noise_cache(raw_zip(t / "k.noise.npz", [zeros_member("sth.npy", BOMB)])),
                         "ParseError", "sth.npy declares 536870912 bytes, more than one grid of the table's shape"),
    # the cache key's walk through the model files
    "key-8000-deep-chain": (lambda t: cache_key(chain(t, 8000)), None, None),
    "key-fifo": (lambda t: cache_key(model_card(t, str(fifo(t / "p.inc")))), "FileError", FIFO),
    "key-dev-zero": (lambda t: cache_key(model_card(t, "/dev/zero")), "FileError", CHAR),
    "key-2gib-sparse": (lambda t: cache_key(model_card(t, str(sparse(t / "big.inc", 2 * GIB)))), "FileError",
                        "hold more than 1073741824 bytes in all"),
    "key-diamond": (lambda t: cache_key(include_diamond(t, 40, BOTTOM)), None, None),
    # the native model reader
    "native-diamond": (lambda t: dc_solver(model_card(t, str(include_diamond(t, 40, BOTTOM)))), None, None),
    "native-fifo": (lambda t: dc_solver(model_card(t, str(fifo(t / "p.inc")))), "ModelError", FIFO),
    "native-top-fifo": (lambda t: dc_solver(fifo(t / "top.lib")), "ModelError", FIFO),
    "native-dev-zero": (lambda t: dc_solver(model_card(t, "/dev/zero")), "ModelError", CHAR),
    "native-2gib-sparse": (lambda t: dc_solver(model_card(t, str(sparse(t / "big.inc", 2 * GIB)))), "ModelError",
                           "hold more than 1073741824 bytes in all"),
    # the kit flattener
    "flatten-lib-diamond": (lambda t: flatten(lib_diamond(t, 40), "s0"), "FileError", TOO_LARGE),
    "flatten-include-diamond": (lambda t: flatten(kit(t, f".include {include_diamond(t, 40, BOTTOM)}\n")),
                                "FileError", TOO_LARGE),
    "flatten-include-cycle": (lambda t: flatten(kit(t, f".include {chain(t, 3, '.include c1.inc' + chr(10))}\n")),
                              "FileError", "cycle detected while flattening PDK: .*c1.inc includes itself"),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_reproducer_is_refused_within_bounds(case, tmp_path):
    setup, cls, message = CASES[case]
    code = setup(tmp_path)
    # 160 MiB of address space beyond the interpreter's: a fraction of what these files
    # take read whole, far below what the diamonds and the devices would.
    got = run_bounded(code, cwd=tmp_path, memory_mb=160, env={**os.environ, "HOME": str(tmp_path)})
    if cls is None:
        assert got == {"raised": None}
        return
    assert got["raised"] is not None, "no error"
    assert got["valko"] and cls in got["classes"], got
    assert re.search(message, got["message"]), got["message"]


def test_an_oversized_include_is_refused_by_its_errno(tmp_path):
    import valko
    big = sparse(tmp_path / "big.inc", 2 * GIB)
    with pytest.raises(valko.FileError) as e:
        valko.lut_cache_key(valko.LutConfig(model_file=str(model_card(tmp_path, str(big)))))
    assert e.value.errno == errno.EFBIG
