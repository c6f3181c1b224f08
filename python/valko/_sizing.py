"""Sizing that holds when simulated: a start read off the table, then the sized device itself
evaluated at its exact W, L and bias and corrected until it meets the targets.

Why the table alone is not enough: between its lengths the table interpolates, and a width
other than the table's scales Id/W, which narrow-width effects and the model's W bins make
inexact (a 2.3 um device of a 10 um table's bin carried 6 % less current per width). So every
answer is checked on the device it names.

The correction is a quasi-Newton iteration in (log W, Vgs, log L) on the simulated
(log Id, gm/Id, log gain): the first Jacobian comes from the table around the start, each
evaluation then improves it (Broyden's update), so a few device evaluations suffice. A device
evaluation is a one-point table generated with the table's own configuration: the native
BSIM4 routines where the card allows it, otherwise one ngspice operating point through a pool,
so instance parameters, kit switches and the current's definition are those of the table.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple

import numpy as np

from ._core import DesignResult, Error, InvalidArgumentError, SizingError

if TYPE_CHECKING:
    from ._lut import Lut
    from ._pool import SimulationPool

# What the loop aims for, below the promised 1 % (Id, gm/Id) and 3 % (gain), so that a
# result is inside the promise with margin rather than on its edge.
_AIM = {"ids": 2e-3, "gm_id": 2e-3, "gain": 5e-3}
# What a result must meet (relative) to be returned without best_effort.
TOLERANCE = {"ids": 0.01, "gm_id": 0.01, "gain": 0.03}
MAX_EVALUATIONS = 24


@dataclass
class Point:
    """One evaluated device: its sizes and bias and what it carries."""
    w: float
    l: float
    vgs: float
    id: float
    gm: float
    gds: float

    @property
    def gm_id(self) -> float:
        return self.gm / self.id if self.id > 0 else math.nan

    @property
    def gain(self) -> float:
        return self.gm / self.gds if self.gds > 0 else math.inf

    def errors(self, gm_id: Optional[float], gain: Optional[float], ids: Optional[float]) -> Dict[str, float]:
        """The relative miss of each given target, in the order constraint_errors lists them."""
        out = {}
        for name, target, value in (("gm_id", gm_id, self.gm_id), ("gain", gain, self.gain), ("ids", ids, self.id)):
            if target is not None:
                out[name] = _rel(value, target)
        return out


class Evaluator:
    """Evaluates the table's device at one W, L and bias (a one-point table of its config)."""

    def __init__(self, lut: "Lut", vds: float, vbs: float, pool: Optional["SimulationPool"], how: str = "auto"):
        from ._labelled import replace_config
        self._replace = replace_config
        self.config = lut.config
        self.vds, self.vbs = vds, vbs
        self._pool = pool
        self._own_pool: Optional["SimulationPool"] = None
        # decided by the first evaluation unless asked for
        self.native: Optional[bool] = {"auto": None, "native": True, "ngspice": False}[how]
        self.count = 0

    @property
    def source(self) -> str:
        return "native" if self.native else "ngspice"

    def _get_pool(self) -> "SimulationPool":
        # A device evaluation is one tiny operating point: a pool on a cluster would only add
        # its round trip, so a local one-worker pool serves then too.
        if self._pool is None or self._pool.cluster is not None:
            from ._pool import SimulationPool
            self._own_pool = self._pool = SimulationPool(workers=1)
        return self._pool

    def close(self) -> None:
        if self._own_pool is not None:
            self._own_pool.close()
            self._own_pool = self._pool = None

    def __call__(self, w: float, l: float, vgs: float) -> Point:
        def config(native: bool) -> Any:
            return self._replace(self.config, widths_values=[w], lengths_values=[l], vbs_values=[self.vbs],
                                 vgs=(vgs, vgs, 0.01), vds=(self.vds, self.vds, 0.01), op_params=[],
                                 use_native_bsim4=native, use_dc_solver=False)

        pool = self._get_pool()
        self.count += 1
        try:
            if self.native is not False:
                # The native evaluator where it takes the card; it says so when it does not.
                try:
                    table = pool._native.generate_lut(config(True), progress=False, native_only=True)
                    self.native = True
                except Error:
                    if self.native:  # asked for
                        raise
                    self.native = False
            if self.native is not True:
                self.native = False
                table = pool.generate_lut(config(False), progress=False).table
        except Error as e:
            raise SizingError(f"sizing failed: the device at W = {w * 1e6:.4g} µm, L = {_length_text(l)}, "
                              f"Vgs = {vgs:.4g} V, Vds = {self.vds:.4g} V cannot be evaluated: {e}") from e
        return Point(w, l, vgs, float(np.ravel(table.id)[0]), float(np.ravel(table.gm)[0]),
                     float(np.ravel(table.gds)[0]))


