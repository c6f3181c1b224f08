"""Tables as labelled arrays (xarray) and as files the user names.

A saved table is a zip archive: ``table.bin`` (the table's checksummed bytes, the same
encoding as the disk cache), ``meta.json`` (the format, the configuration's arguments) and,
for a table with noise grids, ``noise.npz``. A family adds one directory per member.
"""

from __future__ import annotations

import contextlib
import copy
import io
import json
import os
import zipfile
import zlib
from types import ModuleType
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._core import Error, InvalidArgumentError, LutConfig, ParseError, TransistorLut
from ._files import file_error, open_regular

if TYPE_CHECKING:
    import xarray

    from ._family import LutFamily
    from ._lut import Lut

PathArg = Union["os.PathLike[str]", str]

FORMAT = "valko-lut"
VERSION = 1

UNITS = {"id": "A", "gm": "S", "gds": "S", "cgg": "F", "cgs": "F", "cgd": "F", "cgb": "F", "cbs": "F",
         "cbd": "F", "gmbs": "S", "gbd": "S", "gbs": "S", "vth": "V", "vdsat": "V", "von": "V", "ft": "Hz",
         "sth": "A^2/Hz", "sfl": "A^2/Hz", "gamma": "1", "fco": "Hz",
         "id_terminal": "A", "cdd": "F", "css": "F", "capbd": "F", "capbs": "F", "cgdo": "F", "cgso": "F",
         "cgbo": "F", "cgg_total": "F", "cdd_total": "F", "css_total": "F"}
AXIS_UNITS = {"w": "m", "vbs": "V", "l": "m", "vgs": "V", "vds": "V"}


def config_arguments(cfg: LutConfig) -> Dict[str, Any]:
    """The keyword arguments that rebuild ``cfg`` with ``LutConfig(**args)`` (same cache key)."""
    def values(many: Optional[Sequence[float]], one: float) -> List[float]:
        return [float(v) for v in (many if many is not None else [one])]

    return {
        "device_type": cfg.device_type,
        "widths_values": values(cfg.widths, cfg.width),
        "lengths_values": values(cfg.lengths, cfg.length),
        "vbs_values": values(cfg.vbs_values, cfg.vbs),
        "vgs": tuple(float(v) for v in cfg.vgs),
        "vds": tuple(float(v) for v in cfg.vds),
        "model_card": cfg.model_card,
        "model_file": cfg.model_file,
        "model_section": cfg.model_section,
        "model_name": cfg.model_name,
        "subcircuit": cfg.subcircuit,
        "width_param": cfg.width_param,
        "length_param": cfg.length_param,
        "model_includes": [tuple(x) for x in cfg.model_includes],
        "device_name": cfg.device_name,
        "op_params": list(cfg.op_params),
        "use_native_bsim4": cfg.use_native_bsim4,
        "subcircuit_name": cfg._subcircuit_name,
        "use_dc_solver": cfg.use_dc_solver,
        "temp": cfg.temp,
        "params": dict(cfg.params),
        "instance_params": dict(cfg.instance_params),
    }


def config_from_arguments(args: Dict[str, Any]) -> LutConfig:
    a = dict(args)
    a["vgs"] = tuple(a["vgs"])
    a["vds"] = tuple(a["vds"])
    a["model_includes"] = [tuple(x) for x in a["model_includes"]]
    return LutConfig(**a)


def replace_config(cfg: LutConfig, **changes: Any) -> LutConfig:
    """A copy of ``cfg`` with some arguments changed (e.g. model_section, temp)."""
    args = config_arguments(cfg)
    unknown = set(changes) - set(args)
    if unknown:
        raise TypeError(f"not LutConfig arguments: {sorted(unknown)}")
    args.update(changes)
    return config_from_arguments(args)


# ---------------------------------------------------------------------------- files

