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
              header_body=None, header_endpos=None, extra=(), toc=None) -> bytes:
    """Binary PSF from a description. `types`, `sweeps`, `traces` are lists of encoded
    items (None leaves the section out); `extra` adds (id, body, inner) sections;
    `toc` overrides the section index as a list of (id, offset-or-section-index)."""
    data = bytearray(be32(signature))
    entries = []
    body = props(header) if header_body is None else header_body
    entries.append((0, len(data)))
    data += section(len(data), body, False, header_endpos)
    for sid, items, inner in ((1, types, True), (2, sweeps, False), (3, traces, True)):
        if items is None:
            continue
        entries.append((sid, len(data)))
        data += section(len(data), b"".join(items), inner)
    for sid, b, inner in extra:
        entries.append((sid, len(data)))
        data += section(len(data), b, inner)
    if toc is not None:
        entries = toc
    toc_offset = len(data)
    for sid, off in entries:
        data += be32(sid) + be32(off)
    data += b"Clarissa" + be32(toc_offset)
    return bytes(data)


def trailer_only(body: bytes, signature=0x200, toc_offset=None, toc=b"") -> bytes:
    """Raw file: signature, body, index bytes, trailer (for the size/trailer/TOC checks)."""
    data = be32(signature) + body
    off = len(data) if toc_offset is None else toc_offset
    return data + toc + b"Clarissa" + be32(off)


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