def _rel(value: float, target: float) -> float:
    return value / target - 1.0 if math.isfinite(value) else math.inf


def _length_text(l: float) -> str:
    return f"{l * 1e6:.4g} µm" if l >= 1e-6 else f"{l * 1e9:.4g} nm"


def _check_target(name: str, v: Optional[float]) -> None:
    if v is None:
        return
    if isinstance(v, bool) or not isinstance(v, (int, float, np.floating, np.integer)):
        raise TypeError(f"design(): {name} must be a number, not {type(v).__name__}")
    if not (math.isfinite(v) and v > 0):
        raise InvalidArgumentError(f"design(): {name} = {v} must be a positive finite number")


def design(lut: "Lut", gm_id: Optional[float] = None, gain: Optional[float] = None,
           ids: Optional[float] = None, *, vds: Optional[float] = None, l: Optional[float] = None,
           width: Optional[float] = None, vbs: Optional[float] = None, gm_id_min: float = 5.0,
           gm_id_max: float = 25.0, id_min: Optional[float] = None, verify: bool = True,
           pool: Optional["SimulationPool"] = None, best_effort: bool = False,
           evaluator: str = "auto") -> DesignResult:
    if evaluator not in ("auto", "native", "ngspice"):
        raise InvalidArgumentError(f"design(): evaluator must be 'auto', 'native' or 'ngspice', not {evaluator!r}")
    for name, v in (("gm_id", gm_id), ("gain", gain), ("ids", ids), ("l", l)):
        _check_target(name, v)
    if gm_id is None and gain is None and ids is None:
        raise InvalidArgumentError("at least one constraint (gm_id, gain, ids) must be specified")
    fields = lut.fields  # checks the axes: ascending, finite, positive lengths
    table = lut.table
    # The table's answer: its block (width, Vbs), Vds and, for targets without gm/Id, its
    # choice of L and Vgs. It raises for targets outside the table (gm/Id beyond every curve).
    start = table.design(gm_id=gm_id, gain=gain, ids=ids, vds=vds, width=width, vbs=vbs, gm_id_min=gm_id_min,
                         gm_id_max=gm_id_max, id_min=id_min, best_effort=True)
    vds_ = start.vds
    w_axis, vbs_axis, l_axis = fields.axes["w"], fields.axes["vbs"], fields.axes["l"]
    w_table = float(w_axis[int(np.argmin(np.abs(w_axis - width)))] if width is not None else w_axis[0])
    vbs_ = start.vbs
    at = {"vds": vds_}
    if len(w_axis) > 1:
        at["w"] = w_table
    if len(vbs_axis) > 1:
        at["vbs"] = vbs_
    l_lo, l_hi = float(l_axis[0]), float(l_axis[-1])
    if l is not None and not (l_lo * (1 - 1e-9) <= l <= l_hi * (1 + 1e-9)):
        raise InvalidArgumentError(f"design(): l = {l:.6g} m is outside the table's lengths "
                                   f"{l_lo:.6g} .. {l_hi:.6g} m")

    def table_point(length: float, vg: float) -> Tuple[float, float, float]:
        """Id/W, gm/Id and gain of the table at (L, Vgs)."""
        q = dict(at, l=length, vgs=vg)
        return (float(lut.lookup("id_w", **q)), float(lut.lookup("gm_id", **q)), float(lut.lookup("gm_gds", **q)))

    # Start: L and Vgs. With a gm/Id target the length comes from the table's gain at that
    # gm/Id along log L (or is the one given), and Vgs from the look-up at that length.
    if gm_id is not None:
        if l is not None:
            l0 = float(l)
        elif gain is not None:
            l0 = _length_for_gain(lut, at, gm_id, gain, l_axis) or start.l
        else:
            l0 = start.l
        try:
            vgs0 = float(lut.lookup_vgs(gm_id=gm_id, l=l0, **at))
        except InvalidArgumentError:
            l0, vgs0 = start.l, start.vgs
    else:
        l0, vgs0 = (float(l) if l is not None else start.l), start.vgs
        if gain is not None and l is not None:
            # L fixed and no gm/Id: the gate voltage is what sets the gain
            try:
                vgs0 = float(lut.lookup_vgs(gm_gds=gain, l=l0, **at))
            except InvalidArgumentError:
                pass
    id_w0 = table_point(l0, vgs0)[0]
    w0 = ids / id_w0 if ids is not None and id_w0 > 0 else w_table

    if not verify:
        _, g, a = table_point(l0, vgs0)
        p = Point(w0, l0, vgs0, id_w0 * w0, g * id_w0 * w0, g * id_w0 * w0 / a if a > 0 else 0.0)
        _raise_missed(p, vds_, gm_id, gain, ids, free_l=gain is not None and l is None, l_range=(l_lo, l_hi),
                      how="read off the table", best_effort=best_effort)
        return _result(p, vds_, vbs_, gm_id, gain, ids, "table", 0)

    if lut.config is None:
        raise SizingError("sizing failed: design() cannot check the sizes: this table carries no "
                          "configuration to simulate its device with (tables from generate_lut and "
                          "Lut.load have one); verify=False gives the table's own answer")
    free_l = gain is not None and l is None
    vg_range = (float(fields.axes["vgs"][0]), float(fields.axes["vgs"][-1]))
    evaluate = Evaluator(lut, vds_, vbs_, pool, evaluator)
    try:
        p = _solve(evaluate, table_point, w0, l0, vgs0, gm_id, gain, ids, free_l, (l_lo, l_hi), vg_range)
    finally:
        evaluate.close()
    _raise_missed(p, vds_, gm_id, gain, ids, free_l, (l_lo, l_hi),
                  f"simulated ({evaluate.source}, {evaluate.count} evaluations)", best_effort)
    return _result(p, vds_, vbs_, gm_id, gain, ids, evaluate.source, evaluate.count)


