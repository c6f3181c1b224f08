"""Drain-current noise of a characterised device from ngspice's noise analysis.

Method. For every (W, Vbs, L, Vds) of the table, one netlist holds one copy of the device per
Vgs point, each biased by its own gate, drain and bulk sources with the source grounded.
Each drain source's current is turned into a voltage by a noiseless 1-ohm current-controlled
voltage source, and these are chained in series, so the noise output v(out) is the sum of the
drain noise currents; ngspice's per-device contributions then give each device's own drain
current noise density with the drain and gate held at AC ground:

- ``sth``: the channel thermal noise (ngspice's ``id`` source of the device), A^2/Hz, white;
- ``sfl``: the flicker noise (its ``1overf`` source) at 1 Hz, A^2/Hz;
- ``gamma`` = sth / (4 k T gm), with gm ngspice's own at the same bias and T the circuit
  temperature of the table;
- ``fco``: the flicker corner, where the flicker density falls to the thermal one. The
  flicker exponent is measured from the densities at 1 Hz and 10 Hz and checked at 100 Hz
  (a card's flicker noise is a power law in f); fco = 1 Hz * (sfl / sth) ** (1 / exponent).

Refusals (NaN): gamma where gm is not positive or the thermal density is zero (cut-off); fco
where there is no flicker noise or no thermal noise. A flicker spectrum that is not a power law,
or a thermal density that is not white over 1-100 Hz, is an error for the whole table, as is a
subcircuit-wrapped device (its noise sources are not addressed by the instance name).
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Dict, Optional, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._core import InvalidArgumentError, LutConfig, SimulationError, TransistorLut

if TYPE_CHECKING:
    from ._pool import SimulationPool

BOLTZMANN = 1.380649e-23
KELVIN = 273.15
_FREQS = (1.0, 10.0, 100.0)


def _model_lines(config: LutConfig) -> str:
    def word(p: str) -> str:
        return f'"{p}"' if any(c.isspace() for c in p) else p

    import os
    lines = []
    if config.model_file is not None:
        if config.model_card:
            lines.append(config.model_card)
        p = word(os.path.abspath(config.model_file))
        lines.append(f".lib {p} {config.model_section}" if config.model_section else f".include {p}")
    elif config.model_card:
        lines.append(config.model_card)
    else:
        raise InvalidArgumentError("noise needs a model card or model file (the built-in Level-3 cards have no "
                                   "noise model worth sizing with)")
    for path, section in config.model_includes:
        lines.append(f".lib {word(os.path.abspath(path))} {section}")
    # As in the table's own netlists: last, and a zero-spread random call, which ngspice takes
    # over any kit definition of the name.
    lines += [f".param {name}=aunif({value!r}, 0)" for name, value in config.params.items()]
    return "\n".join(lines)


def noise_netlist(config: LutConfig, w: float, l: float, vbs: float, vds: float,
                  vgs_values: Union[Sequence[float], NDArray[np.float64]]) -> str:
    """One copy of the device per gate voltage, their drain currents summed into v(out) by
    1-ohm current-controlled voltage sources."""
    pmos = config.device_type == "pmos"
    out = [f"{config.device_type} noise W={w:.9e} L={l:.9e}", "", _model_lines(config)]
    if config.temp is not None:
        out.append(f".temp {config.temp:.9g}")
    prev = "0"

    def src(name: str, node: str, value: float, extra: str = "") -> str:
        # A PMOS table holds magnitudes: its sources are turned round, as in the table's own bench.
        return f"{name} 0 {node} dc {value:.9e}{extra}" if pmos else f"{name} {node} 0 dc {value:.9e}{extra}"

    # the table's own instance: its further parameters (nf, m, ad, ...) as its sweeps had them
    instance = "".join(f" {name}={value!r}" for name, value in config.instance_params.items())
    for k, vg in enumerate(vgs_values):
        out.append(f"M{k} d{k} g{k} 0 b{k} {config.model_name} "
                   f"{config.width_param}={w:.9e} {config.length_param}={l:.9e}{instance}")
        out.append(src(f"Vg{k}", f"g{k}", vg, " ac 1" if k == 0 else ""))
        out.append(src(f"Vd{k}", f"d{k}", vds))
        out.append(src(f"Vb{k}", f"b{k}", vbs))
        out.append(f"H{k} o{k} {prev} Vd{k} 1")
        prev = f"o{k}"
    out.append(f"Rout {prev} 0 1e12")
    out.append(".save all " + " ".join(f"@m{k}[gm]" for k in range(len(vgs_values))))
    out.append(f".noise v({prev}) Vg0 dec 1 {_FREQS[0]:g} {_FREQS[-1]:g} 1")
    out.append(".end")
    return "\n".join(out) + "\n"


def check_config(config: Optional[LutConfig]) -> None:
    """Refuses, before anything is simulated, a configuration whose noise cannot be read."""
    if config is None:
        raise InvalidArgumentError("noise needs the table's LutConfig")
    if config.subcircuit:
        raise InvalidArgumentError("noise is characterised for plain MOSFET models only (subcircuit=False): a wrapped "
                         "device's noise sources are not reachable by its instance name")
    _model_lines(config)


def _vector(vec: Dict[str, NDArray[np.float64]], name: str) -> NDArray[np.float64]:
    """A vector of the noise analysis by name, with or without its plot's prefix noise1."""
    for key in (f"noise1.{name}", name):
        if key in vec:
            return vec[key]
    raise SimulationError(f"ngspice's noise analysis returned no vector {name!r}")


