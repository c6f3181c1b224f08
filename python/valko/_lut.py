"""The user-facing look-up table: a TransistorLut with sizing and gm/Id charts."""

from __future__ import annotations

import os
from typing import Any, Optional

import numpy as np

from ._core import DesignResult, TransistorLut


class Lut:
    """A transistor look-up table with ``design()`` and ``plot()``.

    Every attribute of the underlying :class:`TransistorLut` (``id``, ``gm``, ``gds``,
    ``vgs``, ``lengths``, ``slice()``, ``to_csv()``, ...) is available directly; the raw
    table is ``lut.table``.
    """

    def __init__(self, table: TransistorLut, config: Any = None):
        if not isinstance(table, TransistorLut):
            raise TypeError(f"table must be a TransistorLut, not {type(table).__name__}")
        self.table = table
        self.config = config

    def __getattr__(self, name: str) -> Any:
        if name in ("table", "config"):
            raise AttributeError(name)
        return getattr(self.table, name)

    def __repr__(self) -> str:
        return "Lut(" + repr(self.table)[len("TransistorLut("):]

    def design(self, **targets: Any) -> DesignResult:
        """Size a device: see :meth:`TransistorLut.design` for the targets."""
        return self.table.design(**targets)

    # ------------------------------------------------------------------ charts

    def _grid(self, name: str) -> np.ndarray:
        """A field as a 5-D array [w][vbs][l][vgs][vds]."""
        return np.reshape(getattr(self.table, name), self.table.shape)

    def curves(self, vds: Optional[float] = None, width_index: int = 0,
               vbs_index: Optional[int] = None) -> dict:
        """The per-length curves the charts draw, at one Vds (default: mid-range).

        Returns a dict with ``vgs``, ``lengths``, ``vds`` (the Vds used) and per-length
        arrays ``gm_id``, ``id_w`` (A/m), ``gain``, ``drawn`` and, when the capacitances were
        extracted, ``ft`` (Hz) with ``ft_source``: 'cgg' (fT = gm / (2 pi Cgg), Cgg the total
        gate capacitance) or 'cgs+cgd' (the fallback gm / (2 pi (|Cgs| + |Cgd|)), which
        overstates fT in weak and moderate inversion). NaN where a ratio is undefined.

        ``drawn`` marks the points the charts plot against gm/Id: per length, from the gm/Id
        peak up in Vgs, each point whose gm/Id is below every one kept before it. Below the
        peak the leakage floor makes gm/Id fall again as Vgs falls; drawn against gm/Id that
        region folds the curve back over itself, so it is left out.
        """
        vds_axis = np.asarray(self.table.vds)
        if vds is None:
            vds = float(vds_axis[0] + (vds_axis[-1] - vds_axis[0]) / 2)
        j = int(np.argmin(np.abs(vds_axis - vds)))
        shape = self.table.shape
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
                   "drawn": np.stack([_monotonic_branch(row) for row in gm_id])}
            source = self.table.ft_source
            extracted = set(self.table.extracted_op_params)
            if source is not None and ("cgg" in extracted or {"cgs", "cgd"} <= extracted):
                out["ft"] = np.reshape(self.table.ft, shape)[width_index, vbs_index, :, :, j]
                out["ft_source"] = source
        return out

    def plot(self, path: Optional[os.PathLike | str] = None, *, vds: Optional[float] = None,
             width_index: int = 0, vbs_index: Optional[int] = None) -> Any:
        """Draw the gm/Id design charts, one curve per length; returns the figure.

        Panels: gm/Id against Vgs; current density Id/W against gm/Id; intrinsic gain
        gm/gds against gm/Id; and transit frequency gm / (2 pi Cgg) against gm/Id when the
        capacitances were extracted (see :meth:`curves` for the fallback without cgg).
        Only the points from each curve's gm/Id peak up in Vgs are drawn (``drawn`` of
        :meth:`curves`): below the peak the leakage floor dominates, and against gm/Id that
        region would fold the curves back on themselves.
        Saved to ``path`` when given (format from the file extension).
        """
        import matplotlib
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
            ylabel = "fT = gm/(2π Cgg) (Hz)" if c["ft_source"] == "cgg" else "fT = gm/(2π (|Cgs|+|Cgd|)) (Hz)"
            axes[3].set(xlabel="gm/Id (1/V)", ylabel=ylabel, title="Transit frequency")
        for ax in axes:
            ax.grid(True, which="both", alpha=0.3)
        axes[0].legend(fontsize="small")
        fig.suptitle(f"{self.table.device_type.upper()}, W = {c['width'] * 1e6:.3g} µm, {vds_name} = {c['vds']:.3g} V")
        if path is not None:
            fig.savefig(os.fspath(path), dpi=110)
        return fig


def _monotonic_branch(gm_id: np.ndarray) -> np.ndarray:
    """Mask of one curve's points from its gm/Id peak up in Vgs, keeping each point whose
    gm/Id lies below all kept before it, so gm/Id strictly decreases along the kept points."""
    keep = np.zeros(gm_id.shape, dtype=bool)
    finite = np.isfinite(gm_id) & (gm_id > 0)
    if not finite.any():
        return keep
    peak = int(np.argmax(np.where(finite, gm_id, -np.inf)))
    lowest = np.inf
    for i in range(peak, len(gm_id)):
        if finite[i] and gm_id[i] < lowest:
            keep[i] = True
            lowest = gm_id[i]
    return keep
