"""valko: analog and mixed-signal circuit design toolkit.

Run ngspice simulations in parallel worker processes, characterise transistors into
gm/Id look-up tables, evaluate BSIM4 natively, flatten PDK libraries and read PSF
waveform files.
"""

from . import _core as _native
from ._core import *  # noqa: F401,F403
from ._core import _SimulationPool, _run_worker  # noqa: F401
from ._family import LutFamily
from ._lut import Lut
from ._pool import SimulationPool

__all__ = [n for n in dir(_native) if not n.startswith("_")] + ["SimulationPool", "Lut", "LutFamily"]
