"""Look-ups on a table: any quantity or ratio at given biases, one ratio against another, and
the gate voltage for a given ratio; vectorised with NumPy broadcasting.

A quantity is evaluated on the table's grid first (a ratio such as gm/Id is formed point by
point) and then interpolated (see Fields.interpolate: linear in Vds, Vbs and W; along log L
and Vgs geometric where the neighbours are positive). Interpolating the ratio rather than its
parts keeps gm/Id smooth where Id spans decades. Points outside the table are an error, never
an extrapolation.
"""

from __future__ import annotations

import ast
import bisect
import math
from typing import Any, Callable, Dict, Iterable, Optional, Set, SupportsFloat, Tuple, Union, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._core import InvalidArgumentError, TransistorLut

# A look-up's answer: a float for scalar arguments, else an array of the broadcast shape.
Result = Union[float, NDArray[np.float64]]
# Lower grid index and fraction toward the next point, for one value or an array of them.
Position = Union[Tuple[int, float], Tuple[NDArray[np.intp], NDArray[np.float64]]]

AXES = ("w", "vbs", "l", "vgs", "vds")
# Axes along which a positive quantity is blended geometrically (see Fields.interpolate).
GEOMETRIC = frozenset(("l", "vgs"))
_AXIS_UNITS = {"w": "m", "vbs": "V", "l": "m", "vgs": "V", "vds": "V"}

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

_FUNCTIONS: Dict[str, np.ufunc] = {
    "abs": np.abs, "sqrt": np.sqrt, "log": np.log, "log10": np.log10, "exp": np.exp,
}
_CONSTANTS = {"pi": math.pi}