def characterise_noise(pool: SimulationPool, config: LutConfig,
                       table: TransistorLut) -> Dict[str, NDArray[np.float64]]:
    """The noise grids (sth, sfl, gamma, fco) of a table, on its own grid [w][vbs][l][vgs][vds]."""
    check_config(config)
    shape = tuple(int(n) for n in table.full_shape)
    n_w, n_vbs, n_l, n_vgs, n_vds = shape

    def axis(values: Optional[ArrayLike], single: float) -> NDArray[np.float64]:
        return np.reshape(np.asarray(values if values is not None else [single], dtype=float), -1)

    widths = axis(table.widths, table.width)
    vbs_axis = axis(table.vbs_values, table.vbs)
    lengths = axis(table.lengths, table.length)
    vgs = np.asarray(table.vgs, dtype=float)
    vds = np.asarray(table.vds, dtype=float)

    jobs, where = [], []
    for i in range(n_w):
        for b in range(n_vbs):
            for j in range(n_l):
                for d in range(n_vds):
                    jobs.append((noise_netlist(config, widths[i], lengths[j], vbs_axis[b], vds[d], vgs), ["run"]))
                    where.append((i, b, j, d))
    results = pool.run_simulations_batch(jobs)

    sth = np.full(shape, np.nan)
    sfl = np.full(shape, np.nan)
    gm = np.full(shape, np.nan)
    exponent = np.full(shape, np.nan)
    for (i, b, j, d), res in zip(where, results):
        if not res.success:
            raise SimulationError(f"noise analysis failed at W={widths[i]:.3e} L={lengths[j]:.3e} "
                               f"Vbs={vbs_axis[b]:.3e} Vds={vds[d]:.3e}: {res.error}")
        vec = {name.lower(): np.real(np.asarray(v)) for name, v in res.vectors_dict().items()}

        for k in range(n_vgs):
            th = _vector(vec, f"onoise.m{k}.id") ** 2
            fl = _vector(vec, f"onoise.m{k}.1overf") ** 2
            if len(th) != len(_FREQS) or len(fl) != len(_FREQS):
                raise SimulationError(f"the noise analysis gave {len(th)} frequencies, expected {len(_FREQS)}")
            if th[0] > 0 and not np.allclose(th, th[0], rtol=1e-6, atol=0):
                raise SimulationError(f"the thermal noise density is not white over 1-100 Hz "
                                   f"(L={lengths[j]:.3e}, Vgs={vgs[k]:.3e}, Vds={vds[d]:.3e}): {th}")
            sth[i, b, j, k, d] = th[0]
            sfl[i, b, j, k, d] = fl[0]
            gm[i, b, j, k, d] = _vector(vec, f"@m{k}[gm]")[0]
            if fl[0] > 0 and fl[1] > 0:
                e = math.log10(fl[0] / fl[1])
                predicted = fl[0] * (_FREQS[2] / _FREQS[0]) ** (-e)
                if not math.isclose(predicted, fl[2], rel_tol=1e-6):
                    raise SimulationError(f"the flicker noise is not a power law in f at L={lengths[j]:.3e}, "
                                       f"Vgs={vgs[k]:.3e}, Vds={vds[d]:.3e}; no corner frequency is given")
                exponent[i, b, j, k, d] = e
    temp_k = (27.0 if config.temp is None else float(config.temp)) + KELVIN
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        gamma = np.where((gm > 0) & (sth > 0), sth / (4 * BOLTZMANN * temp_k * gm), np.nan)
        fco = np.where((sfl > 0) & (sth > 0) & (exponent > 0),
                       _FREQS[0] * (sfl / sth) ** (1.0 / exponent), np.nan)
    return {"sth": sth, "sfl": sfl, "gamma": gamma, "fco": fco}