def _raise_missed(p: Point, vds: float, gm_id: Optional[float], gain: Optional[float], ids: Optional[float],
                  free_l: bool, l_range: Tuple[float, float], how: str, best_effort: bool) -> None:
    """SizingError for the first target the device misses by more than its tolerance."""
    missed = [k for k, e in p.errors(gm_id, gain, ids).items() if abs(e) > TOLERANCE[k]]
    if missed and not best_effort:
        raise SizingError(_unreachable(missed[0], p, gm_id, gain, ids, vds, free_l, l_range, how))


def _length_for_gain(lut: "Lut", at: dict, gm_id: float, gain: float, l_axis: np.ndarray) -> Optional[float]:
    """The length where the table's gain at gm/Id crosses the target, in log-log between the two
    lengths around it; the length of the nearest gain when no pair brackets it."""
    ls, gains = [], []
    for length in l_axis:
        try:
            vg = float(lut.lookup_vgs(gm_id=gm_id, l=float(length), **at))
            a = float(lut.lookup("gm_gds", l=float(length), vgs=vg, **at))
        except InvalidArgumentError:
            continue
        if math.isfinite(a) and a > 0:
            ls.append(float(length))
            gains.append(a)
    if not ls:
        return None
    lg = np.log(gains)
    t = math.log(gain)
    for i in range(len(ls) - 1):
        a, b = lg[i], lg[i + 1]
        if min(a, b) <= t <= max(a, b) and a != b:
            f = (t - a) / (b - a)
            return float(math.exp(math.log(ls[i]) + f * (math.log(ls[i + 1]) - math.log(ls[i]))))
    return ls[int(np.argmin(np.abs(lg - t)))]


