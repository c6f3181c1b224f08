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

# --- PDK flattening; PDSDM behavioural models and SAR trim ------------------------------

import os

import numpy as np
import numpy.typing as npt

def flatten_pdk(path: str | os.PathLike[str], corner: str) -> str:
    """Flatten a named corner section from a PDK ``.lib`` file.

    Every nested ``.lib`` redirect inside the corner block is expanded and the redirects
    removed; the result is one string. Raises OSError (IOError) on failure."""

class PdsdmResult:
    """Result of a PDSDM simulation (returned by `run_pdsdm` / `run_pdsdm_oversampled`)."""
    @property
    def bitstream(self) -> npt.NDArray[np.int32]:
        """Bitstream as a 1-D int32 numpy array (0 or 1 per cycle)."""
    @property
    def v_int(self) -> npt.NDArray[np.float64]:
        """Integrator voltage sampled at end of each cycle (float64)."""
    @property
    def time(self) -> npt.NDArray[np.float64]:
        """Time axis in seconds (float64)."""
    def bitstream_mean(self) -> float:
        """Bitstream mean (convenience)."""
    def __len__(self) -> int: ...

class SarResult:
    """Result of the SAR trim algorithm."""
    @property
    def code(self) -> int:
        """Final DAC code (int)."""
    @property
    def dac_current(self) -> float:
        """Final DAC output current (A)."""
    @property
    def history(self) -> list[tuple[int, int, float, float]]:
        """Per-step history as list of (bit_index, trial_code, trial_current, residual)."""

def run_pdsdm(
    phi_etf: float, v_etf_pp: float, f_drive: float, gm: float, c_int: float, n_cycles: int,
    phi_dac_0: float, phi_dac_1: float, v_os_gm: float = 0.0, i_dac: float = 0.0,
    vdd: float = 1.2, vcm: float = 0.6,
) -> PdsdmResult:
    """Run the analytical (1-sample-per-cycle) PDSDM simulation."""

def run_pdsdm_oversampled(
    phi_etf: float, v_etf_pp: float, f_drive: float, gm: float, c_int: float, n_cycles: int,
    phi_dac_0: float, phi_dac_1: float, v_os_gm: float = 0.0, i_dac: float = 0.0,
    vdd: float = 1.2, vcm: float = 0.6, n_oversample: int = 100,
) -> PdsdmResult:
    """Run the oversampled PDSDM simulation (N sub-points per clock period)."""

def decimate_bitstream(bitstream: npt.NDArray[np.int32], osr: int) -> npt.NDArray[np.float64]:
    """Decimate a bitstream by block averaging. Raises ValueError when osr is 0."""

def bs_to_phase(bs_mean: float, phi_dac_0: float, phi_dac_1: float) -> float:
    """Convert bitstream mean to phase estimate (degrees)."""

def run_sar_trim(offset_current: float, i_lsb: float, n_bits: int = 8) -> SarResult:
    """Run the SAR successive-approximation trim algorithm. Raises ValueError when n_bits >= 32."""

# ---- Native BSIM4: DC operating-point solver ----------------------------------------

class DcResult:
    """Result of a single `DcSolver.solve()` call."""

    @property
    def converged(self) -> bool: ...
    @property
    def iterations(self) -> int: ...
    @property
    def ids(self) -> float: ...
    @property
    def gm(self) -> float: ...
    @property
    def gds(self) -> float: ...
    @property
    def gmbs(self) -> float: ...
    @property
    def vth(self) -> float: ...
    @property
    def vdsat(self) -> float: ...
    @property
    def vd_int(self) -> float: ...
    @property
    def vs_int(self) -> float: ...
    @property
    def vgs_int(self) -> float: ...
    @property
    def vds_int(self) -> float: ...
    @property
    def vbs_int(self) -> float: ...

class DcSolver:
    """Newton-Raphson DC operating-point solver backed by the native BSIM4 evaluator."""

    def __init__(
        self,
        model_file: str,
        model_name: str,
        device_type: str = "nmos",
        w: float = 1e-6,
        l: float = 130e-9,
        model_section: Optional[str] = None,
    ) -> None: ...
    def solve(self, vg: float, vd: float, vs: float = 0.0, vb: float = 0.0) -> DcResult: ...
    def sweep(
        self,
        sweep: str,
        start: float,
        stop: float,
        step: float,
        vg: float = 0.0,
        vd: float = 0.0,
        vs: float = 0.0,
        vb: float = 0.0,
    ) -> list[DcResult]: ...
