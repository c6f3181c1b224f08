"""Type stubs for the valko extension module."""

from typing import Optional, Sequence

import numpy as np
from numpy.typing import NDArray

class PanicException(BaseException):
    """An internal invariant of valko was violated (a bug)."""

# ---------------------------------------------------------------- simulation pool

class _SimulationPool:
    """ngspice worker pool: manages N worker processes behind a synchronous Python API."""

    def __init__(
        self,
        workers: Optional[int] = None,
        timeout_secs: float = 120.0,
        worker_exe: Optional[str] = None,
        max_sims_per_worker: Optional[int] = None,
    ) -> None: ...
    @property
    def workers(self) -> int: ...
    def run_simulation(
        self, netlist: str, commands: Sequence[str], id: Optional[str] = None
    ) -> SimulationResult:
        """Run an arbitrary SPICE netlist and return the simulation result."""
    def run_simulations_batch(
        self, jobs: Sequence[tuple[str, Sequence[str]]]
    ) -> list[SimulationResult]:
        """Submit multiple (netlist, commands) jobs to the pool concurrently."""

def _run_worker() -> None:
    """Internal: run the simulation worker loop on this process's stdin/stdout."""

class SimulationResult:
    """The result of a single ngspice simulation."""

    @property
    def id(self) -> str:
        """Correlation ID echoed from the request."""
    @property
    def success(self) -> bool:
        """``True`` if the simulation completed without ngspice errors."""
    @property
    def log(self) -> list[str]:
        """ngspice log lines captured during the simulation."""
    @property
    def error(self) -> Optional[str]:
        """First error message seen, if any."""
    @property
    def measures(self) -> dict[str, float]:
        """Parsed .meas / .measure results."""
    def vector_names(self) -> list[str]: ...
    def vector(self, name: str) -> NDArray[np.float64]: ...
    def complex_vector(self, name: str) -> NDArray[np.complex128]: ...
    def vectors_dict(self) -> dict[str, NDArray[np.float64]]: ...
    def time_vector(self) -> NDArray[np.float64]: ...
    def frequency_vector(self) -> NDArray[np.float64]: ...
    def sweep_vector(self) -> NDArray[np.float64]: ...
