"""Look-ups on a table: any quantity or ratio at given biases, one ratio against another, and
the gate voltage for a given ratio; vectorised with NumPy broadcasting.

A quantity is evaluated on the table's grid first (a ratio such as gm/Id is formed point by
point). The axes other than Vgs are then interpolated (linearly in Vds, Vbs and W, along log L
geometrically where both neighbours are positive), which leaves one curve against Vgs per
query. That curve's interpolant is the one truth every look-up uses (valko._core's
``_vgs_eval``/``_vgs_solve``, written out in src/lut/vgs_curve.hpp): between two Vgs points
a monotone rational quadratic through both values, with slopes from the five-point
derivative (0 where a neighbouring secant disagrees in sign), on the log of the value where
it changes by more than a factor of two over the points the piece reads. A quantity at a
given Vgs is that interpolant; against a ratio, the gate voltage is where the ratio's own
interpolant takes the value (a quadratic's root), and the quantity is read there. So
``lookup(q, gm_id=g)`` is ``lookup(q, vgs=lookup_vgs(gm_id=g))``, and grid points come back
exactly.

Chosen by measurement against 0.5 mV ngspice sweeps (Vgs 0-1.2 V, L = 1 um, Vds = 0.6 V) of
tables on a 25 mV Vgs grid: the 45 nm NMOS and PMOS cards of the shared models and the
binned test kit. Largest error of Id/W at gm/Id = 10, 15, 20, and over gm/Id from 3 up to
90 % of its peak, on the three:
  - linear in gm/Id between grid points (this module's former rule): 1.8 %, 4.3 %;
  - monotone cubic (PCHIP) of Id/W against gm/Id (pygmid's way, not self-consistent): 0.12 %, 0.30 %;
  - PCHIP in Vgs, on log Id: 0.064 %, 0.16 %;
  - not-a-knot cubic spline in Vgs, on log Id: 0.006 %, 0.019 %;
  - cubic Hermite in Vgs with five-point slopes, on log Id: 0.008 %, 0.035 %;
  - the rational quadratic above: 0.012 %, 0.033 % (0.0002 %, 0.0005 % on a 10 mV grid);
and Id halfway between grid gate voltages (above 0.2 V) within 0.010 %. It is as accurate as
the spline and the Hermite cubic while local, never overshooting and invertible in closed
form. Halfway between two Vds points (0.625 V) the linear blend in Vds adds up to 0.1 %, at
gm/Id = 3 where the PMOS device nears the triode edge (0.013 % at 10, 15, 20). Near the peak
of gm/Id, flat in Vgs, any interpolant loses accuracy (0.5 % at 97 % of the peak on the NMOS
card).

Points outside the table are an error, never an extrapolation.
"""

from __future__ import annotations

import ast
import bisect
import math
from typing import Any, Callable, Dict, Iterable, Optional, Set, SupportsFloat, Tuple, Union, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._core import InvalidArgumentError, TransistorLut, _vgs_eval, _vgs_solve

# A look-up's answer: a float for scalar arguments, else an array of the broadcast shape.
Result = Union[float, NDArray[np.float64]]
# Lower grid index and fraction toward the next point, for one value or an array of them.
Position = Union[Tuple[int, float], Tuple[NDArray[np.intp], NDArray[np.float64]]]

AXES = ("w", "vbs", "l", "vgs", "vds")
# The axes interpolated before Vgs, in the order scalar coordinates are taken out (Vds first,
# L last, so that the geometric blend along L runs on the least data).
_OUTER = ("vds", "vbs", "w", "l")
_AXIS_UNITS = {"w": "m", "vbs": "V", "l": "m", "vgs": "V", "vds": "V"}
# Columns of a per-query curve handed to the Vgs interpolant around its interval: the six a
# piece reads, and one more on either side for an interval found one off by rounding.
_WINDOW = 8

# The table's own grids (beyond id, gm and gds: id_terminal when held, and the ones that were
# extracted). See TransistorLut for what each is: cgg ... css are ngspice's intrinsic values,
# capbd, capbs the junctions, cgdo, cgso, cgbo the overlaps, *_total each terminal's whole.
TABLE_FIELDS = ("id", "gm", "gds", "cgg", "cgs", "cgd", "cgb", "cbs", "cbd", "gmbs", "gbd", "gbs",
                "vth", "vdsat", "von", "id_terminal", "cdd", "css", "capbd", "capbs", "cgdo", "cgso", "cgbo",
                "cgg_total", "cdd_total", "css_total")