# The branch of a curve against Vgs that a target is looked up on, by the name of the
# independent ratio. gm/Id falls from its peak as Vgs rises; below the peak the leakage floor
# makes it fall again, so only the part above the peak is used (the designer's branch).
# fT rises to a peak in strong inversion and falls beyond it (mobility degradation); the
# part below the peak is used. Any other quantity must be monotonic in Vgs.
_ABOVE_PEAK = {"gm_id"}
_BELOW_PEAK = {"ft", "gm_cgg"}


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
        shape = tuple(int(n) for n in table.shape)
        self.shape = shape
        self.device_type = table.device_type

        def axis(values: Optional[ArrayLike], single: float) -> NDArray[np.float64]:
            return np.reshape(np.asarray(values if values is not None else [single], dtype=float), -1)

        self.axes = {
            "w": axis(table.widths, table.width),
            "vbs": axis(table.vbs_values, table.vbs),
            "l": axis(table.lengths, table.length),
            "vgs": np.asarray(table.vgs, dtype=float),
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
        """A name grid() knows, held by this table or not."""
        return (name in self._extra or name in AXES or name == "ft" or name in TABLE_FIELDS
                or name in NOISE_FIELDS or name in _NOT_TABLE_FIELDS)

    def _resolve(self, name: str) -> np.ndarray:
        if name in _CONSTANTS:
            return np.asarray(_CONSTANTS[name])
        try:
            return self.grid(name)
        except KeyError:
            pass
        # A ratio by name: "gm_id" is gm / id, "cgg_w" is cgg / w, "cdd_total_w" is
        # cdd_total / w (names may hold "_": every split is tried, and must be the only one).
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
            num, den = self.grid(splits[0][0]), self.grid(splits[0][1])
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
        lo, hi = float(values[0]), float(values[-1])
        tol = self._tolerances[axis]
        q = np.asarray(q, dtype=float)
        if not np.all(np.isfinite(q)):
            raise InvalidArgumentError(f"{axis} must be finite numbers")
        bad = (q < lo - tol) | (q > hi + tol)
        if np.any(bad):
            raise self._outside(axis, float(q[bad].flat[0]))
        if n == 1:
            return np.zeros(q.shape, dtype=np.intp), np.zeros(q.shape)
        return self._fraction(axis, q)

    def _fraction(self, axis: str, q: np.ndarray,
                  padded: bool = False) -> Tuple[NDArray[np.intp], NDArray[np.float64]]:
        """Grid index and fraction of in-range values (in log L along the length axis); at a
        grid value exactly that index with fraction 0 (with `padded`, the last point is index
        n - 1 at fraction 0; otherwise n - 2 at fraction 1). numpy's searchsorted and interp
        are slow for unsorted needles (a branch miss per level), so a uniform axis (Vgs, Vds
        as generated) is indexed by arithmetic, corrected upwards against the stored values,
        and a short one by counting."""
        values = self.axes[axis]
        n = len(values)
        top = n - 1 if padded else n - 2
        grid, x = (self._log_l, np.log(q)) if axis == "l" else (values, q)
        step = self._uniform[axis]
        if step:
            i0 = ((x - grid[0]) * (1.0 / step)).astype(np.intp)
            np.clip(i0, 0, top, out=i0)
            # the rounded quotient may land one below a stored grid value the query equals
            # (padded, index n - 1 meets the +inf after the last point and stays)
            up = self._padded[axis][i0 + 1] <= x
            if not padded:
                up &= i0 < top
            i0 += up
        elif n <= 64:
            i0 = np.minimum(np.sum(grid[None, :] <= np.reshape(x, (-1, 1)), axis=1).reshape(np.shape(x)) - 1, top)
            i0 = np.maximum(i0, 0)
        else:
            i0 = np.clip(np.searchsorted(grid, x, side="right") - 1, 0, top)
        t = (x - grid[i0]) * self._gaps[axis][i0]
        if padded:
            # grid[i0] <= x < grid[i0 + 1] up to rounding: t is within [0, 1) but for a hair
            return i0, t
        return i0, np.minimum(np.maximum(t, 0.0), 1.0)

    def _interp1(self, axis: str, f: np.ndarray, q: np.ndarray) -> np.ndarray:
        """f (one value per point of the axis) at in-range q, by _blend's rule, with the
        per-interval slopes worked out once on f so that each query costs a few array passes:
        out = f[i] * exp(t * log slope) + t * linear slope, one of the two slopes zero. The
        slopes get a zero interval after the last point, so that the last point is interval
        n - 1 at t = 0 and comes back exactly, like every other grid point."""
        n = len(f)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            lo, hi = f[:-1], f[1:]
            geo = (lo > 0) & (hi > 0) if axis in GEOMETRIC else np.zeros(n - 1, dtype=bool)
            log_slope = np.zeros(n)
            lin_slope = np.zeros(n)
            log_slope[:-1] = np.where(geo, np.log(np.where(geo, hi, 1.0) / np.where(geo, lo, 1.0)), 0.0)
            lin_slope[:-1] = np.where(geo, 0.0, hi - lo)
            bad = ~np.isfinite(lin_slope)
            lin_slope[bad] = 0.0
            i0, t = self._fraction(axis, q, padded=True)
            out = f[i0]
            if geo.any():
                out = out * np.exp(t * log_slope[i0])
            if lin_slope.any():
                out = out + t * lin_slope[i0]
        # an interval towards a NaN gives NaN, except at its start
        if bad.any():
            out = np.where(bad[i0] & (t > 0), np.nan, out)
        return out

    def positions(self, at: Dict[str, Any], keep: Optional[str] = None) -> Dict[str, Any]:
        return {a: self.position(a, at[a]) for a in AXES if a != keep}

    def interpolate(self, field: np.ndarray, at: Dict[str, Any], keep: Optional[str] = None,
                    pos: Optional[Dict[str, Any]] = None) -> np.ndarray:
        """The field at the coordinates `at` (one entry per axis, broadcast together), keeping
        the whole of axis `keep` as the last dimension when given.

        Linear in Vds, Vbs and W; along L (on log L) and Vgs, where both neighbours are
        positive, geometric (linear in the log of the value): exact for the power laws in L
        that currents and conductances follow (Id ~ 1/L) and for the exponential rise of Id
        with Vgs below threshold, where a linear blend is several per cent off between grid
        points; elsewhere (a sign change, a zero) linear. Grid points are returned exactly,
        and a NaN neighbour with zero weight does not spread."""
        # Scalar axes are contracted first, Vds first and L last, so that the geometric blend
        # along L runs on what is left (the Vgs curve) rather than the whole grid.
        scalar_axes = [a for a in ("vds", "vbs", "w", "l", "vgs") if a != keep and _is_scalar(at[a])]
        array_axes = [a for a in AXES if a != keep and not _is_scalar(at[a])]
        fast = len(array_axes) == 1 and keep is None and array_axes[0] != "l"
        if pos is None:
            pos = {a: self.position(a, at[a]) for a in scalar_axes}
            if not fast:
                pos.update({a: self.position(a, at[a]) for a in array_axes})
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
                f = upper if t == 1.0 else _blend(lower, upper, t, a in GEOMETRIC)
            dims.pop(k)
        if not array_axes:
            return f
        if fast:
            # One gathered axis: its query values checked, then one blend of neighbours.
            a = array_axes[0]
            q = np.asarray(at[a], dtype=float)
            values = self.axes[a]
            qmin, qmax = float(q.min()), float(q.max())
            tol = self._tolerances[a]
            if not (math.isfinite(qmin) and math.isfinite(qmax)):
                raise InvalidArgumentError(f"{a} must be finite numbers")
            if qmin < values[0] - tol:
                raise self._outside(a, qmin)
            if qmax > values[-1] + tol:
                raise self._outside(a, qmax)
            if len(values) == 1:
                return np.broadcast_to(f, q.shape).astype(float)
            return self._interp1(a, f, np.clip(q, values[0], values[-1]))
        shape = np.broadcast_shapes(*(np.shape(pos[a][0]) for a in array_axes))
        m = len(array_axes)
        order = [dims.index(a) for a in array_axes] + ([dims.index(keep)] if keep else [])
        f = np.transpose(f, order)
        idx = [np.broadcast_to(pos[a][0], shape) for a in array_axes]
        frac = [np.broadcast_to(pos[a][1], shape) for a in array_axes]
        # The 2^m corners around every point, then blended one axis at a time.
        corners = {}
        for corner in range(1 << m):
            index = [np.minimum(idx[j] + ((corner >> j) & 1), f.shape[j] - 1) for j in range(m)]
            corners[corner] = f[tuple(index)]
        for j in range(m):
            t = frac[j][..., None] if keep else frac[j]
            bit = 1 << j
            for corner in [c for c in corners if not c & bit]:
                corners[corner] = _blend(corners[corner], corners.pop(corner | bit), t, array_axes[j] in GEOMETRIC)
        return corners[0]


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
    """Separates the axis coordinates from the one independent ratio (if any)."""
    coords, others = {}, []
    for k, v in at.items():
        if k in AXES:
            coords[k] = v
        else:
            others.append((k, v))
    if len(others) > 1:
        raise InvalidArgumentError(f"at most one quantity besides the axes {', '.join(AXES)} may be given, "
                         f"got {', '.join(k for k, _ in others)}")
    return coords, (others[0] if others else None)


def lookup(fields: Fields, expr: str, at: Dict[str, Any]) -> Result:
    coords, independent = split_arguments(at)
    y = fields.field(expr)
    if independent is None:
        if coords.get("vgs") is None:
            coords = dict(coords, vgs=fields.axes["vgs"])
        c = _normalise_at(fields, coords, ())
        return _as_result(fields.interpolate(y, c))
    name, target = independent
    if "vgs" in coords and coords["vgs"] is not None:
        raise InvalidArgumentError(f"vgs cannot be given with {name}=: the gate voltage is what {name} fixes")
    return _as_result(_along_vgs(fields, y, name, target, coords))


def lookup_vgs(fields: Fields, at: Dict[str, Any]) -> Result:
    coords, independent = split_arguments(at)
    if independent is None:
        raise InvalidArgumentError("lookup_vgs needs the quantity that fixes the gate voltage, "
                                   "e.g. gm_id=15 or id_w=10")
    if "vgs" in coords:
        raise InvalidArgumentError("lookup_vgs finds vgs: do not give it")
    name, target = independent
    return _as_result(_along_vgs(fields, fields.grid("vgs"), name, target, coords))


def _as_result(v: ArrayLike) -> Result:
    v = np.asarray(v, dtype=float)
    return v if v.ndim else float(v)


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


def _along_vgs(fields: Fields, y: np.ndarray, name: str, target: ArrayLike,
              coords: Dict[str, Any]) -> np.ndarray:
    """y where the quantity `name` equals `target` on the curve against Vgs at the other
    coordinates: linear in `name` between neighbouring points of the branch (see _branch)."""
    x = fields.field(name)
    c = _normalise_at(fields, coords, ("vgs",))
    target = np.asarray(target, dtype=float)
    tmin, tmax = (float(target.min()), float(target.max())) if target.size else (0.0, 0.0)
    if not (math.isfinite(tmin) and math.isfinite(tmax)):
        raise InvalidArgumentError(f"{name} must be finite numbers")
    if all(_is_scalar(v) for v in c.values()):
        # One curve for every target: sort the branch by x once and interpolate.
        pos = fields.positions(c, keep="vgs")
        xc = fields.interpolate(x, c, keep="vgs", pos=pos)
        # the gate voltage itself needs no interpolation
        yc = fields.axes["vgs"] if y is fields.grid("vgs") else fields.interpolate(y, c, keep="vgs", pos=pos)
        keep = _branch(xc, name)
        xs, ys = xc[keep], yc[keep]
        if xs.size == 0:
            raise InvalidArgumentError(f"{name} has no usable value on the curve at {_describe(c)}")
        # a branch is strictly monotonic: ascending in x, it is either as kept or reversed
        if xs[0] > xs[-1]:
            xs, ys = xs[::-1], ys[::-1]
        if tmin < xs[0]:
            _check_reach(name, tmin, xs[0], xs[-1], c)
        if tmax > xs[-1]:
            _check_reach(name, tmax, xs[0], xs[-1], c)
        return _along_branch(xs, ys, target)
    shape = np.broadcast_shapes(target.shape, *(np.shape(v) for v in c.values()))
    cb = {a: (v if np.ndim(v) == 0 else np.broadcast_to(np.asarray(v, dtype=float), shape).reshape(-1))
          for a, v in c.items()}
    t = np.broadcast_to(target, shape).reshape(-1)
    pos = fields.positions(cb, keep="vgs")
    xc = fields.interpolate(x, cb, keep="vgs", pos=pos)          # (N, n_vgs)
    yc = fields.interpolate(y, cb, keep="vgs", pos=pos)
    keep = _branch(xc, name)
    # Orient every branch so x rises along the kept points.
    first = np.argmax(keep, axis=-1)
    last = x.shape[3] - 1 - np.argmax(keep[:, ::-1], axis=-1)
    rows = np.arange(len(t))
    has = cast(NDArray[np.bool_], keep.any(axis=-1))
    rising = xc[rows, last] >= xc[rows, first]
    lo = np.where(rising, xc[rows, first], xc[rows, last])
    hi = np.where(rising, xc[rows, last], xc[rows, first])
    bad = ~has | (t < lo) | (t > hi)
    if np.any(bad):
        k = int(np.argmax(bad))
        ck = {a: (v if np.ndim(v) == 0 else float(v[k])) for a, v in cb.items()}
        if not has[k]:
            raise InvalidArgumentError(f"{name} has no usable value on the curve at {_describe(ck)}")
        _check_reach(name, t[k], lo[k], hi[k], ck)
    # Along the kept points x rises with Vgs (rising rows) or falls. The kept points at or
    # below the target are then a prefix (rising) or a suffix (falling); `a` is the one next
    # to the target and `b` the kept point on its other side.
    n = xc.shape[-1]
    idx = np.arange(n)
    below = keep & (xc <= t[:, None])
    a = np.where(rising, np.max(np.where(below, idx, -1), axis=-1), np.min(np.where(below, idx, n), axis=-1))
    other = keep & np.where(rising[:, None], idx > a[:, None], idx < a[:, None])
    b = np.where(rising, np.min(np.where(other, idx, n), axis=-1), np.max(np.where(other, idx, -1), axis=-1))
    b = np.where((b < 0) | (b >= n), a, b)
    xa, xb = xc[rows, a], xc[rows, b]
    ya, yb = yc[rows, a], yc[rows, b]
    with np.errstate(divide="ignore", invalid="ignore"):
        frac = np.where(xb != xa, (t - xa) / (xb - xa), 0.0)
    out = np.where(frac == 0.0, ya, np.where(frac == 1.0, yb, ya + frac * (yb - ya)))
    return out.reshape(shape)


def _along_branch(xs: np.ndarray, ys: np.ndarray, t: np.ndarray) -> np.ndarray:
    """ys linear in xs (ascending) at targets t within [xs[0], xs[-1]]; every point of xs gives
    its ys exactly. A binary search per target costs a branch miss per level (numpy's
    searchsorted and interp are many times slower for unsorted targets than sorted ones);
    instead a table of the interval at evenly spaced values of x, fine enough that a bin
    holds at most one point (16 to 64 bins per point), gives the interval of every target
    after one vectorised step; targets in a bin that still holds several points (gm/Id
    flattens near its peak) step on alone."""
    m = len(xs)
    span = xs[-1] - xs[0]
    if m == 1 or span <= 0:
        return np.broadcast_to(ys[0], np.shape(t)).astype(float)
    # (slices rather than np.diff/np.append: their Python wrappers cost more than the work)
    dx = xs[1:] - xs[:-1]
    k = int(min(max(2.0 * span / dx.min(), 16.0 * m), 64.0 * m))
    scale = k / span
    # found[e]: the interval holding bin edge e (x0 + e / scale), from the first edge at or
    # past each point (a merge of two sorted lists; off by one only at rounding distance,
    # which the step below and the continuity of the blend absorb)
    first = np.minimum(np.ceil((xs - xs[0]) * scale).astype(np.intp), k + 2)
    first[0] = 0
    counts = np.empty(m, dtype=np.intp)
    counts[:-1] = first[1:] - first[:-1]
    counts[-1] = k + 2 - first[-1]
    found = np.repeat(np.arange(m), counts)
    nxt = np.empty(m)
    nxt[:-1] = xs[1:]
    nxt[-1] = np.inf
    slope = np.zeros(m)                                 # xs rises strictly; 0 after the last point
    slope[:-1] = (ys[1:] - ys[:-1]) / dx
    bad = ~np.isfinite(slope)
    if bad.any():
        slope[bad] = 0.0
    i = found[((t - xs[0]) * scale).astype(np.intp)]
    i += nxt[i] <= t
    # two points with the same first edge share a bin
    if np.any(first[2:] == first[1:-1]):
        crowded = (found[1:] - found[:-1]) > 1
        sub = np.flatnonzero(crowded[np.minimum(((t - xs[0]) * scale).astype(np.intp), k)])
        if sub.size:
            ts, js = t.reshape(-1)[sub], i.reshape(-1)[sub]
            for _ in range(m):
                step = nxt[js] <= ts
                if not step.any():
                    break
                js += step
            i.reshape(-1)[sub] = js
    d = t - xs[i]
    out = ys[i] + d * slope[i]
    if bad.any():
        out = np.where(bad[i] & (d > 0), np.nan, out)
    return out


def _check_reach(name: str, target: ArrayLike, lo: float, hi: float, c: Dict[str, Any]) -> None:
    t = np.asarray(target)
    bad = (t < lo) | (t > hi)
    if np.any(bad):
        v = float(t[bad].flat[0]) if t.ndim else float(t)
        raise InvalidArgumentError(f"{name} = {v:.6g} is outside what the table reaches at {_describe(c)}: "
                         f"{lo:.6g} .. {hi:.6g}")


def _describe(c: Dict[str, Any]) -> str:
    parts = []
    for a in AXES:
        if a in c:
            v = c[a]
            parts.append(f"{a}={float(np.ravel(v)[0]) if np.ndim(v) else float(v):.6g}")
    return ", ".join(parts)
