"""The worker plugin of the cluster pool: apart from ``_cluster`` so that importing valko
does not import Dask."""

from __future__ import annotations

import os
import shutil
import tempfile
from typing import Any, Dict, Optional

from distributed.diagnostics.plugin import WorkerPlugin

from ._core import SimulationError
from ._pool import SimulationPool


class WorkerPool(WorkerPlugin):
    """In each Dask worker process: one local pool, one worker process per thread of the
    Dask worker, and a directory for the model files shipped to it, made when the plugin
    reaches the worker and removed when it leaves."""

    def __init__(self, name: str, pool_kwargs: Dict[str, Any]):
        self.name = name
        self.pool_kwargs = pool_kwargs
        self._pool: Optional[SimulationPool] = None
        self._models: Optional[str] = None

    def __getstate__(self) -> Dict[str, Any]:
        return {"name": self.name, "pool_kwargs": self.pool_kwargs}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(state["name"], state["pool_kwargs"])  # type: ignore[misc]

    def setup(self, worker: Any) -> None:
        threads = getattr(worker.state, "nthreads", None) or getattr(worker, "nthreads", None) or 1
        kwargs = dict(self.pool_kwargs)
        # In the Dask worker's own directory, which Dask removes with the worker, or after
        # one that was killed when the next one starts.
        local = getattr(worker, "local_directory", None)
        self._models = tempfile.mkdtemp(prefix="valko-models-", dir=local if local and os.path.isdir(local) else None)
        if kwargs.get("sandbox"):
            # Confined worker processes read the shipped copies too.
            kwargs["allow_read"] = [*kwargs.get("allow_read", ()), self._models]
        try:
            self._pool = SimulationPool(workers=int(threads), **kwargs)
        except BaseException:
            self._remove_models()
            raise

    def teardown(self, worker: Any) -> None:
        pool, self._pool = self._pool, None
        if pool is not None:
            pool.close()
        self._remove_models()

    def _remove_models(self) -> None:
        models, self._models = self._models, None
        if models is not None:
            shutil.rmtree(models, ignore_errors=True)

    def pool(self) -> SimulationPool:
        if self._pool is None:
            raise SimulationError(f"the valko pool {self.name} on this Dask worker is closed")
        return self._pool

    def models(self) -> str:
        """The directory the model files shipped to this worker are written to."""
        if self._models is None or not os.path.isdir(self._models):
            raise SimulationError(f"the valko pool {self.name} on this Dask worker is closed")
        return self._models
