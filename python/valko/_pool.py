"""The user-facing simulation pool."""

from __future__ import annotations

import warnings
from typing import Optional, Sequence, Tuple

from ._core import (
    CacheError,
    LutConfig,
    SimulationError,
    SimulationResult,
    _SimulationPool,
    load_cached_lut,
    lut_cache_key,
    lut_cache_path,
    save_cached_lut,
)
from ._lut import Lut


class SimulationPool:
    """A pool of ngspice worker processes with a synchronous API.

    Each call blocks until its simulations are done; other Python threads keep running
    meanwhile and may use the same pool. Use it as a context manager (or call
    :meth:`close`) to stop the workers deterministically::

        with SimulationPool(workers=4) as pool:
            res = pool.run_simulation(netlist, ["tran 1n 1u"])
            vout = res.vector("v(out)")
    """

    def __init__(self, workers: Optional[int] = None, timeout_secs: float = 120.0,
                 worker_exe: Optional[str] = None, max_sims_per_worker: Optional[int] = None):
        self._pool: Optional[_SimulationPool] = _SimulationPool(
            workers=workers, timeout_secs=timeout_secs, worker_exe=worker_exe,
            max_sims_per_worker=max_sims_per_worker)

    @property
    def _native(self) -> _SimulationPool:
        if self._pool is None:
            raise SimulationError("the pool is closed")
        return self._pool

    @property
    def workers(self) -> int:
        return self._native.workers

    def run_simulation(self, netlist: str, commands: Sequence[str],
                       id: Optional[str] = None) -> SimulationResult:
        """Run an arbitrary SPICE netlist and return the simulation result."""
        return self._native.run_simulation(netlist, commands, id)

    def run_simulations_batch(self, jobs: Sequence[Tuple[str, Sequence[str]]]) -> list:
        """Submit multiple (netlist, commands) jobs to the pool concurrently."""
        return self._native.run_simulations_batch(jobs)

    def generate_lut(self, config: LutConfig, n_chunks: Optional[int] = None, *,
                     cache: bool = False, progress: Optional[bool] = None,
                     verbose: bool = False) -> Lut:
        """Characterise a transistor into a :class:`Lut` by simulating through the pool.

        With ``cache=True`` the table is looked up under ``lut_cache_key(config)`` in the disk
        cache first, and a newly generated table is saved there. The key covers the contents
        of every model file the configuration reaches, so an edited model is a miss. A cache
        file that does not decode is regenerated with a ``RuntimeWarning``.

        A PMOS (``device_type="pmos"``) is characterised in magnitudes: the ``vgs`` and
        ``vds`` ranges are |Vgs| and |Vds| (non-negative), the table's id, gm and gds are
        positive. gm and gds are the simulator's own derivatives where the model gives
        them (``table.derivatives == "simulator"``), else finite differences of id.

        ngspice's warnings about the model are logged once per call through the
        ``logging`` logger ``"valko"`` (WARNING); what the generation does is logged at
        INFO and its timing report at DEBUG. ``progress`` shows a bar on standard error for
        runs longer than a second (``None``: only when standard error is a terminal);
        ``verbose=True`` also writes the INFO lines and the timing report to standard error.
        """
        if cache:
            key = lut_cache_key(config)
            try:
                table = load_cached_lut(key)
            except CacheError as e:
                # A damaged file (failed checksum, truncated, an older format) is replaced by
                # a fresh table instead of failing every later call.
                warnings.warn(f"regenerating the LUT cache entry {lut_cache_path(key)}: {e}",
                              RuntimeWarning, stacklevel=2)
                table = None
            if table is not None:
                return Lut(table, config)
        table = self._native.generate_lut(config, n_chunks, progress=progress, verbose=verbose)
        if cache:
            save_cached_lut(key, table)
        return Lut(table, config)

    def close(self) -> None:
        """Stop the workers (they see their input close and exit). Idempotent."""
        self._pool = None

    def __enter__(self) -> "SimulationPool":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return repr(self._pool) if self._pool is not None else "SimulationPool(closed)"