def _solve(evaluate: Evaluator, table_point: Callable[[float, float], Tuple[float, float, float]], w: float,
           l: float, vgs: float, gm_id: Optional[float], gain: Optional[float], ids: Optional[float],
           free_l: bool, l_range: Tuple[float, float], vg_range: Tuple[float, float]) -> Point:
    """Broyden's method on the active (variable, target) pairs: log W for Id, Vgs for gm/Id,
    log L for the gain. A variable pushed against its bound (L at the table's longest length
    for a gain it cannot reach) is frozen there and the others are solved without it, so the
    closest device still meets every target it can. Returns the first device that meets the
    aim, else the closest one."""
    pairs = [("w", "ids")] if ids is not None else []
    if gm_id is not None:
        pairs.append(("vgs", "gm_id"))
    if gain is not None and free_l:
        pairs.append(("l", "gain"))
    elif gain is not None and gm_id is None:
        pairs.append(("vgs", "gain"))  # L fixed: the gain is met through Vgs
    target_value = {"ids": ids, "gm_id": gm_id, "gain": gain}

    def residual(p: Point, targets: List[str]) -> np.ndarray:
        out = []
        for t in targets:
            goal = float(target_value[t])  # type: ignore[arg-type]
            if t == "ids":
                out.append(math.log(p.id / goal) if p.id > 0 else -10.0)
            elif t == "gm_id":
                out.append(p.gm_id / goal - 1.0 if p.id > 0 else -1.0)
            else:
                out.append(math.log(p.gain / goal) if 0 < p.gain < math.inf else 10.0)
        return np.asarray(out)

    # the state in solver coordinates
    x = {"w": math.log(w), "vgs": vgs, "l": math.log(l)}
    lo = {"vgs": vg_range[0], "l": math.log(l_range[0]), "w": -math.inf}
    hi = {"vgs": vg_range[1], "l": math.log(l_range[1]), "w": math.inf}

    def point_of(xs: dict) -> Tuple[float, float, float]:
        # L exactly as given when it is not solved for, and the table's ends exactly at a bound
        if not free_l or xs["l"] == math.log(l):
            length = l
        elif xs["l"] <= lo["l"]:
            length = l_range[0]
        elif xs["l"] >= hi["l"]:
            length = l_range[1]
        else:
            length = math.exp(xs["l"])
        return math.exp(xs["w"]), length, float(xs["vgs"])

    def table_residual(xs: dict, targets: List[str]) -> np.ndarray:
        w_, l_, vg = point_of(xs)
        id_w, g, a = table_point(l_, vg)
        i = id_w * w_
        return residual(Point(w_, l_, vg, i, g * i, g * i / a if a > 0 else 0.0), targets)

    variables = [v for v, _ in pairs]
    targets = [t for _, t in pairs]
    n = len(pairs)
    # The first Jacobian from the table around the start (central differences).
    jac = np.eye(n)
    steps = {"vgs": 0.01, "l": 0.05}
    for j, v in enumerate(variables):
        if v == "w":
            col = np.array([1.0 if t == "ids" else 0.0 for t in targets])
        else:
            lo_x, hi_x = dict(x), dict(x)
            lo_x[v] -= steps[v]
            hi_x[v] += steps[v]
            try:
                col = (table_residual(hi_x, targets) - table_residual(lo_x, targets)) / (2 * steps[v])
            except InvalidArgumentError:
                col = np.eye(n)[j]
        jac[:, j] = col
    if not np.all(np.isfinite(jac)) or abs(np.linalg.det(jac)) < 1e-12:
        jac = np.diag([d if abs(d) > 1e-6 else 1.0 for d in np.diag(jac)])

    max_step = {"w": math.log(4.0), "vgs": 0.2, "l": math.log(2.0)}
    best: Optional[Point] = None
    best_norm = math.inf
    prev: Optional[Tuple[np.ndarray, np.ndarray]] = None
    while evaluate.count < MAX_EVALUATIONS:
        p = evaluate(*point_of(x))
        r = residual(p, targets)
        norm = float(np.max(np.abs(residual(p, [t for _, t in pairs])))) if pairs else 0.0
        if norm < best_norm:
            best, best_norm = p, norm
        # Met (frozen targets, out of reach, aside): the closest device there is.
        errors = p.errors(gm_id, gain, ids)
        if all(abs(errors[t]) <= _AIM[t] for t in targets):
            return p
        xv = np.array([x[v] for v in variables])
        if prev is not None:
            dx, dr = xv - prev[0], r - prev[1]
            denom = float(dx @ dx)
            if denom > 0:
                jac = jac + np.outer(dr - jac @ dx, dx) / denom
        try:
            step = -np.linalg.solve(jac, r)
        except np.linalg.LinAlgError:
            break
        if not np.all(np.isfinite(step)):
            break
        # Freeze a variable that sits on its bound and is pushed beyond it.
        frozen = [j for j, v in enumerate(variables)
                  if (x[v] <= lo[v] + 1e-12 and step[j] < 0) or (x[v] >= hi[v] - 1e-12 and step[j] > 0)]
        if frozen:
            keep = [j for j in range(len(variables)) if j not in frozen]
            variables = [variables[j] for j in keep]
            targets = [targets[j] for j in keep]
            jac = jac[np.ix_(keep, keep)]
            prev = None
            if not variables:
                break
            r = r[keep]
            try:
                step = -np.linalg.solve(jac, r)
            except np.linalg.LinAlgError:
                break
        else:
            prev = (xv, r)
        for j, v in enumerate(variables):
            x[v] = min(max(x[v] + min(max(step[j], -max_step[v]), max_step[v]), lo[v]), hi[v])
    assert best is not None
    return best


