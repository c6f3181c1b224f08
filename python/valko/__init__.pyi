from typing import Optional, Sequence

from .valko import *  # noqa: F401,F403
from .valko import SimulationResult, _SimulationPool, _run_worker  # noqa: F401

class SimulationPool:
    """A pool of ngspice worker processes with a synchronous API."""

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
    ) -> SimulationResult: ...
    def run_simulations_batch(
        self, jobs: Sequence[tuple[str, Sequence[str]]]
    ) -> list[SimulationResult]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "SimulationPool": ...
    def __exit__(self, *exc: object) -> None: ...