def _write_member(z: zipfile.ZipFile, prefix: str, lut: Lut) -> Dict[str, Any]:
    z.writestr(prefix + "table.bin", lut.table.__getstate__())
    if lut.noise:
        buf = io.BytesIO()
        # numpy's stub checks **kwds against its allow_pickle: bool as well
        np.savez(buf, **lut.noise)  # type: ignore[arg-type]
        z.writestr(prefix + "noise.npz", buf.getvalue())
    return {"config": None if lut.config is None else config_arguments(lut.config),
            "noise": sorted(lut.noise)}


def save_lut(lut: Lut, path: PathArg) -> None:
    path = os.fspath(path)
    tmp = path + ".part"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as z:
        meta = {"format": FORMAT, "version": VERSION, "kind": "table", "member": _write_member(z, "", lut)}
        z.writestr("meta.json", json.dumps(meta, indent=1))
    os.replace(tmp, path)


def save_family(family: LutFamily, path: PathArg) -> None:
    path = os.fspath(path)
    tmp = path + ".part"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as z:
        members = []
        for n, (key, lut) in enumerate(family.items()):
            m = _write_member(z, f"m{n}/", lut)
            m["section"], m["temp"] = key
            members.append(m)
        meta = {"format": FORMAT, "version": VERSION, "kind": "family", "sections": list(family.sections),
                "temps": list(family.temps), "members": members}
        z.writestr("meta.json", json.dumps(meta, indent=1))
    os.replace(tmp, path)


# Reading is the other side of a trust boundary: a file named by the user may be damaged,
# hand-made or hostile. It is opened only when it is a regular file (a FIFO would wait for
# a writer, a device never end); each member is read in bounded pieces and only up to the
# size the archive declares for it, which must itself fit what the member can hold (the
# table's axes bound its grids), so a small archive that inflates to gigabytes is refused
# having inflated at most one piece more than it declares. Every fault is a valko.Error.

_CHUNK = 1 << 16
_META_LIMIT = 16 << 20  # meta.json: configurations and member lists, never near this
_NAMES_SLACK = 1 << 16  # a table file's strings (extracted names, derivative source)
_NOISE_LIMIT = 64  # noise grids of one table
_TABLE_HEADER = 8 + 8 + 8 + 32  # magic, format, payload length, SHA-256 (as the cache writes)


def _refused(path: str, what: str) -> ParseError:
    return ParseError(f"{path} is not a table written by Lut.save or LutFamily.save: {what}")