# Names that mean something else in BSIM4 (model parameters) and what the table calls the device's.
_NOT_TABLE_FIELDS = {"cjd": "capbd (the drain junction) or cdd_total (the whole drain)",
                     "cjs": "capbs (the source junction) or css_total (the whole source)"}
NOISE_FIELDS = ("sth", "sfl", "gamma", "fco")

# pygmid's names (its tables' keys and look-up arguments) where they mean what ours do; VSB is
# the source-bulk voltage, our vbs with the sign turned (reverse bias is VSB > 0, vbs < 0).
PYGMID_NAMES: Dict[str, Tuple[str, float]] = {
    "ID": ("id", 1.0), "GM": ("gm", 1.0), "GDS": ("gds", 1.0), "GMB": ("gmbs", 1.0), "CGG": ("cgg", 1.0),
    "STH": ("sth", 1.0), "SFL": ("sfl", 1.0),
    "W": ("w", 1.0), "L": ("l", 1.0), "VGS": ("vgs", 1.0), "VDS": ("vds", 1.0), "VSB": ("vbs", -1.0),
}

_FUNCTIONS: Dict[str, np.ufunc] = {
    "abs": np.abs, "sqrt": np.sqrt, "log": np.log, "log10": np.log10, "exp": np.exp,
}
_CONSTANTS = {"pi": math.pi}

# The branch of a curve against Vgs that a target is looked up on, by the name of the
# independent ratio. gm/Id falls from its peak as Vgs rises; below a peak it falls again (with
# the channel current only slightly, where subthreshold slope and DIBL bend it; a terminal
# current's junction leakage and GIDL make a floor that folds it back), so only the part
# above the peak is used (the designer's branch).
# fT rises to a peak in strong inversion and falls beyond it (mobility degradation); the
# part below the peak is used. Any other quantity must be monotonic in Vgs.
_ABOVE_PEAK = {"gm_id"}
_BELOW_PEAK = {"ft", "gm_cgg"}


def canonical(name: str) -> str:
    """Our spelling of a quantity given by pygmid's (``GM_ID`` is ``gm_id``); any other name as it is."""
    parts = name.split("_")
    if 1 <= len(parts) <= 2 and all(PYGMID_NAMES.get(p, ("", -1.0))[1] > 0 for p in parts):
        return "_".join(PYGMID_NAMES[p][0] for p in parts)
    return name


class Expression:
    """A parsed quantity: a name (``gm``, ``gm_id``, ``ft``, ...) or an arithmetic expression
    over names, numbers and abs/sqrt/log/log10/exp."""

    def __init__(self, text: str):
        if not isinstance(text, str) or not text.strip():
            raise InvalidArgumentError("a quantity must be a non-empty string such as 'gm_id' or 'gm/id'")
        self.text = text.strip()
        try:
            self._tree = ast.parse(self.text, mode="eval").body
        except SyntaxError as e:
            raise InvalidArgumentError(f"cannot read the quantity {text!r}: {e.msg}") from None
        self.names = sorted(self._names(self._tree))

    def _names(self, node: ast.expr) -> Set[str]:
        if isinstance(node, ast.Name):
            return {node.id}
        if isinstance(node, ast.Constant):
            if isinstance(node.value, bool) or not isinstance(node.value, (int, float)):
                raise InvalidArgumentError(f"{self.text!r}: only numbers may stand in a quantity, not {node.value!r}")
            return set()
        if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Sub, ast.Mult, ast.Div, ast.Pow)):
            return self._names(node.left) | self._names(node.right)
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            return self._names(node.operand)
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in _FUNCTIONS
                and len(node.args) == 1 and not node.keywords):
            return self._names(node.args[0])
        raise InvalidArgumentError(f"{self.text!r}: only names, numbers, + - * / ** and "
                         f"{', '.join(sorted(_FUNCTIONS))} are allowed in a quantity")

    def evaluate(self, resolve: Callable[[str], np.ndarray]) -> np.ndarray:
        def ev(node: ast.expr) -> Union[float, np.ndarray]:
            if isinstance(node, ast.Name):
                return resolve(node.id)
            if isinstance(node, ast.Constant):
                # _names let only int and float constants through
                return float(cast(float, node.value))
            if isinstance(node, ast.BinOp):
                a, b = ev(node.left), ev(node.right)
                op = node.op
                if isinstance(op, ast.Add):
                    return a + b
                if isinstance(op, ast.Sub):
                    return a - b
                if isinstance(op, ast.Mult):
                    return a * b
                if isinstance(op, ast.Div):
                    return a / b
                return a ** b
            if isinstance(node, ast.UnaryOp):
                v = ev(node.operand)
                return -v if isinstance(node.op, ast.USub) else v
            # the rest, as _names checked, is a call of one of _FUNCTIONS on one argument
            call = cast(ast.Call, node)
            return _FUNCTIONS[cast(ast.Name, call.func).id](ev(call.args[0]))

        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            out = np.asarray(ev(self._tree), dtype=float)
        return out


