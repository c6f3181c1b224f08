"""Type stubs for the valko extension module."""

from typing import Optional, Sequence

class PanicException(BaseException):
    """An internal invariant of valko was violated (a bug)."""

def _run_worker() -> None:
    """Internal: run the simulation worker loop on this process's stdin/stdout."""

# ---------------------------------------------------------------------------- PSF waveform files

import os
from typing import Any, Dict, List, Tuple, Union

import numpy as np
import numpy.typing as npt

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