class _Archive:
    """The members of one archive, each read within its declared size."""

    def __init__(self, z: zipfile.ZipFile, path: str):
        self.z, self.path = z, path

    def info(self, name: str) -> zipfile.ZipInfo:
        try:
            return self.z.getinfo(name)
        except KeyError:
            raise _refused(self.path, f"it has no member {name}") from None

    def stream(self, info: zipfile.ZipInfo) -> Iterator[bytes]:
        """The member's bytes in pieces; a member that holds more than it declares is refused
        after one byte more (zipfile itself would inflate all of it at once, then cut it)."""
        # Read as if it declared one byte more (and with the checksum checked here, at the
        # end), so that a member holding more than it declares shows it.
        probe = copy.copy(info)
        probe.file_size = info.file_size + 1
        probe.CRC = None  # type: ignore[assignment]  # zipfile then checks nothing; checked below
        got, crc = 0, 0
        try:
            with self.z.open(probe) as f:
                while True:
                    piece = f.read(min(_CHUNK, probe.file_size - got))
                    if not piece:
                        break
                    got += len(piece)
                    if got > info.file_size:
                        raise _refused(self.path, f"{info.filename} holds more than the {info.file_size} bytes "
                                                  "the archive declares for it")
                    crc = zlib.crc32(piece, crc)
                    yield piece
        except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError, RuntimeError, ValueError) as e:
            if isinstance(e, Error):
                raise
            raise _refused(self.path, f"{info.filename}: {e}") from None
        if got != info.file_size:
            raise _refused(self.path, f"{info.filename} holds {got} bytes, the archive declares {info.file_size}")
        if crc != info.CRC:
            raise _refused(self.path, f"{info.filename} does not match its CRC-32")

    def read(self, name: str, limit: int, what: str) -> bytes:
        info = self.info(name)
        if info.file_size > limit:
            raise _refused(self.path, f"{name} declares {info.file_size} bytes, more than {what} ({limit})")
        return b"".join(self.stream(info))

    def table(self, name: str) -> bytes:
        """A table's bytes: their header, then the five axes, tell how large the rest may be."""
        info = self.info(name)
        pieces = self.stream(info)
        buf = bytearray()

        def upto(n: int) -> None:
            while len(buf) < n:
                piece = next(pieces, b"")
                if not piece:
                    raise _refused(self.path, f"{name} ends after {len(buf)} of its {info.file_size} bytes")
                buf.extend(piece)

        upto(min(_TABLE_HEADER, info.file_size))
        if bytes(buf[:8]) != b"VALKOLUT" or info.file_size < _TABLE_HEADER:
            raise ParseError(f"not a table: {name} of {self.path} does not start with a table header")
        payload = int.from_bytes(buf[16:24], "little")
        if payload != info.file_size - _TABLE_HEADER:
            raise ParseError(f"not a table: {name} of {self.path} announces {payload} payload bytes, the archive "
                             f"declares {info.file_size - _TABLE_HEADER}")
        at, counts = _TABLE_HEADER, []
        for _ in range(5):
            upto(at + 8)
            n = int.from_bytes(buf[at:at + 8], "little")
            if n > (info.file_size - at - 8) // 8:
                raise ParseError(f"not a table: {name} of {self.path} has an axis of {n} values in "
                                 f"{info.file_size} bytes")
            counts.append(n)
            at += 8 + 8 * n
        nw, nb, nl, ng, nd = counts
        grid = 8 + 8 * nw * (1 + nb * (1 + nl * (1 + ng * (1 + nd))))
        most = at + 15 * grid + _NAMES_SLACK
        if info.file_size > most:
            raise ParseError(f"not a table: {name} of {self.path} declares {info.file_size} bytes, more than a table "
                             f"of {nw}x{nb}x{nl}x{ng}x{nd} points takes ({most})")
        for piece in pieces:
            buf.extend(piece)
        return bytes(buf)


def _json_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _check_member(m: Any, where: str, path: str) -> Dict[str, Any]:
    if not isinstance(m, dict):
        raise _refused(path, f"meta.json: {where} is not an object")
    cfg = m.get("config")
    if cfg is not None and not isinstance(cfg, dict):
        raise _refused(path, f"meta.json: the configuration of {where} is not an object")
    noise = m.get("noise", [])
    if not isinstance(noise, list) or not all(isinstance(n, str) for n in noise) or len(noise) > _NOISE_LIMIT:
        raise _refused(path, f"meta.json: the noise grids of {where} are not a list of at most "
                             f"{_NOISE_LIMIT} names")
    return m


def _check_meta(meta: Any, path: str) -> Dict[str, Any]:
    """meta.json's structure, as save_lut and save_family write it."""
    if not isinstance(meta, dict):
        raise _refused(path, "meta.json is not an object")
    if meta.get("format") != FORMAT or type(meta.get("version")) is not int or meta.get("version") != VERSION:
        raise ParseError(f"{path}: unknown table file format {meta.get('format')!r} version {meta.get('version')!r}")
    kind = meta.get("kind")
    if kind == "table":
        _check_member(meta.get("member"), "the table", path)
    elif kind == "family":
        sections, temps, members = meta.get("sections"), meta.get("temps"), meta.get("members")
        if not isinstance(sections, list) or not sections or \
                not all(s is None or isinstance(s, str) for s in sections):
            raise _refused(path, "meta.json: the family's sections are not a list of names")
        if not isinstance(temps, list) or not temps or not all(t is None or _json_number(t) for t in temps):
            raise _refused(path, "meta.json: the family's temperatures are not a list of numbers")
        if not isinstance(members, list) or len(members) != len(sections) * len(temps):
            raise _refused(path, "meta.json: the family does not list one member per section and temperature")
        for n, m in enumerate(members):
            _check_member(m, f"member {n}", path)
            if not (m.get("section") is None or isinstance(m.get("section"), str)) or \
                    not (m.get("temp") is None or _json_number(m.get("temp"))):
                raise _refused(path, f"meta.json: member {n} has no section name and temperature")
    else:
        raise _refused(path, f"meta.json: unknown kind {kind!r}")
    return meta


