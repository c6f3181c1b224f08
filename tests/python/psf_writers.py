"""Writers of PSF test files: binary PSF / PSFXL metadata built from a description,
PSFXL companion files built from tagged records, and Blosc1 frames made by the `blosc`
package (the reference implementation)."""

from __future__ import annotations

import os
import struct
from contextlib import contextmanager

import numpy as np

# Chunk ids of the binary format.
TYPE, GROUP, STRUCT_END, SECTION, INNER = 16, 17, 18, 21, 22
PROP_STR, PROP_INT, PROP_DBL = 33, 34, 35


def be32(v: int) -> bytes:
    return struct.pack(">I", v & 0xFFFFFFFF)


def pstr(s) -> bytes:
    b = s.encode() if isinstance(s, str) else bytes(s)
    return be32(len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def prop(name, value) -> bytes:
    if isinstance(value, (str, bytes)):
        return be32(PROP_STR) + pstr(name) + pstr(value)
    if isinstance(value, int):
        return be32(PROP_INT) + pstr(name) + struct.pack(">i", value)
    return be32(PROP_DBL) + pstr(name) + struct.pack(">d", value)


def props(items) -> bytes:
    return b"".join(prop(n, v) for n, v in items)


def typedef(tid, name, data_type, members=(), properties=(), end_chunk=True) -> bytes:
    out = be32(TYPE) + be32(tid) + pstr(name) + be32(0) + be32(data_type)
    if data_type == 16:
        out += b"".join(members) + (be32(STRUCT_END) if end_chunk else b"")
    return out + props(properties)


def typeref(rid, name, type_id, properties=()) -> bytes:
    return be32(TYPE) + be32(rid) + pstr(name) + be32(type_id) + props(properties)


def group(gid, name, members, count=None) -> bytes:
    n = len(members) if count is None else count
    return be32(GROUP) + be32(gid) + pstr(name) + struct.pack(">i", n) + b"".join(members)


def section(offset: int, body: bytes, inner: bool, endpos=None) -> bytes:
    """A section at absolute `offset`: container header, optional inner header, body."""
    head = 8 + (8 if inner else 0)
    end = offset + head + len(body)
    out = be32(SECTION) + be32(end if endpos is None else endpos)
    if inner:
        out += be32(INNER) + be32(end)
    return out + body


def build_psf(header=(), types=None, sweeps=None, traces=None, signature=0x200,
              header_body=None, header_endpos=None, extra=(), toc=None, spectre=False) -> bytes:
    """Binary PSF from a description. `types`, `sweeps`, `traces` are lists of encoded
    items (None leaves the section out); `extra` adds (id, body, inner) sections;
    `toc` overrides the section index as a list of (id, offset-or-section-index).
    `spectre` lays the sections out as the simulator does: each one after the first
    preceded by its id word and the word 15 after the last, every section's endpos
    pointing past the word that follows it, and a (here empty) lookup table after the
    item list of a section with an inner container."""
    data = bytearray(be32(signature))
    entries = []
    body = props(header) if header_body is None else header_body
    entries.append((0, len(data)))
    data += section(len(data), body, False, header_endpos)
    last_end_field = 8  # where the previous section's endpos is written

    def place(sid, b, inner):
        nonlocal last_end_field
        if spectre:
            data.extend(be32(sid))
            data[last_end_field:last_end_field + 4] = be32(len(data))
        entries.append((sid, len(data)))
        last_end_field = len(data) + 4
        data.extend(section(len(data), b, inner))
        if spectre and inner:  # an empty lookup table after the item list
            data.extend(be32(19) + be32(0))

    for sid, items, inner in ((1, types, True), (2, sweeps, False), (3, traces, True)):
        if items is None:
            continue
        place(sid, b"".join(items), inner)
    for sid, b, inner in extra:
        place(sid, b, inner)
    if spectre:
        data.extend(be32(15))
        data[last_end_field:last_end_field + 4] = be32(len(data))
    if toc is not None:
        entries = toc
    toc_offset = len(data)
    for sid, off in entries:
        data += be32(sid) + be32(off)
    data += b"Clarissa" + be32(toc_offset)
    return bytes(data)


# ---------------------------------------------------------------------------- VALUE

INT8, STRING, INT32, DOUBLE, COMPLEX, STRUCT = 1, 2, 5, 11, 12, 16
ZERO_PAD, SECTION_END = 20, 15


def encode(code, value, members=()) -> bytes:
    """One value of a data type; a struct's value is a sequence of its members' values,
    `members` the members' codes."""
    if code in (INT8, INT32):
        return struct.pack(">i", value)
    if code == STRING:
        return pstr(value)
    if code == DOUBLE:
        return struct.pack(">d", value)
    if code == COMPLEX:
        return struct.pack(">dd", value.real, value.imag)
    if code == STRUCT:
        return b"".join(encode(c, v) for c, v in zip(members, value))
    raise ValueError(code)


def value_entry(vid, name, type_id, value_bytes, properties=()) -> bytes:
    """An entry of a non-swept VALUE section: the value comes before the properties."""
    return be32(TYPE) + be32(vid) + pstr(name) + be32(type_id) + value_bytes + props(properties)


def point(sweep_id, x, items) -> bytes:
    """One sweep point of the point-by-point layout: `items` are (chunk, id, value bytes)
    in trace order (chunk 16 for a trace, 17 for a group with its members' bytes joined)."""
    return be32(TYPE) + be32(sweep_id) + struct.pack(">d", x) + b"".join(
        be32(chunk) + be32(i) + v for chunk, i, v in items)


def windows(offset, window, sweep, columns, per_window=None, pad_to=None, end=True) -> bytes:
    """Body of a windowed VALUE section placed at absolute `offset`: an optional zero pad
    that puts the first window at a multiple of `pad_to`, then windows of up to
    `per_window` points (at most (window - 8) / 8), each the header (chunk 16, capacity
    and point count) and `window`-byte slots: the sweep's, then one per column of
    big-endian doubles, the last 8 bytes short so that a window takes `window` bytes per
    slot in all; the section end word last (unless `spectre` placement adds it). Slots
    are filled with NaN past the points they hold."""
    body = bytearray()
    if pad_to:
        here = offset + 8 + 8  # section header, then the pad chunk's own two words
        n = (-here) % pad_to
        body += be32(ZERO_PAD) + be32(n) + b"\0" * n
    per = per_window or (window - 8) // 8
    fill = struct.pack(">d", float("nan"))
    for start in range(0, len(sweep), per):
        n = min(per, len(sweep) - start)
        body += be32(TYPE) + be32((((window - 8) // 8) << 16) | n)
        cols = [sweep, *columns]
        for k, col in enumerate(cols):
            slot = np.asarray(col[start:start + n], dtype=">f8").tobytes()
            room = window - (8 if k == len(cols) - 1 else 0)  # the header took 8 bytes of the window
            body += slot + fill * ((room - len(slot)) // 8)
    return bytes(body + (be32(SECTION_END) if end else b""))


def windowed_psf(header, types, sweeps, traces, window, sweep, columns, signature=0x400) -> bytes:
    """A swept file with its values in windows, laid out as the simulator does (`spectre`
    placement, the first window page-aligned to `window`)."""
    header = [*header, ("PSF window size", window)]
    probe = build_psf(header, types, sweeps, traces, signature=signature, extra=[(4, b"", False)], spectre=True)
    toc_offset = struct.unpack(">I", probe[-4:])[0]
    offset = dict(struct.unpack(">II", probe[i:i + 8]) for i in range(toc_offset, len(probe) - 12, 8))[4]
    body = windows(offset, window, sweep, columns, pad_to=window, end=False)
    return build_psf(header, types, sweeps, traces, signature=signature, extra=[(4, body, False)], spectre=True)


def trailer_only(body: bytes, signature=0x200, toc_offset=None, toc=b"") -> bytes:
    """Raw file: signature, body, index bytes, trailer (for the size/trailer/TOC checks)."""
    data = be32(signature) + body
    off = len(data) if toc_offset is None else toc_offset
    return data + toc + b"Clarissa" + be32(off)


def sequential_psf(sections, signature=0x400) -> bytes:
    """A metadata file without trailer: the header container after the signature word,
    then each section's id word and container, every container's end pointing at the next
    container; a value section that runs past the file closes it. `sections` are
    (id, body, inner) after the header's (0, body, False)."""
    data = bytearray(be32(signature))
    for i, (_sid, body, inner) in enumerate(sections):
        start = len(data)
        head = 16 if inner else 8
        nxt = sections[i + 1][0] if i + 1 < len(sections) else 4
        end = start + head + len(body) + 4
        data += be32(SECTION) + be32(end)
        if inner:
            data += be32(INNER) + be32(start + head + len(body))
        data += body + be32(nxt)
    return bytes(data + be32(SECTION) + be32(0xFFFFFFFF))


def psfxl_located(ref: bytes, offset: int, count: int, x=(0.0, 1.0), y=(0.0, 1.0)) -> bytes:
    """A trace of a PSFXL metadata file followed by where its record stands in the
    companion (the offset of the 0 byte before its tag), its count, time and value range."""
    return ref + be32(36) + struct.pack(">QQdddd", offset, count, x[0], x[1], y[0], y[1])


# ---------------------------------------------------------------------------- Blosc


@contextmanager
def blosc_env(split=None, blocksize=None):
    """c-blosc reads BLOSC_SPLITMODE / BLOSC_BLOCKSIZE at each compression call."""
    saved = {k: os.environ.get(k) for k in ("BLOSC_SPLITMODE", "BLOSC_BLOCKSIZE")}
    try:
        os.environ["BLOSC_SPLITMODE"] = {None: "AUTO", True: "ALWAYS", False: "NEVER"}[split]
        if blocksize:
            os.environ["BLOSC_BLOCKSIZE"] = str(blocksize)
        else:
            os.environ.pop("BLOSC_BLOCKSIZE", None)
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def blosc_frame(values, shuffle=True, clevel=9, split=None, blocksize=None) -> bytes:
    import blosc

    arr = np.ascontiguousarray(values, dtype="<f8")
    with blosc_env(split, blocksize):
        return blosc.compress(arr.tobytes(), typesize=8, cname="blosclz",
                              shuffle=blosc.SHUFFLE if shuffle else blosc.NOSHUFFLE, clevel=clevel)


def frame_flags(frame: bytes) -> int:
    return frame[2]


def frame_cbytes(frame: bytes) -> int:
    return struct.unpack_from("<I", frame, 12)[0]


def blosc_values(data: bytes, start: int) -> np.ndarray:
    """A frame decoded by the blosc package itself, as the independent answer."""
    import blosc

    cbytes = frame_cbytes(data[start:start + 16])
    return np.frombuffer(blosc.decompress(data[start:start + cbytes]), dtype="<f8")


def raw_f64(values) -> bytes:
    return np.ascontiguousarray(values, dtype="<f8").tobytes()


# ---------------------------------------------------------------------------- PSFXL


def ngpsf(records, magic=b"\0!ngpsf-xl1\n") -> bytes:
    """Companion file: the magic line, then per record its tag text, a line feed and its
    payload bytes. Records are (tag, payload) pairs."""
    out = bytearray(magic)
    for tag, payload in records:
        out += tag.encode() + b"\n" + payload
    return bytes(out)


def offsets(records, magic=b"\0!ngpsf-xl1\n"):
    """(tag offset, payload_start) of each record as `ngpsf` lays them out."""
    pos = len(magic)
    res = []
    for tag, payload in records:
        res.append((pos, pos + len(tag) + 1))
        pos += len(tag) + 1 + len(payload)
    return res


# ---------------------------------------------------------------------------- PSFASCII

SWEPT_ASCII = """HEADER
"PSFversion" "1.00"
"PSF sweep points" 3
"simulator" "spectre"
"tstop" 2e-9
TYPE
"sweep" FLOAT DOUBLE PROP( "key" "sweep" )
"V" FLOAT DOUBLE PROP( "units" "V" )
"I" FLOAT DOUBLE
"C" COMPLEX DOUBLE
"S" STRUCT( "a" FLOAT DOUBLE * "b" INT LONG )
SWEEP
"time" "sweep" PROP( "units" "s" )
TRACE
"vout" "V"
"grp" GROUP 2
"ia" "I"
"ib" "I"
"z" "C"
"st" "S"
VALUE
"time" 0
"vout" 0.5 "ia" 1 "ib" -1e-3 "z" 1.5 2.5 "st" 7 8
"time" 1e-9
"vout" 0.75 "ia" 2 "ib" -2e-3 "z" 3.5 -4.5 "st" 9 10
"time" 2e-9
"vout" 1.0 "ia" 3 "ib" -3e-3 "z" 5.5 6.5 "st" 11 12
END
"""

UNSWEPT_ASCII = """HEADER
"PSFversion" "1.00"
TYPE
"V" FLOAT DOUBLE
"T" INT BYTE
SWEEP
TRACE
"v1" "V"
"flag" "T"
VALUE
"v1" 1.25
"flag" 3
"extra" 4.5
"label" "hello"
END
"""

# The forms a simulator writes: complex values in parentheses, struct values in
# parentheses, a group's values under the group's name, SINGLE precision, STRING and ARRAY
# types, info entries naming their type with a property block after the value, nan and inf.
SIMULATOR_SWEPT_ASCII = """HEADER
"PSFversion" "1.00"
TYPE
"sweep" FLOAT DOUBLE PROP( "key" "sweep" )
"V" FLOAT SINGLE PROP( "units" "V" )
"C" COMPLEX SINGLE PROP( "units" "A" )
"N" STRUCT(
"flicker" FLOAT DOUBLE PROP( "units" "V^2/Hz" )
"pole" COMPLEX DOUBLE PROP( "units" "Hz" )
"n" INT LONG
) PROP( "key" "inst" )
SWEEP
"freq" "sweep" PROP( "units" "Hz" )
TRACE
"grp" GROUP 2
"out" "V"
"in\\<1\\>" "C"
"R1" "N"
VALUE
"freq" 1.00000
"grp" 0.5
(1.25 -2.5)
"R1" (
1e-20
(3 -4)
7
)
"freq" 10.0000
"grp" nan
(inf -inf)
"R1" ( 2e-20 (5 6) 8 )
END
"""

SIMULATOR_INFO_ASCII = """HEADER
"analysis type" "info"
TYPE
"dB" FLOAT DOUBLE PROP( "units" "dB" )
"state" STRING *
"inst" STRUCT(
"kind" STRING *
"files" ARRAY ( * ) STRING *
"gm" FLOAT DOUBLE PROP( "units" "S" )
"region" INT BYTE
)
VALUE
"margin" "dB" 12.5 PROP( "info" "found" )
"stb" "state" "stable"
"M1" "inst" ( "nmos" ( "a.psf" "b.psf" ) 1.5e-3 2 ) PROP( "model" "nch" )
"M2" "inst" ( "pmos" ( ) -inf 3 )
END
"""