def _unreachable(what: str, p: Point, gm_id: Optional[float], gain: Optional[float], ids: Optional[float],
                 vds: float, free_l: bool, l_range: Tuple[float, float], sim: str) -> str:
    where = f"at L = {_length_text(p.l)}, W = {p.w * 1e6:.4g} µm, Vgs = {p.vgs:.4g} V, Vds = {vds:.4g} V"
    if what == "gain":
        at = f" with gm/Id = {gm_id:.4g} V⁻¹" if gm_id else ""
        if free_l and p.l >= l_range[1] * (1 - 1e-6) and p.gain < gain:  # type: ignore[operator]
            return f"sizing failed: gain {gain:.4g} is not reachable{at}: at most {p.gain:.4g} ({where}, {sim})"
        if free_l and p.l <= l_range[0] * (1 + 1e-6) and p.gain > gain:  # type: ignore[operator]
            return f"sizing failed: gain {gain:.4g} is not reachable{at}: at least {p.gain:.4g} ({where}, {sim})"
        return (f"sizing failed: gain {gain:.4g} is not reachable{at}: the sized device gives {p.gain:.4g} "
                f"({where}, {sim})")
    if what == "gm_id":
        return (f"sizing failed: gm/Id {gm_id:.4g} V⁻¹ is not reachable: the sized device gives "
                f"{p.gm_id:.4g} V⁻¹ ({where}, {sim})")
    return (f"sizing failed: Id {ids:.4g} A is not reachable: the sized device carries {p.id:.4g} A "
            f"({where}, {sim})")


def _result(p: Point, vds: float, vbs: float, gm_id: Optional[float], gain: Optional[float], ids: Optional[float],
            source: str, count: int) -> DesignResult:
    errors = list(p.errors(gm_id, gain, ids).items())
    return DesignResult(w=p.w, l=p.l, id=p.id, vgs=p.vgs, vds=vds, gm=p.gm, gds=p.gds, constraint_errors=errors,
                        source=source, evaluations=count, vbs=vbs)