def _npy_most(shape: Tuple[int, ...]) -> int:
    """Bytes of a .npy file of float64 values of that shape, header included, at most."""
    return 8 * int(np.prod(shape, dtype=object)) + 4096


def _grids(npz: zipfile.ZipFile, where: str, names: Sequence[str], shape: Tuple[int, ...]) -> Dict[str, np.ndarray]:
    """Arrays of an npz archive by name, each read within its bound and required to have
    `shape`, checked from its header before numpy sizes anything by it."""
    grids = _Archive(npz, where)
    out = {}
    for k in names:
        f = io.BytesIO(grids.read(k + ".npy", _npy_most(shape), "one grid of the table's shape takes"))
        try:
            version = np.lib.format.read_magic(f)
            read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                           else np.lib.format.read_array_header_2_0)
            got, _, dtype = read_header(f)
            if tuple(got) != tuple(shape) or dtype.kind != "f" or dtype.itemsize > 8:
                raise _refused(where, f"grid {k} is {dtype} of shape {tuple(got)}, the table's shape is "
                                      f"{tuple(shape)}")
            f.seek(0)
            out[k] = np.array(np.load(f, allow_pickle=False), dtype=float)
        except (ValueError, EOFError, OSError, SyntaxError) as e:
            if isinstance(e, Error):
                raise
            raise _refused(where, f"grid {k}: {e}") from None
    return out


def _noise_grids(a: _Archive, prefix: str, names: List[str], shape: Tuple[int, ...]) -> Dict[str, np.ndarray]:
    """The noise grids of a member: an npz archive inside the archive, read by the same rules."""
    data = a.read(prefix + "noise.npz", len(names) * (_npy_most(shape) + 4096) + 4096, "its noise grids take")
    try:
        inner = zipfile.ZipFile(io.BytesIO(data))
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, ValueError) as e:
        raise _refused(a.path, f"{prefix}noise.npz: {e}") from None
    with inner:
        return _grids(inner, f"{a.path}: {prefix}noise.npz", names, shape)


def load_grids(path: str, names: Sequence[str], shape: Tuple[int, ...]) -> Dict[str, np.ndarray]:
    """Arrays of an npz file of the disk cache (the noise grids of a table), by the rules
    above: a regular file, each array within its bound and of the table's shape."""
    with open_regular(path) as f:
        try:
            z = zipfile.ZipFile(f)
        except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, ValueError, NotImplementedError) as e:
            raise _refused(path, str(e)) from None
        with z:
            return _grids(z, path, names, shape)


def _read_member(a: _Archive, prefix: str, meta: Dict[str, Any]) -> Lut:
    from ._lut import Lut
    table = TransistorLut.__new__(TransistorLut)
    try:
        table.__setstate__(a.table(prefix + "table.bin"))
    except ValueError as e:
        if isinstance(e, Error):
            raise
        raise ParseError(f"not a table: {e}") from None
    cfg = None
    if meta.get("config") is not None:
        try:
            cfg = config_from_arguments(meta["config"])
        except (KeyError, TypeError, ValueError, OverflowError, Error) as e:
            raise _refused(a.path, f"meta.json: the configuration does not rebuild a LutConfig: "
                                   f"{type(e).__name__}: {e}") from None
    noise = _noise_grids(a, prefix, meta["noise"], tuple(table.full_shape)) if meta.get("noise") else None
    return Lut(table, cfg, noise)