class Fields:
    """The grids of one table as 5-D arrays [w][vbs][l][vgs][vds], computed on demand and
    kept (a table never changes), and the expressions evaluated on them."""

    def __init__(self, table: TransistorLut, extra: Optional[Dict[str, np.ndarray]] = None):
        self.table = table
        shape = tuple(int(n) for n in table.full_shape)
        self.shape = shape
        self.device_type = table.device_type

        def axis(values: Optional[ArrayLike], single: float) -> NDArray[np.float64]:
            return np.reshape(np.asarray(values if values is not None else [single], dtype=float), -1)

        self.axes = {
            "w": axis(table.widths, table.width),
            "vbs": axis(table.vbs_values, table.vbs),
            "l": axis(table.lengths, table.length),
            "vgs": np.ascontiguousarray(table.vgs, dtype=float),
            "vds": np.asarray(table.vds, dtype=float),
        }
        for i, a in enumerate(AXES):
            if len(self.axes[a]) != shape[i]:
                raise InvalidArgumentError(f"the table's {a} axis has {len(self.axes[a])} values "
                                           f"for {shape[i]} grid points")
            if len(self.axes[a]) > 1 and not np.all(np.diff(self.axes[a]) > 0):
                raise InvalidArgumentError(f"the table's {a} axis is not strictly ascending; it cannot be interpolated")
        if np.any(self.axes["l"] <= 0):
            raise InvalidArgumentError("the table has a length that is not positive")
        self._log_l = np.log(self.axes["l"])
        self._lists = {a: [float(v) for v in self.axes[a]] for a in AXES}
        self._log_lists = [float(v) for v in self._log_l]
        self._tolerances = {a: self._tolerance(a) for a in AXES}
        self._uniform = {}
        for a in AXES:
            g = self._log_l if a == "l" else self.axes[a]
            d = np.diff(g)
            uniform = len(d) and np.all(np.abs(d - d.mean()) <= 1e-6 * abs(d.mean()))
            self._uniform[a] = float(np.mean(d)) if uniform else 0.0
        # per interval: the reciprocal of its width (0 past the end), and the axis with +inf
        # after its last point, so that index n - 1 can stand for the last point itself
        self._gaps, self._padded = {}, {}
        for a in AXES:
            g = self._log_l if a == "l" else self.axes[a]
            with np.errstate(divide="ignore"):
                self._gaps[a] = np.append(1.0 / np.diff(g), 0.0) if len(g) > 1 else np.zeros(1)
            self._padded[a] = np.append(g, np.inf)
        self._grids: Dict[str, np.ndarray] = {}
        self._extra = dict(extra or {})
        self._evaluated: Dict[str, np.ndarray] = {}

    # ------------------------------------------------------------------ quantities

    def _has_terminal_current(self) -> bool:
        return bool(np.asarray(self.table.id_terminal).size)

    def available(self) -> Tuple[str, ...]:
        names = ["id", "gm", "gds"] + (["id_terminal"] if self._has_terminal_current() else [])
        names += list(self.table.extracted_op_params) + list(self._extra)
        if self.table.ft_source is not None:
            names.append("ft")
        return tuple(names)

    def grid(self, name: str) -> np.ndarray:
        g = self._grids.get(name)
        if g is not None:
            return g
        if name in self._extra:
            g = np.asarray(self._extra[name], dtype=float)
        elif name in AXES:
            shape = [1] * 5
            shape[AXES.index(name)] = -1
            g = np.broadcast_to(np.reshape(self.axes[name], shape), self.shape)
        elif name == "ft":
            if self.table.ft_source is None:
                raise InvalidArgumentError("ft needs the gate capacitance: generate the table with op_params=['cgg']")
            g = np.reshape(np.asarray(self.table.ft, dtype=float), self.shape)
        elif name in ("id", "gm", "gds") or name in self.table.extracted_op_params or (
                name == "id_terminal" and self._has_terminal_current()):
            g = np.reshape(np.asarray(getattr(self.table, name), dtype=float), self.shape)
        elif name == "id_terminal":
            raise InvalidArgumentError("this table holds no terminal current (it was made without one)")
        elif name in TABLE_FIELDS:
            raise InvalidArgumentError(f"'{name}' was not extracted for this table: generate it with "
                             f"op_params=[..., '{name}'] (this table has {', '.join(self.available())})")
        elif name in NOISE_FIELDS:
            raise InvalidArgumentError(f"'{name}' is a noise quantity: generate the table with noise=True")
        elif name in _NOT_TABLE_FIELDS:
            raise InvalidArgumentError(f"'{name}' is a BSIM4 model parameter (junction capacitance per area); "
                                       f"the device's is {_NOT_TABLE_FIELDS[name]}")
        else:
            raise KeyError(name)
        g.setflags(write=False)
        self._grids[name] = g
        return g

    def _known(self, name: str) -> bool:
        """A name grid() knows (held by this table or not), or pygmid's name of one."""
        return (name in self._extra or name in AXES or name == "ft" or name in TABLE_FIELDS
                or name in NOISE_FIELDS or name in _NOT_TABLE_FIELDS or name in PYGMID_NAMES)

    def _named(self, name: str) -> Optional[np.ndarray]:
        """A table quantity or axis by our name or pygmid's; None for an unknown name."""
        try:
            return self.grid(name)
        except KeyError:
            pass
        alias = PYGMID_NAMES.get(name)
        if alias is None:
            return None
        g = self.grid(alias[0])
        return g if alias[1] > 0 else -g

    def _resolve(self, name: str) -> np.ndarray:
        if name in _CONSTANTS:
            return np.asarray(_CONSTANTS[name])
        g = self._named(name)
        if g is not None:
            return g
        # A ratio by name: "gm_id" is gm / id, "cgg_w" is cgg / w, "cdd_total_w" is
        # cdd_total / w, pygmid's "GM_ID" (names may hold "_": every split is tried, and must
        # be the only one).
        splits = []
        for k in range(1, name.count("_") + 1):
            head, _, tail = name.replace("_", "\0", k - 1).partition("_")
            num_name = head.replace("\0", "_")
            if self._known(num_name) and self._known(tail):
                splits.append((num_name, tail))
        if len(splits) > 1:
            raise InvalidArgumentError(f"'{name}' reads as more than one ratio ("
                                       + ", ".join(f"{a}/{b}" for a, b in splits) + "): write it as an "
                                       "expression such as 'a/b'")
        if splits:
            num, den = self._named(splits[0][0]), self._named(splits[0][1])
            if num is not None and den is not None:
                with np.errstate(divide="ignore", invalid="ignore"):
                    return num / den
        raise InvalidArgumentError(f"unknown quantity '{name}': use a table quantity "
                         f"({', '.join(self.available())}), an axis ({', '.join(AXES)}), a ratio of two "
                         f"such as gm_id or cgg_w, or an expression such as 'gm/(2*pi*cgg)'")

    def field(self, expr: str) -> np.ndarray:
        """The expression on the full grid (non-finite values become NaN)."""
        f = self._evaluated.get(expr)
        if f is not None:
            return f
        e = Expression(expr)
        f = np.array(np.broadcast_to(e.evaluate(self._resolve), self.shape), dtype=float)
        f[~np.isfinite(f)] = np.nan
        f.setflags(write=False)
        self._evaluated[expr] = f
        return f

    # ------------------------------------------------------------------ positions

    def _outside(self, axis: str, v: float) -> InvalidArgumentError:
        values = self.axes[axis]
        n, lo, hi = len(values), values[0], values[-1]
        unit = _AXIS_UNITS[axis]
        where = (f"the table has the single value {lo:.6g} {unit}" if n == 1
                 else f"the table spans {lo:.6g} .. {hi:.6g} {unit}")
        hint = ""
        if self.device_type == "pmos" and axis in ("vgs", "vds") and v < 0:
            hint = " (a PMOS table holds magnitudes: give |Vgs| and |Vds|)"
        if n == 1 and axis == "w":
            hint = " (a single-width table: look up a density such as id_w or cgg_w instead)"
        return InvalidArgumentError(f"{axis} = {v:.6g} {unit} is outside the table: {where}{hint}")

    def _tolerance(self, axis: str) -> float:
        values = self.axes[axis]
        return 1e-9 * max(abs(float(values[0])), abs(float(values[-1]))) if axis in ("w", "l") else 1e-9

    def check(self, axis: str, q: ArrayLike) -> NDArray[np.float64]:
        """The query values of an axis as a flat float array, every one inside the axis
        (within rounding; InvalidArgumentError naming the first outside)."""
        q = np.ascontiguousarray(q, dtype=float).reshape(-1)
        if not q.size:
            return q
        values = self.axes[axis]
        qmin, qmax = float(q.min()), float(q.max())
        if not (math.isfinite(qmin) and math.isfinite(qmax)):
            raise InvalidArgumentError(f"{axis} must be finite numbers")
        tol = self._tolerances[axis]
        if qmin < values[0] - tol:
            raise self._outside(axis, qmin)
        if qmax > values[-1] + tol:
            raise self._outside(axis, qmax)
        return q

    def position(self, axis: str, q: ArrayLike) -> Position:
        """Lower grid index and fraction toward the next point (in log L along the length
        axis) for query values q; InvalidArgumentError for a value outside the axis. On a one-point axis
        the value must be that point."""
        if _is_scalar(q):
            # plain Python numbers: a look-up is often one point, and numpy's per-call cost
            # would dominate it
            points = self._lists[axis]
            n = len(points)
            lo, hi = points[0], points[-1]
            tol = self._tolerances[axis]
            v = float(cast(SupportsFloat, q))
            if not math.isfinite(v):
                raise InvalidArgumentError(f"{axis} must be a finite number")
            if v < lo - tol or v > hi + tol:
                raise self._outside(axis, v)
            if n == 1:
                return 0, 0.0
            v = min(max(v, lo), hi)
            i0 = min(max(bisect.bisect_right(points, v) - 1, 0), n - 2)
            if axis == "l":
                lv = self._log_lists
                t = (math.log(v) - lv[i0]) / (lv[i0 + 1] - lv[i0])
            else:
                t = (v - points[i0]) / (points[i0 + 1] - points[i0])
            return i0, min(max(t, 0.0), 1.0)
        values = self.axes[axis]
        n = len(values)
        q = np.asarray(q, dtype=float)
        if not np.all(np.isfinite(q)):
            raise InvalidArgumentError(f"{axis} must be finite numbers")
        tol = self._tolerances[axis]
        bad = (q < values[0] - tol) | (q > values[-1] + tol)
        if np.any(bad):
            raise self._outside(axis, float(q[bad].flat[0]))
        if n == 1:
            return np.zeros(q.shape, dtype=np.intp), np.zeros(q.shape)
        return self._fraction(axis, np.clip(q, values[0], values[-1]))

    def _fraction(self, axis: str, q: np.ndarray) -> Tuple[NDArray[np.intp], NDArray[np.float64]]:
        """Grid index (0 .. n - 2) and fraction of in-range values (in log L along the length
        axis); at a grid value that index with fraction 0 (the last one n - 2 at fraction 1).
        numpy's searchsorted is slow for unsorted needles (a branch miss per level), so a
        uniform axis (Vgs, Vds as generated) is indexed by arithmetic, corrected upwards
        against the stored values, and a short one by counting."""
        values = self.axes[axis]
        n = len(values)
        top = n - 2
        grid, x = (self._log_l, np.log(q)) if axis == "l" else (values, q)
        step = self._uniform[axis]
        if step:
            i0 = ((x - grid[0]) * (1.0 / step)).astype(np.intp)
            np.clip(i0, 0, top, out=i0)
            # the rounded quotient may land one below a stored grid value the query equals
            i0 += (self._padded[axis][i0 + 1] <= x) & (i0 < top)
        elif n <= 64:
            i0 = np.minimum(np.sum(grid[None, :] <= np.reshape(x, (-1, 1)), axis=1).reshape(np.shape(x)) - 1, top)
            i0 = np.maximum(i0, 0)
        else:
            i0 = np.clip(np.searchsorted(grid, x, side="right") - 1, 0, top)
        t = (x - grid[i0]) * self._gaps[axis][i0]
        return i0, np.minimum(np.maximum(t, 0.0), 1.0)

    def positions(self, at: Dict[str, Any]) -> Dict[str, Any]:
        """The position (see position) of every axis but Vgs, whose curve is kept."""
        return {a: self.position(a, at[a]) for a in _OUTER}

    def interpolate(self, field: np.ndarray, at: Dict[str, Any], pos: Optional[Dict[str, Any]] = None,
                    cols: Optional[NDArray[np.intp]] = None) -> np.ndarray:
        """The field's curves against Vgs at the coordinates `at` (W, Vbs, L, Vds, broadcast
        together): the last dimension runs along the Vgs axis, or over the Vgs columns `cols`
        (one row of column indices per point) when given.

        Linear in Vds, Vbs and W; along L on log L, and where both neighbours are positive
        geometric (linear in the log of the value), which is exact for the power laws in L that
        currents and conductances follow (Id ~ 1/L); elsewhere (a sign change, a zero) linear.
        Grid points are returned exactly, and a NaN neighbour with zero weight does not spread."""
        scalar_axes = [a for a in _OUTER if _is_scalar(at[a])]
        array_axes = [a for a in AXES if a != "vgs" and not _is_scalar(at[a])]
        if pos is None:
            pos = self.positions(at)
        f = field
        dims = list(AXES)
        for a in scalar_axes:
            i0, t = pos[a]
            k = dims.index(a)
            sl = [slice(None)] * f.ndim
            sl[k] = i0
            lower = f[tuple(sl)]
            if t == 0.0 or f.shape[k] == 1:
                f = lower
            else:
                sl[k] = i0 + 1
                upper = f[tuple(sl)]
                f = upper if t == 1.0 else _blend(lower, upper, t, a == "l")
            dims.pop(k)
        if not array_axes:
            return f if cols is None else f[cols]
        shape = np.broadcast_shapes(*(np.shape(pos[a][0]) for a in array_axes))
        m = len(array_axes)
        f = np.transpose(f, [dims.index(a) for a in array_axes] + [dims.index("vgs")])
        # indices broadcast against the Vgs columns taken (all of them: a slice)
        tail = (slice(None),) if cols is None else (cols,)
        idx = [np.broadcast_to(pos[a][0], shape) for a in array_axes]
        if cols is not None:
            idx = [i[..., None] for i in idx]
        frac = [np.broadcast_to(pos[a][1], shape)[..., None] for a in array_axes]
        # The 2^m corners around every point, then blended one axis at a time.
        corners = {}
        for corner in range(1 << m):
            index = tuple(np.minimum(idx[j] + ((corner >> j) & 1), f.shape[j] - 1) for j in range(m))
            corners[corner] = f[index + tail]
        for j in range(m):
            bit = 1 << j
            for corner in [c for c in corners if not c & bit]:
                corners[corner] = _blend(corners[corner], corners.pop(corner | bit), frac[j], array_axes[j] == "l")
        return corners[0]

    # ------------------------------------------------------------------ along Vgs

    def at_vgs(self, curves: np.ndarray, v: NDArray[np.float64],
               first: Optional[NDArray[np.intp]] = None) -> np.ndarray:
        """Curves (one for all queries, or one row per query starting at Vgs column `first`)
        at the gate voltages v (flat, inside the axis)."""
        rows = np.ascontiguousarray(np.reshape(curves, (1, -1)) if first is None else curves, dtype=float)
        return _vgs_eval(self.axes["vgs"], rows, v, None if first is None else first.astype(np.int64))

    def window(self, v: NDArray[np.float64]) -> NDArray[np.intp]:
        """Per gate voltage, the first of the _WINDOW Vgs columns that hold everything its
        interval's piece reads."""
        n = len(self.axes["vgs"])
        if n <= _WINDOW:
            return np.zeros(v.shape, dtype=np.intp)
        k = self._fraction("vgs", v)[0]
        return np.clip(k - (_WINDOW // 2 - 1), 0, n - _WINDOW)


def _is_scalar(v: ArrayLike) -> bool:
    return type(v) is float or np.ndim(v) == 0


def _blend(lower: np.ndarray, upper: np.ndarray, t: Union[float, np.ndarray], geometric: bool) -> np.ndarray:
    """lower + t (upper - lower); geometric (linear in the log) where asked and both ends are
    positive. Exact at t = 0 and t = 1, where the other end (even a NaN) does not enter."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        out = lower + t * (upper - lower)
        if geometric:
            pos = (lower > 0) & (upper > 0)
            if np.any(pos):
                geo = lower * np.exp(t * np.log(np.where(pos, upper, 1.0) / np.where(pos, lower, 1.0)))
                out = np.where(pos, geo, out)
    if np.ndim(t) == 0:
        return lower if t == 0.0 else upper if t == 1.0 else out
    return np.where(t == 0.0, lower, np.where(t == 1.0, upper, out))


def _normalise_at(fields: Fields, at: Dict[str, Any], free: Iterable[str]) -> Dict[str, Any]:
    """Coordinates for every axis: given ones as arrays, a one-point axis defaults to its value;
    any other missing axis is an error naming its range (nothing is assumed for the caller)."""
    out = {}
    free = set(free)
    for a in AXES:
        if a in free:
            continue
        if a in at and at[a] is not None:
            v = np.asarray(at[a], dtype=float)
            out[a] = v if v.ndim else float(v)
        elif len(fields.axes[a]) == 1:
            out[a] = float(fields.axes[a][0])
        else:
            vals = fields.axes[a]
            raise InvalidArgumentError(f"give {a}=: the table has {len(vals)} values of {a} "
                             f"({vals[0]:.6g} .. {vals[-1]:.6g} {_AXIS_UNITS[a]})")
    return out


def split_arguments(at: Dict[str, Any]) -> Tuple[Dict[str, Any], Optional[Tuple[str, Any]]]:
    """Separates the axis coordinates (by our names or pygmid's: L, W, VGS, VDS and VSB, which
    is -vbs) from the one independent ratio (if any, by its canonical name)."""
    coords: Dict[str, Any] = {}
    others = []
    for k, v in at.items():
        axis, sign = (k, 1.0) if k in AXES else PYGMID_NAMES.get(k, ("", 0.0))
        if axis in AXES:
            if axis in coords:
                raise InvalidArgumentError(f"{axis} is given twice (as {axis} and as its pygmid name)")
            coords[axis] = v if sign > 0 or v is None else -np.asarray(v, dtype=float)
        else:
            others.append((canonical(k), v))
    if len(others) > 1:
        raise InvalidArgumentError(f"at most one quantity besides the axes {', '.join(AXES)} may be given, "
                         f"got {', '.join(k for k, _ in others)}")
    return coords, (others[0] if others else None)


def lookup(fields: Fields, expr: str, at: Dict[str, Any]) -> Result:
    coords, independent = split_arguments(at)
    expr = canonical(expr.strip()) if isinstance(expr, str) else expr
    if independent is None:
        y = fields.field(expr)
        vgs = coords.get("vgs")
        return _as_result(_at_vgs(fields, y, coords, fields.axes["vgs"] if vgs is None else vgs))
    name, target = independent
    fields.field(name)  # a mistyped keyword is an unknown quantity, said as such
    if coords.get("vgs") is not None:
        raise InvalidArgumentError(f"vgs cannot be given with {name}=: the gate voltage is what {name} fixes")
    return _as_result(_along_vgs(fields, None if expr == "vgs" else fields.field(expr), name, target, coords))


def lookup_vgs(fields: Fields, at: Dict[str, Any]) -> Result:
    coords, independent = split_arguments(at)
    if independent is None:
        raise InvalidArgumentError("lookup_vgs needs the quantity that fixes the gate voltage, "
                                   "e.g. gm_id=15 or id_w=10")
    if "vgs" in coords:
        raise InvalidArgumentError("lookup_vgs finds vgs: do not give it")
    name, target = independent
    return _as_result(_along_vgs(fields, None, name, target, coords))


def _as_result(v: ArrayLike) -> Result:
    v = np.asarray(v, dtype=float)
    return v if v.ndim else float(v)


def _at_vgs(fields: Fields, y: np.ndarray, coords: Dict[str, Any], vgs: ArrayLike) -> np.ndarray:
    """y at the given coordinates (Vgs included), broadcast together."""
    c = _normalise_at(fields, coords, ("vgs",))
    if all(_is_scalar(v) for v in c.values()):
        # one curve for every gate voltage
        v = fields.check("vgs", vgs)
        return fields.at_vgs(fields.interpolate(y, c), v).reshape(np.shape(vgs))
    shape = np.broadcast_shapes(np.shape(vgs), *(np.shape(v) for v in c.values()))
    v = fields.check("vgs", np.broadcast_to(np.asarray(vgs, dtype=float), shape))
    cb = _broadcast(c, shape)
    first = fields.window(v)
    cols = first[:, None] + np.arange(min(len(fields.axes["vgs"]), _WINDOW))
    return fields.at_vgs(fields.interpolate(y, cb, cols=cols), v, first).reshape(shape)


def _broadcast(c: Dict[str, Any], shape: Tuple[int, ...]) -> Dict[str, Any]:
    """The array coordinates broadcast to `shape` and flattened; scalars as they are."""
    return {a: (v if np.ndim(v) == 0 else np.broadcast_to(np.asarray(v, dtype=float), shape).reshape(-1))
            for a, v in c.items()}


def _branch(x: np.ndarray, name: str) -> np.ndarray:
    """Mask of the points of each curve (last axis: Vgs) that form the branch a target is looked
    up on; x along the kept points is strictly monotonic."""
    finite = np.isfinite(x)
    if name in _ABOVE_PEAK:
        return _falling_after_peak(x, finite)
    if name in _BELOW_PEAK:
        return _falling_after_peak(x[..., ::-1], finite[..., ::-1])[..., ::-1]
    xs = np.where(finite, x, np.nan)
    d = np.diff(xs, axis=-1)
    ok = np.isfinite(d)
    inc = np.all(np.where(ok, d > 0, True), axis=-1)
    dec = np.all(np.where(ok, d < 0, True), axis=-1)
    holes = finite[..., 1:] != finite[..., :-1]
    if not np.all((inc | dec) & (np.sum(holes, axis=-1) <= 2)):
        raise InvalidArgumentError(f"{name} is not monotonic in Vgs on this table, so a value of it does not fix one "
                         f"gate voltage; look it up against gm_id, ft or gm_cgg, or give vgs= and use the "
                         f"direct look-up")
    return finite


def _falling_after_peak(x: np.ndarray, finite: np.ndarray) -> np.ndarray:
    """From the curve's peak up in Vgs, each point below every point kept before it."""
    n = x.shape[-1]
    xf = np.where(finite, x, -np.inf)
    peak = np.argmax(xf, axis=-1)
    idx = np.arange(n)
    after = idx >= peak[..., None]
    xa = np.where(after & finite, x, np.inf)
    running = np.minimum.accumulate(xa, axis=-1)
    prev = np.concatenate([np.full(x.shape[:-1] + (1,), np.inf), running[..., :-1]], axis=-1)
    return after & finite & (xa < prev)


def _along_vgs(fields: Fields, y: Optional[np.ndarray], name: str, target: ArrayLike,
               coords: Dict[str, Any]) -> np.ndarray:
    """The gate voltage where the quantity `name` equals `target` on its branch of the curve
    against Vgs at the other coordinates (y = None), or y at that gate voltage."""
    x = fields.field(name)
    c = _normalise_at(fields, coords, ("vgs",))
    target = np.asarray(target, dtype=float)
    vgs = fields.axes["vgs"]
    if all(_is_scalar(v) for v in c.values()):
        # One curve for every target.
        shape = target.shape
        cb = c
        pos = fields.positions(c)
        xc = np.ascontiguousarray(fields.interpolate(x, c, pos=pos))
        keep = _branch(xc, name)
        t = np.ascontiguousarray(target).reshape(-1)
        v = _vgs_solve(vgs, xc[None], keep[None], t)
    else:
        shape = np.broadcast_shapes(target.shape, *(np.shape(v) for v in c.values()))
        cb = _broadcast(c, shape)
        t = np.ascontiguousarray(np.broadcast_to(target, shape), dtype=float).reshape(-1)
        pos = fields.positions(cb)
        xc = np.ascontiguousarray(fields.interpolate(x, cb, pos=pos))          # (N, n_vgs)
        keep = _branch(xc, name)
        v = _vgs_solve(vgs, xc, np.ascontiguousarray(keep), t)
    # A target without a gate voltage (NaN) is explained only then: checked up front, the
    # reach would cost a pass over the targets and the curves on every call.
    if v.size and math.isnan(float(v.min())):
        _unsolved(name, t, v, xc, keep, cb)
    if y is None:
        return v.reshape(shape)
    if xc.ndim == 1:
        return fields.at_vgs(fields.interpolate(y, c, pos=pos), v).reshape(shape)
    first = fields.window(v)
    cols = first[:, None] + np.arange(min(len(vgs), _WINDOW))
    return fields.at_vgs(fields.interpolate(y, cb, pos=pos, cols=cols), v, first).reshape(shape)


def _unsolved(name: str, t: NDArray[np.float64], v: NDArray[np.float64], xc: np.ndarray, keep: np.ndarray,
              c: Dict[str, Any]) -> None:
    """Raises for the first target that got no gate voltage: not a number, a curve without a
    usable value, a value outside what the curve reaches or, inside it, a branch with a gap."""
    k = int(np.argmax(np.isnan(v)))
    ck = {a: (x if np.ndim(x) == 0 else float(np.ravel(x)[k])) for a, x in c.items()}
    if not math.isfinite(float(t[k])):
        raise InvalidArgumentError(f"{name} must be finite numbers")
    xs = (xc if xc.ndim == 1 else xc[k])[keep if keep.ndim == 1 else keep[k]]
    if xs.size == 0:
        raise InvalidArgumentError(f"{name} has no usable value on the curve at {_describe(ck)}")
    lo, hi = float(xs.min()), float(xs.max())
    if not lo <= t[k] <= hi:
        raise InvalidArgumentError(f"{name} = {float(t[k]):.6g} is outside what the table reaches at "
                                   f"{_describe(ck)}: {lo:.6g} .. {hi:.6g}")
    raise InvalidArgumentError(f"{name} = {float(t[k]):.6g} is not reached on the curve at {_describe(ck)}: "
                               f"its branch has a gap there")


def _describe(c: Dict[str, Any]) -> str:
    parts = []
    for a in AXES:
        if a in c:
            v = c[a]
            parts.append(f"{a}={float(np.ravel(v)[0]) if np.ndim(v) else float(v):.6g}")
    return ", ".join(parts)
