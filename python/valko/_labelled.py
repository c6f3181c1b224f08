"""Tables as labelled arrays (xarray) and as files the user names.

A saved table is a zip archive: ``table.bin`` (the table's checksummed bytes, the same
encoding as the disk cache), ``meta.json`` (the format, the configuration's arguments) and,
for a table with noise grids, ``noise.npz``. A family adds one directory per member.
"""

from __future__ import annotations

import io
import json
import os
import zipfile
from types import ModuleType
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._core import InvalidArgumentError, LutConfig, ParseError, TransistorLut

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


def _read_member(z: zipfile.ZipFile, prefix: str, meta: Dict[str, Any]) -> Lut:
    from ._lut import Lut
    table = TransistorLut.__new__(TransistorLut)
    try:
        table.__setstate__(z.read(prefix + "table.bin"))
    except ValueError as e:
        raise ParseError(f"not a table: {e}") from None
    cfg = None if meta.get("config") is None else config_from_arguments(meta["config"])
    noise = None
    if meta.get("noise"):
        with np.load(io.BytesIO(z.read(prefix + "noise.npz"))) as f:
            noise = {k: np.array(f[k]) for k in meta["noise"]}
    return Lut(table, cfg, noise)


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


def _open(path: PathArg) -> Tuple[zipfile.ZipFile, Dict[str, Any]]:
    path = os.fspath(path)
    try:
        z = zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        raise ParseError(f"{path} is not a table written by Lut.save or LutFamily.save") from None
    try:
        meta = json.loads(z.read("meta.json"))
    except (KeyError, ValueError):
        z.close()
        raise ParseError(f"{path} is not a table written by Lut.save or LutFamily.save") from None
    if meta.get("format") != FORMAT or meta.get("version") != VERSION:
        z.close()
        raise ParseError(f"{path}: unknown table file format {meta.get('format')!r} version {meta.get('version')!r}")
    return z, meta


def load_lut(path: PathArg) -> Lut:
    z, meta = _open(path)
    with z:
        if meta["kind"] != "table":
            raise InvalidArgumentError(f"{os.fspath(path)} holds a family of tables: read it with LutFamily.load")
        return _read_member(z, "", meta["member"])


def load_family(path: PathArg) -> LutFamily:
    from ._family import LutFamily
    z, meta = _open(path)
    with z:
        if meta["kind"] != "family":
            raise InvalidArgumentError(f"{os.fspath(path)} holds a single table: read it with Lut.load")
        members = {}
        for n, m in enumerate(meta["members"]):
            members[(m["section"], m["temp"])] = _read_member(z, f"m{n}/", m)
        return LutFamily(members, meta["sections"], meta["temps"])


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