@contextlib.contextmanager
def _open(path: PathArg) -> Iterator[Tuple[_Archive, Dict[str, Any]]]:
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    with open_regular(path) as f:
        try:
            z = zipfile.ZipFile(f)
        except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, ValueError, NotImplementedError):
            raise ParseError(f"{path} is not a table written by Lut.save or LutFamily.save") from None
        except OSError as e:
            raise file_error(e, path) from None
        with z:
            a = _Archive(z, path)
            if "meta.json" not in z.NameToInfo:
                raise ParseError(f"{path} is not a table written by Lut.save or LutFamily.save")
            text = a.read("meta.json", _META_LIMIT, "a table's description takes")
            try:
                meta = json.loads(text)
            except (ValueError, RecursionError):
                raise ParseError(f"{path} is not a table written by Lut.save or LutFamily.save") from None
            yield a, _check_meta(meta, path)


def load_lut(path: PathArg) -> Lut:
    with _open(path) as (a, meta):
        if meta["kind"] != "table":
            raise InvalidArgumentError(f"{os.fspath(path)} holds a family of tables: read it with LutFamily.load")
        return _read_member(a, "", meta["member"])


def load_family(path: PathArg) -> LutFamily:
    from ._family import LutFamily
    with _open(path) as (a, meta):
        if meta["kind"] != "family":
            raise InvalidArgumentError(f"{os.fspath(path)} holds a single table: read it with Lut.load")
        members = {}
        for n, m in enumerate(meta["members"]):
            members[(m["section"], m["temp"])] = _read_member(a, f"m{n}/", m)
        try:
            return LutFamily(members, meta["sections"], meta["temps"])
        except InvalidArgumentError as e:
            raise _refused(a.path, f"meta.json: {e}") from None


# ---------------------------------------------------------------------------- xarray

def _xarray() -> ModuleType:
    try:
        import xarray
    except ImportError:
        raise ImportError("to_xarray() needs the optional package xarray: pip install xarray") from None
    return xarray


def _lut_variables(lut: Lut) -> Dict[str, np.ndarray]:
    f = lut.fields
    names = [n for n in f.available() if n not in lut.noise and n != "ft"]
    if lut.table.ft_source is not None:
        names.append("ft")
    names += list(lut.noise)
    return {n: f.grid(n) for n in names}


def lut_to_xarray(lut: Lut) -> xarray.Dataset:
    xr = _xarray()
    f = lut.fields
    dims = ("w", "vbs", "l", "vgs", "vds")
    coords = {a: (a, np.array(f.axes[a]), {"units": AXIS_UNITS[a]}) for a in dims}
    data = {n: (dims, np.array(v), {"units": UNITS.get(n, "")}) for n, v in _lut_variables(lut).items()}
    return xr.Dataset(data, coords=coords, attrs=_attrs(lut))


def _attrs(lut: Lut) -> Dict[str, Any]:
    cfg = lut.config
    attrs: Dict[str, Union[str, float]] = {"device_type": lut.table.device_type, "derivatives": lut.table.derivatives,
             "ft_source": lut.table.ft_source or "none",
             "conventions": "magnitudes for both polarities (PMOS: vgs = Vsg, vds = Vsd, vbs = Vsb); "
                            "id the channel current, id_terminal the drain terminal current, neither with "
                            "the simulator's gmin; cgg, cgs, cgd, cgb, cbs, cbd, cdd, css the intrinsic "
                            "capacitances as ngspice reports them (cgs, cgd, cgb, cbs, cbd transcapacitances), "
                            "capbd, capbs the junctions, cgdo, cgso, cgbo the overlaps, *_total each "
                            "terminal's whole capacitance"}
    if cfg is not None:
        attrs.update({"model_name": cfg.model_name, "model_file": cfg.model_file or "",
                      "model_section": cfg.model_section or "", "temp_celsius": 27.0 if cfg.temp is None else cfg.temp})
    return attrs


def family_to_xarray(family: LutFamily) -> xarray.Dataset:
    xr = _xarray()
    sets = []
    for s in family.sections:
        row = []
        for t in family.temps:
            ds = lut_to_xarray(family[(s, t)])
            row.append(ds.expand_dims(section=[s if s is not None else ""], temp=[27.0 if t is None else t]))
        sets.append(row)
    out = xr.combine_nested(sets, concat_dim=["section", "temp"], combine_attrs="drop_conflicts")
    out["temp"].attrs["units"] = "degC"
    return out
