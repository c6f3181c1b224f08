"""The worker plugin of the cluster pool: apart from ``_cluster`` so that importing valko
does not import Dask."""

from __future__ import annotations

from typing import Any, Dict, Optional

from distributed.diagnostics.plugin import WorkerPlugin

from ._core import SimulationError
from ._pool import SimulationPool


class WorkerPool(WorkerPlugin):
    """In each Dask worker process: one local pool, one worker process per thread of the
    Dask worker, made when the plugin reaches the worker and closed when it leaves."""

    def __init__(self, name: str, pool_kwargs: Dict[str, Any]):
        self.name = name
        self.pool_kwargs = pool_kwargs
        self._pool: Optional[SimulationPool] = None

    def __getstate__(self) -> Dict[str, Any]:
        return {"name": self.name, "pool_kwargs": self.pool_kwargs}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(state["name"], state["pool_kwargs"])  # type: ignore[misc]

    def setup(self, worker: Any) -> None:
        threads = getattr(worker.state, "nthreads", None) or getattr(worker, "nthreads", None) or 1
        self._pool = SimulationPool(workers=int(threads), **self.pool_kwargs)

    def teardown(self, worker: Any) -> None:
        pool, self._pool = self._pool, None
        if pool is not None:
            pool.close()

    def pool(self) -> SimulationPool:
        if self._pool is None:
            raise SimulationError(f"the valko pool {self.name} on this Dask worker is closed")
        return self._pool
