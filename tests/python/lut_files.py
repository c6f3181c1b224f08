"""An encoder of cache files written independently of valko (Python `struct` and `hashlib`
only), so tests can build any TransistorLut by writing its file and loading it back.

A file: b"VALKOLUT", u64 format 3, u64 payload length, SHA-256 of the payload, payload: format 2's
(axes, id, gm, gds, the first twelve OP grids, names, device type, derivatives' source), then
id_terminal and the further OP grids."""

import hashlib
import struct

import numpy as np

OP_NAMES = ["cgg", "cgs", "cgd", "cgb", "cbs", "cbd", "gmbs", "gbd", "gbs", "vth", "vdsat", "von"]
LATER_OP_NAMES = ["cdd", "css", "capbd", "capbs", "cgdo", "cgso", "cgbo", "cgg_total", "cdd_total", "css_total"]


def _u64(n):
    return struct.pack("<Q", n)


def _f64s(values):
    # Through the integer bit patterns, so NaN payloads survive exactly.
    bits = [int(b) for b in np.ascontiguousarray(values, dtype="<f8").view("<u8")]
    return _u64(len(bits)) + struct.pack(f"<{len(bits)}Q", *bits)


def _grid(grid):
    """`grid`: a 5-D float array, or nested Python lists (any raggedness) of floats."""
    out = [_u64(len(grid))]
    for a in grid:
        out.append(_u64(len(a)))
        for b in a:
            out.append(_u64(len(b)))
            for c in b:
                out.append(_u64(len(c)))
                for row in c:
                    out.append(_f64s(row))
    return b"".join(out)


def nested_empty(n_w, n_vbs, n_l):
    """An unextracted OP grid as the simulator path leaves it: W x Vbs x L, no Vgs rows."""
    return [[[[] for _ in range(n_l)] for _ in range(n_vbs)] for _ in range(n_w)]


def key(name):
    """A well-formed cache key standing for `name`."""
    return "v5-" + hashlib.sha256(name.encode()).hexdigest()


def encode(widths, vbs_values, lengths, vgs, vds, id, gm, gds, ops=None, extracted=None,
           device_type="nmos", derivatives="finite-difference", id_terminal=None):
    """Bytes of a cache file. `ops` maps OP names to grids; missing names (and a missing
    id_terminal) are empty outer lists. `extracted` defaults to the names given in `ops` that
    hold values."""
    ops = ops or {}
    if extracted is None:
        extracted = [n for n in OP_NAMES + LATER_OP_NAMES if n in ops and not _is_unfilled(ops[n])]
    body = payload_v2(widths, vbs_values, lengths, vgs, vds, id, gm, gds, ops, extracted, device_type, derivatives)
    body += _grid([] if id_terminal is None else id_terminal)
    for name in LATER_OP_NAMES:
        body += _grid(ops.get(name, []))
    return framed(body)


# The cache file format this build reads.
FORMAT = 3


def framed(body, format=FORMAT):
    return b"VALKOLUT" + _u64(format) + _u64(len(body)) + hashlib.sha256(body).digest() + body


def payload_v2(widths, vbs_values, lengths, vgs, vds, id, gm, gds, ops=None, extracted=None,
               device_type="nmos", derivatives="finite-difference"):
    """The payload of format 2 (which ended with the derivatives' source)."""
    d = derivatives.encode("utf-8")
    return (payload_v1(widths, vbs_values, lengths, vgs, vds, id, gm, gds, ops, extracted)
            + _u64({"nmos": 0, "pmos": 1}[device_type]) + _u64(1) + _u64(len(d)) + d)


def payload_v1(widths, vbs_values, lengths, vgs, vds, id, gm, gds, ops=None, extracted=None):
    """The table part shared with the first file format (which was this alone: no header, no
    checksum, no device type)."""
    ops = ops or {}
    if extracted is None:
        extracted = [n for n in OP_NAMES if n in ops and not _is_unfilled(ops[n])]
    parts = [_f64s(widths), _f64s(vbs_values), _f64s(lengths), _f64s(vgs), _f64s(vds),
             _grid(id), _grid(gm), _grid(gds)]
    for name in OP_NAMES:
        parts.append(_grid(ops.get(name, [])))
    parts.append(_u64(len(extracted)))
    for s in extracted:
        b = s if isinstance(s, bytes) else s.encode("utf-8")
        parts.append(_u64(len(b)) + b)
    return b"".join(parts)


def _is_unfilled(grid):
    return all(len(c) == 0 for a in grid for b in a for c in b)


def write(path, **fields):
    data = encode(**fields)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return data
