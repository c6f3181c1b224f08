"""Type stubs for the valko extension module."""

import builtins
from typing import Optional, Sequence

import numpy as np
from numpy.typing import NDArray

# ---------------------------------------------------------------- errors

class Error(Exception):
    """Base class of every error valko reports."""

class SimulationError(Error, RuntimeError):
    """A simulation, a worker process, the worker pool or the table generator failed."""

class TimeoutError(SimulationError, builtins.TimeoutError):
    """A worker did not answer within the pool's time-out."""

class SizingError(Error, RuntimeError):
    """gm/Id sizing found no operating point."""

class ModelError(Error, RuntimeError):
    """A BSIM4 model file could not be read or evaluated."""

class CacheError(Error, RuntimeError):
    """A table could not be encoded or decoded for the LUT cache."""

class ParseError(Error, ValueError):
    """Malformed input: a PSF file or a worker's reply."""

class InvalidArgumentError(Error, ValueError):
    """An argument outside what the operation accepts."""

class FileError(Error, OSError):
    """A file could not be found, read or written; errno is set when known."""

class FileNotFoundError(FileError, builtins.FileNotFoundError):
    """A file or directory does not exist."""

class PermissionError(FileError, builtins.PermissionError):
    """Access to a file was refused."""

class IsADirectoryError(FileError, builtins.IsADirectoryError):
    """A directory was given where a file was expected."""

class NotADirectoryError(FileError, builtins.NotADirectoryError):
    """A path component is not a directory."""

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
        *,
        allow_shell: bool = False,
        sandbox_dir: Optional[str] = None,
        sandbox_read: Optional[Sequence[str]] = None,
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
    def generate_lut(self, config: LutConfig, n_chunks: Optional[int] = None, *,
                     progress: Optional[bool] = None, verbose: bool = False) -> TransistorLut:
        """Characterise a transistor into a look-up table by running ngspice through the pool."""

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
# ---------------------------------------------------------------------------- PSF waveform files

import os
from typing import Any, Dict, List, Tuple, Union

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


# ---------------------------------------------------------------------------------------
# Look-up tables: LutConfig, TransistorLut, DesignResult and the disk cache

import numpy as _np
import numpy.typing as _npt
from typing import List as _List, Tuple as _Tuple

class LutConfig:
    """Transistor characterisation configuration."""

    def __init__(
        self,
        device_type: str = "nmos",
        width: float = 10e-6,
        length: float = 500e-9,
        lengths: Optional[_Tuple[float, float, float]] = None,
        lengths_log: Optional[_Tuple[float, float, int]] = None,
        lengths_values: Optional[Sequence[float]] = None,
        widths_values: Optional[Sequence[float]] = None,
        vgs: _Tuple[float, float, float] = ...,
        vds: _Tuple[float, float, float] = ...,
        vbs: float = 0.0,
        vbs_values: Optional[Sequence[float]] = None,
        model_card: str = "",
        model_file: Optional[str] = None,
        model_section: Optional[str] = None,
        model_name: Optional[str] = None,
        subcircuit: bool = False,
        width_param: str = "W",
        length_param: str = "L",
        model_includes: Optional[Sequence[_Tuple[str, str]]] = None,
        device_name: str = "m0",
        op_params: Optional[Sequence[str]] = None,
        use_native_bsim4: bool = False,
        subcircuit_name: Optional[str] = None,
        use_dc_solver: bool = False,
    ) -> None: ...
    @property
    def device_type(self) -> str: ...
    @property
    def model_card(self) -> str: ...
    @property
    def model_name(self) -> str: ...
    @property
    def width_param(self) -> str: ...
    @property
    def length_param(self) -> str: ...
    @property
    def device_name(self) -> str: ...
    @property
    def model_file(self) -> Optional[str]: ...
    @property
    def model_section(self) -> Optional[str]: ...
    @property
    def width(self) -> float: ...
    @property
    def length(self) -> float: ...
    @property
    def vbs(self) -> float: ...
    @property
    def widths(self) -> Optional[_List[float]]: ...
    @property
    def lengths(self) -> Optional[_List[float]]: ...
    @property
    def vbs_values(self) -> Optional[_List[float]]: ...
    @property
    def vgs(self) -> _Tuple[float, float, float]: ...
    @property
    def vds(self) -> _Tuple[float, float, float]: ...
    @property
    def op_params(self) -> _List[str]: ...
    @property
    def model_includes(self) -> _List[_Tuple[str, str]]: ...
    @property
    def subcircuit(self) -> bool: ...
    @property
    def use_native_bsim4(self) -> bool: ...
    @property
    def use_dc_solver(self) -> bool: ...

