"""valko: analog and mixed-signal circuit design toolkit.

Run ngspice simulations in parallel worker processes, characterise transistors into
gm/Id look-up tables, evaluate BSIM4 natively, flatten PDK libraries and read PSF
waveform files.
"""

import builtins as _builtins
from importlib import metadata as _metadata

from . import _core as _native
from ._core import *  # noqa: F401,F403

# The error classes named here so a reader finds them, and the extension's private entries.
from ._core import (  # noqa: F401
    CacheError,
    CancelledError,
    Error,
    FileError,
    FileNotFoundError,
    InvalidArgumentError,
    IsADirectoryError,
    ModelError,
    NotADirectoryError,
    PanicException,
    ParseError,
    PermissionError,
    SimulationError,
    SizingError,
    TimeoutError,
    _run_worker,
    _SimulationPool,
)
from ._family import LutFamily
from ._lut import Lut
from ._pool import SimulationPool

try:
    # The version is written once, in pyproject.toml; the installed metadata carries it.
    __version__: str = _metadata.version("valko")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

# valko.TimeoutError, valko.FileNotFoundError, ... derive from the built-ins of the same
# name; `from valko import *` leaves them out so it never shadows a built-in.
__all__ = [n for n in dir(_native) if not n.startswith("_") and not hasattr(_builtins, n)] + [
    "SimulationPool",
    "Lut",
    "LutFamily",
]
