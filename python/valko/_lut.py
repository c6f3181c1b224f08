"""The user-facing look-up table: a TransistorLut with sizing, look-ups and gm/Id charts."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Dict, Optional

import numpy as np

from . import _lookup
from ._core import DesignResult, TransistorLut

if TYPE_CHECKING:
    import xarray

    from ._pool import SimulationPool


class Lut:
    """A transistor look-up table with ``design()`` and ``plot()``.

    Every attribute of the underlying :class:`TransistorLut` (``id``, ``gm``, ``gds``,
    ``vgs``, ``lengths``, ``shape``, ``to_csv()``, ...) is available directly; the raw
    table is ``lut.table``. The noise grids of a table made with ``noise=True`` (``sth``,
    ``sfl``, ``gamma``, ``fco``) have the shape of the others (``lut.shape``); ``lut.noise``
    holds them on all five axes (``lut.full_shape``).
    """

    table: TransistorLut
    config: Any
    noise: Dict[str, np.ndarray]

    def __init__(self, table: "TransistorLut | Lut", config: Any = None,
                 noise: Optional[Dict[str, np.ndarray]] = None):
        if isinstance(table, Lut):
            # another Lut (a slice, say): its table, and its configuration and noise grids
            # unless given
            config = table.config if config is None else config
            noise = table.noise if noise is None else noise
            table = table.table
        if not isinstance(table, TransistorLut):
            raise TypeError(f"table must be a TransistorLut, not {type(table).__name__}")
        self.table = table
        self.config = config
        self.noise = {}
        if noise:
            shape = tuple(table.full_shape)
            for k, v in noise.items():
                v = np.asarray(v, dtype=float)
                if v.shape != shape:
                    raise ValueError(f"noise grid {k!r} has shape {v.shape}, the table {shape}")
                self.noise[k] = v
        self._fields: Optional[_lookup.Fields] = None

    def __getattr__(self, name: str) -> Any:
        if name in ("table", "config", "noise", "_fields"):
            raise AttributeError(name)
        if name in self.noise:
            return np.reshape(self.noise[name], self.table.shape).copy()
        return getattr(self.table, name)

    def slice(self, *, width: Optional[float] = None, vbs: Optional[float] = None,
              length: Optional[float] = None) -> "Lut":
        """The table at one width and one Vbs, and at one length when ``length`` is given, as
        a :class:`Lut` of its own: its look-ups, charts and ``design()``, with this table's
        configuration and noise grids. The nearest grid value of each is taken (ties to the
        lower one); ``width`` and ``vbs`` must be given when the table has several of them
        (:class:`valko.InvalidArgumentError` otherwise: the first of them is rarely the one
        meant), and an axis with a single value keeps it."""
        part = self.table.slice(width=width, vbs=vbs, length=length)
        noise = None
        if self.noise:
            f = self.fields

            def index(axis: str, value: float) -> int:
                return int(np.flatnonzero(f.axes[axis] == value)[0])

            kept = [part.length] if part.lengths is None else list(part.lengths)
            i, b, ls = index("w", part.width), index("vbs", part.vbs), [index("l", v) for v in kept]
            noise = {k: v[i:i + 1, b:b + 1][:, :, ls] for k, v in self.noise.items()}
        return Lut(part, self.config, noise)

    @property
    def temp(self) -> Optional[float]:
        """The circuit temperature of the table in degrees C (None: ngspice's default, 27)."""
        return None if self.config is None else self.config.temp

    @property
    def section(self) -> Optional[str]:
        """The model library section (corner) the table was made with, if any."""
        return None if self.config is None else self.config.model_section

    # ------------------------------------------------------------------ look-ups

    @property
    def fields(self) -> "_lookup.Fields":
        if self._fields is None:
            self._fields = _lookup.Fields(self.table, self.noise)
        return self._fields

    @property
    def quantities(self) -> tuple:
        """The quantities this table can look up by name (ratios of any two also work)."""
        return self.fields.available()

    def lookup(self, expr: str, **at: Any) -> _lookup.Result:
        """A quantity of the table at given biases, or against another ratio.

        ``expr`` is a table quantity (``id`` the channel current, ``id_terminal`` the drain
        terminal current, ``gm``, ``gds``, any extracted capacitance or voltage, ``ft``, the
        noise quantities ``sth``, ``sfl``, ``gamma``, ``fco`` of a table made with
        ``noise=True``), a ratio of two by name (``gm_id``, ``gm_gds``, ``id_w``, ``gm_cgg``,
        ``cgg_w``, ``cdd_total_w``, ``gds_id``, ...; ``w`` and ``l`` count as quantities), or an
        expression over them (``"gm/(2*pi*cgg_total)"``, ``"cgdo-cgd"``, ``"sth/gm**2"``).

        Three modes, with NumPy broadcasting over every argument:

        * ``lookup("id", l=1e-7, vgs=..., vds=0.6)``: at given ``l``, ``vgs``, ``vds`` (and
          ``vbs``, ``w`` when the table has several). Without ``vgs``: along the Vgs axis.
        * ``lookup("gm_cgg", gm_id=np.linspace(5, 25), l=1e-7, vds=0.6)``: against another
          ratio; the gate voltage is the one where that ratio takes the value. On gm/Id the
          branch above its peak is used (the designer's branch: below a peak gm/Id falls
          again), on ``ft``/``gm_cgg`` the branch below their peak,
          and any other ratio must be monotonic in Vgs (else ValueError).
        * :meth:`lookup_vgs` for the gate voltage itself.

        Interpolation: linear in Vds, Vbs and W, in log L (geometric between two positive
        values, exact for Id ~ 1/L); along Vgs, which carries the exponential and the peaks,
        a monotone rational quadratic between grid points with fourth-order slopes, on the log
        of values that change by more than a factor of two nearby (see valko._lookup). That
        Vgs interpolant is the one truth of all three modes: against a ratio, the gate voltage
        is where the ratio's interpolant takes the value, and the quantity is read there, so
        ``lookup(q, gm_id=g)`` equals ``lookup(q, vgs=lookup_vgs(gm_id=g))``. Between two
        table lengths the answer blends two devices (on the test kit at 0.7 µm between 0.5 and
        1 µm, Id/W against gm/Id up to 3.6 % and gm/gds up to 1.1 % low against the 0.7 µm
        device): tabulate the lengths you use, or let :meth:`design` check. Grid points are
        returned exactly. A point outside
        the table, or a ratio value the curve does not reach, is a
        :class:`valko.InvalidArgumentError` (a ValueError) naming the range; an axis with
        several values must be given (one with a single value defaults to it). A PMOS table
        holds magnitudes: give |Vgs|, |Vds|, and get positive Id.
        Capacitances (see :class:`TransistorLut`): cgg, cgs, cgd, cgb, cbs, cbd, cdd, css are
        the intrinsic ones as ngspice reports them (cgs, cgd, cgb, cbs, cbd transcapacitances,
        cgs and cgd negative in inversion: ``-cgs`` is the positive intrinsic Cgs); capbd,
        capbs the junctions; cgdo, cgso, cgbo the overlaps; cgg_total, cdd_total, css_total
        each terminal's whole capacitance, what a circuit sees at that node (``cdd_total`` is
        the drain's load on an output node, ``cgdo - cgd`` the whole gate-drain capacitance).

        pygmid's names are understood where they mean the same: ``ID``, ``GM``, ``GDS``,
        ``GMB`` (gmbs), ``CGG``, ``STH``, ``SFL`` and their ratios (``GM_ID``, ``ID_W``,
        ``GM_CGG``, ``GM_GDS``, ...) as quantities and as the independent ratio, and ``L``,
        ``W``, ``VGS``, ``VDS`` and ``VSB`` as coordinates; VSB is the source-bulk voltage,
        ``VSB=0.2`` is ``vbs=-0.2``.

        Returns a float for scalar arguments, else an array of the broadcast shape.
        """
        return _lookup.lookup(self.fields, expr, at)

    def lookup_vgs(self, **at: Any) -> _lookup.Result:
        """The gate voltage (|Vgs| for a PMOS) where a ratio takes a value: ``lookup_vgs(gm_id=15,
        l=1e-7, vds=0.6)``, or with ``id_w=...`` (any ratio monotonic in Vgs). Vectorised like
        :meth:`lookup`, with its branch rules and errors."""
        return _lookup.lookup_vgs(self.fields, at)

    def __repr__(self) -> str:
        return "Lut(" + repr(self.table)[len("TransistorLut("):]

    def design(self, *, gm_id: Optional[float] = None, gain: Optional[float] = None,
               ids: Optional[float] = None, vds: Optional[float] = None, l: Optional[float] = None,
               width: Optional[float] = None, vbs: Optional[float] = None, gm_id_min: float = 5.0,
               gm_id_max: float = 25.0, id_min: Optional[float] = None, verify: bool = True,
               pool: Optional["SimulationPool"] = None, best_effort: bool = False,
               evaluator: str = "auto") -> DesignResult:
        """Size a device for targets, and check the size by simulating the device it names.

        Targets (any of them): ``gm_id`` (1/V), ``gain`` (intrinsic gain gm/gds), ``ids`` (the
        drain current, A, which sets W). ``vds`` fixes the drain bias (default: the middle of
        the table's Vds axis), ``vbs`` one of the table's Vbs values, ``width`` the table width
        to start from; ``l`` fixes the length (anywhere within the table's lengths), otherwise
        it is chosen: the length whose gain at the gm/Id target meets ``gain`` (interpolated
        along log L between the table's lengths), or the shortest length without a gain target.
        ``gm_id_min``/``gm_id_max``/``id_min`` bound the table's search as for
        :meth:`TransistorLut.design`.

        How the answer is made true: the table gives the start (L, Vgs, and W scaled from its
        Id/W). Then the sized device itself is evaluated at its exact W, L and bias -- with the
        built-in BSIM4 routines where the card allows it (``source == "native"``), otherwise as
        one ngspice operating point through ``pool`` (a one-worker pool of its own when none is
        given; ``source == "ngspice"``; ``evaluator="native"`` or ``"ngspice"`` insists on
        one) -- and W, Vgs and (when free) L are corrected by a quasi-Newton iteration
        whose first Jacobian comes from the table, until the simulated Id and gm/Id are
        within 0.2 % and the gain within 0.5 % (promised: 1 % and 3 %).
        Evaluating the device at its own W is what makes W scaling exact: narrow-width effects
        and a model bin of another width range (a W bin boundary crossed) are in the
        evaluation, not assumed away. The result's values are the evaluated device's, with
        ``evaluations`` the number of device evaluations.

        A target the device cannot meet raises :class:`valko.SizingError` naming the best
        value reached and where (``"gain 5000 is not reachable with gm/Id = 12 V⁻¹: at most 940
        (at L = 4 µm, ...)"``); ``best_effort=True`` returns that closest device instead, with
        its ``constraint_errors`` (relative errors of the simulated values). ``verify=False``
        returns the table's own answer (``source == "table"``), interpolated and unchecked.
        """
        from ._sizing import design
        return design(self, gm_id, gain, ids, vds=vds, l=l, width=width, vbs=vbs, gm_id_min=gm_id_min,
                      gm_id_max=gm_id_max, id_min=id_min, verify=verify, pool=pool, best_effort=best_effort,
                      evaluator=evaluator)

    # ------------------------------------------------------------------ labelled data and files

    def to_xarray(self) -> xarray.Dataset:
        """The table as an ``xarray.Dataset``: dims w, vbs, l, vgs, vds with coordinates in SI
        units (m, V); one variable per quantity (id, gm, gds, the extracted ones, ft when the
        capacitance was extracted, the noise quantities) with its unit in ``attrs['units']``;
        the dataset's attrs name the device type, the model (name, file, section) and the
        temperature. Needs the optional package xarray."""
        from ._labelled import lut_to_xarray
        return lut_to_xarray(self)

    def save(self, path: os.PathLike | str) -> None:
        """Write the table, its configuration and its noise grids to ``path``, a file of the
        caller's choosing; :meth:`Lut.load` reads it back equal. The disk cache is not touched."""
        from ._labelled import save_lut
        save_lut(self, path)

    @classmethod
    def load(cls, path: os.PathLike | str) -> "Lut":
        """Read a table written by :meth:`save`."""
        from ._labelled import load_lut
        return load_lut(path)

    # ------------------------------------------------------------------ charts

    def _grid(self, name: str) -> np.ndarray:
        """A field as a 5-D array [w][vbs][l][vgs][vds]."""
        return np.reshape(getattr(self.table, name), self.table.full_shape)

    def curves(self, vds: Optional[float] = None, width_index: int = 0,
               vbs_index: Optional[int] = None) -> dict:
        """The per-length curves the charts draw, at one Vds (default: mid-range).

        Returns a dict with ``vgs``, ``lengths``, ``vds`` (the Vds used) and per-length
        arrays ``gm_id``, ``id_w`` (A/m), ``gain``, ``drawn`` and, when the capacitances were
        extracted, ``ft`` (Hz) with ``ft_source``: 'cgg_total' (fT = gm / (2 pi Cgg), Cgg the
        gate's whole capacitance, overlaps included), 'cgg' (the intrinsic Cgg: overstates fT
        by the overlaps' share) or 'cgs+cgd' (the fallback gm / (2 pi (|Cgs| + |Cgd|)), which
        overstates fT in weak and moderate inversion). NaN where a ratio is undefined.

        ``drawn`` marks the points the charts plot against gm/Id: per length, from the gm/Id
        peak up in Vgs, each point whose gm/Id is below every one kept before it. Below a
        peak gm/Id falls again as Vgs falls (steeply for a terminal current, where junction
        leakage makes a floor); drawn against gm/Id that region folds the curve back over
        itself, so it is left out.
        """
        vds_axis = np.asarray(self.table.vds)
        if vds is None:
            vds = float(vds_axis[0] + (vds_axis[-1] - vds_axis[0]) / 2)
        j = int(np.argmin(np.abs(vds_axis - vds)))
        shape = self.table.full_shape
        vbs_axis = np.reshape(np.asarray(self.table.vbs_values if shape[1] > 1 else [self.table.vbs]), -1)
        if vbs_index is None:
            vbs_index = int(np.argmin(np.abs(vbs_axis)))  # closest to Vbs = 0
        widths = np.reshape(np.asarray(self.table.widths if shape[0] > 1 else [self.table.width]), -1)
        lengths = np.reshape(np.asarray(self.table.lengths if shape[2] > 1 else [self.table.length]), -1)
        w = float(widths[width_index])

        def at(name: str) -> np.ndarray:
            return self._grid(name)[width_index, vbs_index, :, :, j]

        idd = np.abs(at("id"))
        gm = np.abs(at("gm"))
        gds = np.abs(at("gds"))
        with np.errstate(divide="ignore", invalid="ignore"):
            gm_id = np.where(idd > 0, gm / idd, np.nan)
            gain = np.where(gds > 0, gm / gds, np.nan)
            out = {"vgs": np.asarray(self.table.vgs), "lengths": lengths, "vds": float(vds_axis[j]),
                   "width": w, "gm_id": gm_id, "id_w": idd / w, "gain": gain,
                   "drawn": _monotonic_branch(gm_id)}
            source = self.table.ft_source
            extracted = set(self.table.extracted_op_params)
            if source is not None and ({"cgg_total", "cgg"} & extracted or {"cgs", "cgd"} <= extracted):
                out["ft"] = np.reshape(self.table.ft, shape)[width_index, vbs_index, :, :, j]
                out["ft_source"] = source
        return out

    def plot(self, path: Optional[os.PathLike | str] = None, *, x: Optional[str] = None,
             y: Optional[str] = None, vds: Optional[float] = None, width_index: int = 0,
             vbs_index: Optional[int] = None, l: Any = None, vbs: Optional[float] = None,
             w: Optional[float] = None) -> Any:
        """Draw the gm/Id design charts, one curve per length; returns the figure.

        With ``x`` and ``y`` (any two quantities, ratios or expressions that :meth:`lookup`
        knows, or ``vgs``): that one chart, ``y`` against ``x`` along Vgs, one curve per length
        (all the table's lengths, or those given as ``l``), at ``vds`` (default: the table's
        middle Vds), ``vbs`` and ``w``; a log axis wherever all values are positive and span
        more than two decades. Against gm/Id only the branch above its peak is drawn, against
        fT only the branch below it (see :meth:`lookup`). Saved to ``path`` when given.

        Without ``x`` and ``y``, the four standard charts:

        Panels: gm/Id against Vgs; current density Id/W against gm/Id; intrinsic gain
        gm/gds against gm/Id; and transit frequency gm / (2 pi Cgg) against gm/Id when the
        capacitances were extracted (see :meth:`curves` for the fallback without cgg).
        Only the points from each curve's gm/Id peak up in Vgs are drawn (``drawn`` of
        :meth:`curves`): below a peak gm/Id falls again, and against gm/Id that region would
        fold the curves back on themselves.
        Saved to ``path`` when given (format from the file extension).
        """
        if x is not None or y is not None:
            from ._charts import plot_lut
            return plot_lut(self, path, x=x, y=y, l=l, vds=vds, vbs=vbs, w=w)
        try:
            import matplotlib
        except ImportError as e:
            raise ImportError("Lut.plot() needs matplotlib: pip install 'valko[plot]'") from e
        if path is not None and matplotlib.get_backend().lower() not in ("agg", "pdf", "svg", "ps", "cairo"):
            matplotlib.use("Agg", force=False)
        import matplotlib.pyplot as plt

        c = self.curves(vds=vds, width_index=width_index, vbs_index=vbs_index)
        panels = 4 if "ft" in c else 3
        fig, axes = plt.subplots(1, panels, figsize=(4.6 * panels, 4.2), constrained_layout=True)
        cmap = plt.get_cmap("viridis")
        n_l = len(c["lengths"])
        for k, length in enumerate(c["lengths"]):
            color = cmap(k / max(1, n_l - 1))
            label = f"L = {length * 1e6:.3g} µm"
            x = c["gm_id"][k]
            ok = c["drawn"][k]
            axes[0].plot(c["vgs"][ok], x[ok], color=color, label=label)
            axes[1].semilogy(x[ok], c["id_w"][k][ok], color=color, label=label)
            axes[2].semilogy(x[ok], c["gain"][k][ok], color=color, label=label)
            if panels == 4:
                axes[3].semilogy(x[ok], c["ft"][k][ok], color=color, label=label)
        # a PMOS table holds magnitudes
        vgs_name, vds_name = ("|Vgs|", "|Vds|") if self.table.device_type == "pmos" else ("Vgs", "Vds")
        axes[0].set(xlabel=f"{vgs_name} (V)", ylabel="gm/Id (1/V)", title="gm/Id")
        axes[1].set(xlabel="gm/Id (1/V)", ylabel="Id/W (A/m)", title="Current density")
        axes[2].set(xlabel="gm/Id (1/V)", ylabel="gm/gds", title="Intrinsic gain")
        if panels == 4:
            ylabel = {"cgg_total": "fT = gm/(2π Cgg,total) (Hz)", "cgg": "fT = gm/(2π Cgg) (Hz)"}.get(
                c["ft_source"], "fT = gm/(2π (|Cgs|+|Cgd|)) (Hz)")
            axes[3].set(xlabel="gm/Id (1/V)", ylabel=ylabel, title="Transit frequency")
        for ax in axes:
            ax.grid(True, which="both", alpha=0.3)
        axes[0].legend(fontsize="small")
        fig.suptitle(f"{self.table.device_type.upper()}, W = {c['width'] * 1e6:.3g} µm, {vds_name} = {c['vds']:.3g} V")
        if path is not None:
            fig.savefig(os.fspath(path), dpi=110)
        return fig


def _monotonic_branch(gm_id: np.ndarray) -> np.ndarray:
    """Mask of the curves' points from their gm/Id peak up in Vgs, keeping each point whose
    gm/Id lies below all kept before it, so gm/Id strictly decreases along the kept points."""
    return _lookup._falling_after_peak(gm_id, np.isfinite(gm_id) & (gm_id > 0))