class TransistorLut:
    """A fully characterised transistor look-up table.

    Tables hold magnitudes for both polarities: for a PMOS, vgs = Vsg, vds = Vsd,
    vbs = -Vbs, and id, gm, gds are positive. Capacitances are ngspice's BSIM4
    charge-model values: cgg = dQg/dVg (positive); cgs = dQg/dVs and cgd = dQg/dVd
    (negative in inversion: the positive Cgs is -cgs); overlap capacitance
    (cgso/cgdo/cgbo x W) is not included.
    """

    @property
    def id(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def gm(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def gds(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def cgg(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def cgs(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def cgd(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def cgb(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def cbs(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def cbd(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def gmbs(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def gbd(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def gbs(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def vth(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def vdsat(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def von(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def ft(self) -> _npt.NDArray[_np.float64]:
        """gm / (2 pi Cgg) in Hz when cgg was extracted, else gm / (2 pi (|Cgs| + |Cgd|))."""
    @property
    def ft_source(self) -> Optional[str]:
        """'cgg', 'cgs+cgd' (the fallback) or None: the capacitance ``ft`` divides by."""
    @property
    def device_type(self) -> str:
        """'nmos' or 'pmos'; a PMOS table holds magnitudes (Vsg, Vsd, -Vbs, positive id/gm/gds)."""
    @property
    def derivatives(self) -> str:
        """Where gm and gds come from: 'simulator' or 'finite-difference'."""
    @property
    def vgs(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def vds(self) -> _npt.NDArray[_np.float64]: ...
    @property
    def widths(self) -> Optional[_npt.NDArray[_np.float64]]: ...
    @property
    def lengths(self) -> Optional[_npt.NDArray[_np.float64]]: ...
    @property
    def vbs_values(self) -> Optional[_npt.NDArray[_np.float64]]: ...
    @property
    def width(self) -> float: ...
    @property
    def vbs(self) -> float: ...
    @property
    def length(self) -> float:
        """First length (m): the length of a table sliced to one length."""
    @property
    def shape(self) -> _Tuple[int, int, int, int, int]: ...
    @property
    def extracted_op_params(self) -> _List[str]: ...
    def slice(
        self, *, width: Optional[float] = None, vbs: Optional[float] = None, length: Optional[float] = None
    ) -> "TransistorLut": ...
    def to_csv(self, path: str) -> None: ...
    def design(
        self,
        *,
        gm_id: Optional[float] = None,
        gain: Optional[float] = None,
        ids: Optional[float] = None,
        vds: Optional[float] = None,
        width: Optional[float] = None,
        vbs: Optional[float] = None,
        gm_id_min: float = 5.0,
        gm_id_max: float = 25.0,
        id_min: Optional[float] = None,
    ) -> "DesignResult": ...

class DesignResult:
    """Result of a gm/Id transistor sizing."""

    @property
    def constraint_errors(self) -> _List[_Tuple[str, float]]: ...
    @property
    def w(self) -> float: ...
    @property
    def l(self) -> float: ...
    @property
    def id(self) -> float: ...
    @property
    def vgs(self) -> float: ...
    @property
    def vds(self) -> float: ...
    @property
    def gm(self) -> float: ...
    @property
    def gds(self) -> float: ...
    @property
    def gm_over_id(self) -> float: ...
    @property
    def gain(self) -> float: ...

def lut_cache_key(cfg: LutConfig) -> str:
    """'v4-' + SHA-256 hex of the configuration and of every file its model reaches.

    OSError naming the file when one cannot be found or read."""

def lut_cache_path(key: str) -> str:
    """Absolute path `~/.cache/valko/<key>.bin`; ValueError for a malformed key."""

def load_cached_lut(key: str) -> Optional[TransistorLut]:
    """Load a cached LUT by key; None on a miss.

    RuntimeError for a file that does not decode (checksum, truncation, old format);
    ValueError for a malformed key."""

def save_cached_lut(key: str, lut: TransistorLut) -> None:
    """Save a LUT to the disk cache under `key`; ValueError for a malformed key."""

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
class PsfFile:
    """Python-visible wrapper for a parsed PSF file — binary (`0x200`), PSFXL metadata (`0x300`),
    or PSFASCII text.  The format is auto-detected from the file contents."""

    def __init__(self, path: Union[str, os.PathLike[str]]) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def size(self) -> int: ...
    @property
    def is_ascii(self) -> bool: ...
    @property
    def is_psfxl(self) -> bool: ...
    @property
    def signature(self) -> int: ...
    @property
    def psfxl_companion(self) -> Optional[str]:
        """Path to the expected PSFXL waveform companion (binary PSFXL only)."""
    def signal_names(self) -> List[str]:
        """Flat list of every signal name in trace order (groups expanded)."""
    def sweep_variables(self) -> List[str]:
        """Sweep variable names (typically `["time"]` for transient analysis)."""
    def sweep_points(self) -> Optional[int]:
        """Number of sweep points declared in the header, if present."""
    def header_properties(self) -> Dict[str, Union[str, int, float]]:
        """Dict of header properties, preserving the native scalar types."""
    def trace_structure(self) -> Tuple[int, int, int]:
        """Trace section structural counts: `(n_bare_refs, n_groups, n_children_in_groups)`."""
    def sweep_axis(self) -> npt.NDArray[np.float64]:
        """Sweep axis as a numpy array (PSFASCII only for now). Raises `ValueError` if not available."""
    def waveform(self, name: str) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Real-valued waveform for a signal.  Returns `(sweep_axis, values)` numpy arrays."""
    def describe(self) -> str:
        """Short human-readable summary."""

class NgpsfFile:
    """Python-visible wrapper for a `.psfxl` companion file."""

    def __init__(self, path: Union[str, os.PathLike[str]]) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def size(self) -> int: ...
    def tags(self) -> List[Tuple[int, str]]:
        """All tags as `(offset, text)` pairs."""
    def num_tags(self) -> int:
        """Total number of ASCII-tag boundaries detected in the file."""
    def data_record_count(self) -> int:
        """Count of "data record" tags (those whose name is a pure digit run)."""
    def slice(self, start: int, end: int) -> List[int]:
        """Read a slice of the underlying bytes between `start` and `end`."""
    def parse_data_records(self) -> List[Dict[str, Any]]:
        """One dict per data record: record_id, codec, payload_start, payload_end, self_contained,
        and for records with a Blosc1 frame nbytes, blocksize, cbytes, sample_count, stream_start,
        stream_end."""
    def decode_record(self, record_id: int) -> npt.NDArray[np.float64]:
        """Decode a single record's **value** stream to a numpy f64 array."""
    def decode_waveform(self, record_id: int) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Decode a record's paired `(time, values)` waveform."""
    def decode_all(self) -> List[Tuple[int, npt.NDArray[np.float64]]]:
        """Decode every record's values into `(record_id, array)` tuples, skipping failures."""
    def plot_records_html(self, record_ids: Sequence[int], html_path: Union[str, os.PathLike[str]],
                          names: Optional[Sequence[str]] = None, title: Optional[str] = None) -> str:
        """Write a self-contained interactive HTML page, one strip-chart pane per record id on one
        linked time axis. Returns `html_path` as a string. Plotly.js 2.35.2 comes from its CDN, or
        is inlined from the local copy that `VALKO_PLOTLY_JS` names."""
    def serve(self, port: int = 8765, companion: Optional[Union[str, os.PathLike[str]]] = None) -> None:
        """Launch a local HTTP viewer for this file and block forever (on 127.0.0.1:`port`; a binary
        PSF `companion` supplies signal names). Ctrl-C raises KeyboardInterrupt."""
