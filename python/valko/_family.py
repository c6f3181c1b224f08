"""Families of tables: one configuration over model corners (library sections) and
temperatures, each member an ordinary :class:`Lut`."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._core import DesignResult, InvalidArgumentError, LutConfig

if TYPE_CHECKING:
    import xarray
    from matplotlib.figure import Figure

    from ._lut import Lut

Key = Tuple[Optional[str], Optional[float]]

# Which way is worse for each DesignResult attribute a worst case can be asked for.
_WORSE = {"gain": min, "gm": min, "gm_over_id": min, "w": max, "l": max, "vgs": max, "gds": max, "id": max}


class LutFamily:
    """Tables of one device over corners and temperatures: ``family[("ss", 125)]`` is a
    :class:`Lut`. Made by ``SimulationPool.generate_lut(cfg, sections=[...], temps=[...])``.

    ``sections`` and ``temps`` are the two axes of the family, in the order given (a ``None``
    section is the configuration's own, a ``None`` temperature ngspice's default 27 degrees C).
    """

    def __init__(self, members: Dict[Key, Lut], sections: Sequence[Optional[str]],
                 temps: Sequence[Optional[float]]) -> None:
        self.sections: List[Optional[str]] = list(sections)
        self.temps: List[Optional[float]] = list(temps)
        self._members: Dict[Key, Lut] = {}
        for s in self.sections:
            for t in self.temps:
                if (s, t) not in members:
                    raise InvalidArgumentError(f"the family has no member for section {s!r} at {t!r}")
                self._members[(s, t)] = members[(s, t)]
        first = next(iter(self._members.values()))
        for k, m in self._members.items():
            if tuple(m.table.shape) != tuple(first.table.shape) or m.device_type != first.device_type:
                raise InvalidArgumentError(f"member {k} does not share the grid of the others")

    # ------------------------------------------------------------------ members

    def __getitem__(self, key: Key) -> Lut:
        try:
            return self._members[key]
        except KeyError:
            raise KeyError(f"no member {key!r}; the family has sections {self.sections} "
                           f"and temps {self.temps}") from None

    def keys(self) -> List[Key]:
        return list(self._members)

    def items(self) -> List[Tuple[Key, Lut]]:
        return list(self._members.items())

    def __iter__(self) -> Iterator[Key]:
        return iter(self._members)

    def __len__(self) -> int:
        return len(self._members)

    def __repr__(self) -> str:
        return (f"LutFamily({self.device_type}, sections={self.sections}, temps={self.temps}, "
                f"shape={tuple(next(iter(self._members.values())).table.shape)})")

    @property
    def device_type(self) -> str:
        return next(iter(self._members.values())).device_type

    @staticmethod
    def label(key: Key) -> str:
        s, t = key
        return f"{s if s is not None else 'default'}, {27.0 if t is None else t:g} °C"

    # ------------------------------------------------------------------ questions

    def _stack(self, fn: Callable[[Lut], ArrayLike]) -> NDArray[np.float64]:
        rows = [[np.asarray(fn(self._members[(s, t)]), dtype=float) for t in self.temps] for s in self.sections]
        return np.array(rows)

    @staticmethod
    def _reduce(values: NDArray[np.float64], worst: Optional[str]) -> Union[float, NDArray[np.float64]]:
        if worst is None:
            return values
        if worst not in ("min", "max"):
            raise InvalidArgumentError("worst must be 'min' or 'max' (or None for every member)")
        # A member without an answer (NaN) leaves the worst case unknown: NaN, not the others' extreme.
        out = np.min(values, axis=(0, 1)) if worst == "min" else np.max(values, axis=(0, 1))
        return float(out) if np.ndim(out) == 0 else out

    def lookup(self, expr: str, *, worst: Optional[str] = None, **at: Any) -> Union[float, NDArray[np.float64]]:
        """:meth:`Lut.lookup` on every member: an array of shape (n_sections, n_temps, *query),
        or with ``worst="min"``/``"max"`` the smallest/largest over the members (e.g.
        ``lookup("gm_gds", gm_id=15, l=1e-7, vds=0.6, worst="min")`` is the smallest intrinsic
        gain over the corners). A member without an answer makes the worst case NaN."""
        return self._reduce(self._stack(lambda m: m.lookup(expr, **at)), worst)

    def lookup_vgs(self, *, worst: Optional[str] = None, **at: Any) -> Union[float, NDArray[np.float64]]:
        """:meth:`Lut.lookup_vgs` on every member, shaped and reduced like :meth:`lookup`."""
        return self._reduce(self._stack(lambda m: m.lookup_vgs(**at)), worst)

    def design(self, *, worst: Optional[str] = None,
               **targets: Any) -> Union[Dict[Key, DesignResult], Tuple[Key, DesignResult]]:
        """:meth:`Lut.design` on every member: a dict from (section, temp) to DesignResult.

        With ``worst`` naming a result attribute, the member whose result is worst in it:
        (key, DesignResult). Worse means smaller for gain, gm and gm_over_id, larger for w,
        l, vgs, gds and id (e.g. ``worst="w"``: the corner that needs the widest device for
        the same gm/Id and current; ``worst="gain"``: the corner with the least gain).
        """
        results = {k: m.design(**targets) for k, m in self._members.items()}
        if worst is None:
            return results
        if worst not in _WORSE:
            raise InvalidArgumentError(f"worst must be one of {', '.join(_WORSE)}")
        pick = _WORSE[worst]
        key = pick(results, key=lambda k: getattr(results[k], worst))
        return key, results[key]

    def plot(self, path: Optional[os.PathLike | str] = None, *, x: str = "gm_id", y: str = "gm_gds",
             l: Optional[float] = None, vds: Optional[float] = None, vbs: Optional[float] = None,
             w: Optional[float] = None) -> Figure:
        """``y`` against ``x`` for every member at one length (``l``), one curve per corner and
        temperature; otherwise as :meth:`Lut.plot`."""
        from ._charts import plot_family
        return plot_family(self, path, x=x, y=y, l=l, vds=vds, vbs=vbs, w=w)

    def to_xarray(self) -> xarray.Dataset:
        """One ``xarray.Dataset`` with the dims section and temp before w, vbs, l, vgs, vds."""
        from ._labelled import family_to_xarray
        return family_to_xarray(self)

    def save(self, path: os.PathLike | str) -> None:
        """Write every member to one file; :meth:`load` reads it back."""
        from ._labelled import save_family
        save_family(self, path)

    @classmethod
    def load(cls, path: os.PathLike | str) -> "LutFamily":
        from ._labelled import load_family
        return load_family(path)


def generate_family(generate_one: Callable[[LutConfig], Lut], config: LutConfig,
                    sections: Optional[Sequence[Optional[str]]],
                    temps: Optional[Sequence[Optional[float]]]) -> LutFamily:
    """Every (section, temp) member from ``generate_one(member_config)``, one after another
    (each generation already spreads over all the pool's workers)."""
    from ._labelled import replace_config
    sections = [config.model_section] if sections is None else list(sections)
    temps = [config.temp] if temps is None else [None if t is None else float(t) for t in temps]
    if not sections or not temps:
        raise InvalidArgumentError("sections and temps must not be empty")
    if len(set(sections)) != len(sections) or len(set(temps)) != len(temps):
        raise InvalidArgumentError("sections and temps must not repeat a value")
    if any(s is not None for s in sections) and config.model_file is None:
        raise InvalidArgumentError("sections are library sections of model_file: give model_file")
    members: Dict[Key, Lut] = {}
    for s in sections:
        for t in temps:
            members[(s, t)] = generate_one(replace_config(config, model_section=s, temp=t))
    return LutFamily(members, sections, temps)
