from typing import Optional, Sequence, Union

from ._core import *  # noqa: F401,F403
import os
from typing import Any

from ._core import (  # noqa: F401
    DesignResult,
    LutConfig,
    SimulationResult,
    TransistorLut,
    _SimulationPool,
    _run_worker,
)

class Lut:
    """A transistor look-up table with ``design()`` and ``plot()``."""

    table: TransistorLut
    config: Any
    def __init__(self, table: TransistorLut, config: Any = ...) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def design(self, **targets: Any) -> DesignResult: ...
    def curves(
        self, vds: Optional[float] = None, width_index: int = 0, vbs_index: Optional[int] = None
    ) -> dict: ...
    def plot(
        self,
        path: Optional[os.PathLike[str] | str] = None,
        *,
        vds: Optional[float] = None,
        width_index: int = 0,
        vbs_index: Optional[int] = None,
    ) -> Any: ...

class SimulationPool:
    """A pool of ngspice worker processes with a synchronous API."""

    def __init__(
        self,
        workers: Optional[int] = None,
        timeout_secs: float = 120.0,
        worker_exe: Optional[str] = None,
        max_sims_per_worker: Optional[int] = None,
        *,
        allow_shell: bool = False,
        sandbox: bool = False,
        allow_read: Sequence[Union[str, os.PathLike[str]]] = (),
        work_dir: Optional[Union[str, os.PathLike[str]]] = None,
    ) -> None: ...
    work_dir: Optional[str]
    @property
    def workers(self) -> int: ...
    def run_simulation(
        self, netlist: str, commands: Sequence[str], id: Optional[str] = None
    ) -> SimulationResult: ...
    def run_simulations_batch(
        self, jobs: Sequence[tuple[str, Sequence[str]]]
    ) -> list[SimulationResult]: ...
    def generate_lut(
        self, config: LutConfig, n_chunks: Optional[int] = None, *, cache: bool = False,
        progress: Optional[bool] = None, verbose: bool = False
    ) -> Lut: ...
    def close(self) -> None: ...
    def __enter__(self) -> "SimulationPool": ...
    def __exit__(self, *exc: object) -> None: ...
