"""Charts of any quantity against any other along Vgs: one curve per length of a table, or
per corner and temperature of a family."""

from __future__ import annotations

import os
from types import ModuleType
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _lookup
from ._core import InvalidArgumentError

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from ._family import LutFamily
    from ._lut import Lut

PathArg = Optional[Union["os.PathLike[str]", str]]
# (label, x values, y values) of one drawn curve
Curve = Tuple[str, NDArray[np.float64], NDArray[np.float64]]

_LABELS = {
    "vgs": "Vgs (V)", "vds": "Vds (V)", "id": "Id (A)", "gm": "gm (S)", "gds": "gds (S)",
    "gm_id": "gm/Id (1/V)", "gm_gds": "gm/gds (V/V)", "id_w": "Id/W (A/m)", "ft": "fT (Hz)",
    "gm_cgg": "gm/Cgg (rad/s)", "cgg_w": "Cgg/W (F/m)", "cgg": "Cgg (F)", "gds_id": "gds/Id (1/V)",
    "vth": "Vth (V)", "vdsat": "Vdsat (V)", "gamma": "γ (thermal noise factor)", "fco": "flicker corner (Hz)",
    "sth": "thermal noise (A²/Hz)", "sfl": "flicker noise at 1 Hz (A²/Hz)", "gm_w": "gm/W (S/m)",
}


def _label(name: str, pmos: bool) -> str:
    text = _LABELS.get(name, name)
    if pmos and name in ("vgs", "vds"):
        text = text.replace("Vgs", "|Vgs|").replace("Vds", "|Vds|")
    return text


def _log_fits(values: List[NDArray[np.float64]]) -> bool:
    v = np.concatenate([np.ravel(a) for a in values]) if values else np.array([])
    v = v[np.isfinite(v)]
    return v.size > 1 and bool(np.all(v > 0)) and v.max() / v.min() > 100.0


def _curve(lut: Lut, x: str, y: str, at: Dict[str, Any]) -> Tuple[NDArray[np.float64], NDArray[np.float64]]:
    """x and y along the whole Vgs axis at `at`, only the points of x's branch."""
    f = lut.fields
    c = _lookup._normalise_at(f, at, ("vgs",))
    pos = f.positions(c)
    xs = f.interpolate(f.field(x), c, pos=pos)
    ys = f.interpolate(f.field(y), c, pos=pos)
    if x in _lookup._ABOVE_PEAK or x in _lookup._BELOW_PEAK:
        keep = _lookup._branch(xs, x)
    else:
        keep = np.isfinite(xs)
    keep &= np.isfinite(ys)
    return xs[keep], ys[keep]


def _figure(path: PathArg) -> Tuple[ModuleType, Figure, Axes]:
    import matplotlib
    if path is not None and matplotlib.get_backend().lower() not in ("agg", "pdf", "svg", "ps", "cairo"):
        matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6.4, 4.8), constrained_layout=True)
    return plt, fig, ax


def _finish(fig: Figure, ax: Axes, curves: List[Curve], x: str, y: str, pmos: bool, title: str,
            path: PathArg) -> Figure:
    if not curves:
        raise InvalidArgumentError(f"nothing to draw: {y} against {x} has no finite point")
    ax.set_xscale("log" if _log_fits([c[1] for c in curves]) else "linear")
    ax.set_yscale("log" if _log_fits([c[2] for c in curves]) else "linear")
    ax.set(xlabel=_label(x, pmos), ylabel=_label(y, pmos), title=title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize="small")
    if path is not None:
        fig.savefig(os.fspath(path), dpi=110)
    return fig


def _default_vds(lut: Lut, vds: Optional[float]) -> float:
    if vds is not None:
        return vds
    axis = lut.fields.axes["vds"]
    return float(axis[np.argmin(np.abs(axis - (axis[0] + axis[-1]) / 2))])


def plot_lut(lut: Lut, path: PathArg, *, x: Optional[str], y: Optional[str], l: Optional[ArrayLike],
             vds: Optional[float], vbs: Optional[float], w: Optional[float]) -> Figure:
    if x is None or y is None:
        raise InvalidArgumentError("give both x and y (or neither, for the four standard charts)")
    f = lut.fields
    vds = _default_vds(lut, vds)
    lengths = f.axes["l"] if l is None else np.atleast_1d(np.asarray(l, dtype=float))
    pmos = lut.table.device_type == "pmos"
    plt, fig, ax = _figure(path)
    cmap = plt.get_cmap("viridis")
    curves = []
    for k, length in enumerate(lengths):
        xs, ys = _curve(lut, x, y, {"l": float(length), "vds": vds, "vbs": vbs, "w": w})
        if xs.size:
            curves.append((f"L = {length * 1e6:.3g} µm", xs, ys))
            ax.plot(xs, ys, color=cmap(k / max(1, len(lengths) - 1)), label=curves[-1][0])
    title = f"{lut.table.device_type.upper()}, {'|Vds|' if pmos else 'Vds'} = {vds:.3g} V"
    return _finish(fig, ax, curves, x, y, pmos, title, path)


def plot_family(family: LutFamily, path: PathArg, *, x: str, y: str, l: Optional[float],
                vds: Optional[float], vbs: Optional[float], w: Optional[float]) -> Figure:
    first = family[family.keys()[0]]
    f = first.fields
    if l is None:
        if len(f.axes["l"]) != 1:
            raise InvalidArgumentError("give l= (one length: the family's curves are one per corner and temperature)")
        l = float(f.axes["l"][0])
    vds = _default_vds(first, vds)
    pmos = family.device_type == "pmos"
    plt, fig, ax = _figure(path)
    cmap = plt.get_cmap("tab10")
    curves = []
    for k, key in enumerate(family.keys()):
        xs, ys = _curve(family[key], x, y, {"l": float(l), "vds": vds, "vbs": vbs, "w": w})
        if xs.size:
            curves.append((family.label(key), xs, ys))
            ax.plot(xs, ys, color=cmap(k % 10), label=curves[-1][0])
    title = f"{family.device_type.upper()}, L = {float(l) * 1e6:.3g} µm, {'|Vds|' if pmos else 'Vds'} = {vds:.3g} V"
    return _finish(fig, ax, curves, x, y, pmos, title, path)
