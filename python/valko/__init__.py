"""valko: analog and mixed-signal circuit design toolkit.

Run ngspice simulations in parallel worker processes, characterise transistors into
gm/Id look-up tables, evaluate BSIM4 natively, flatten PDK libraries and read PSF
waveform files.
"""

from .valko import *  # noqa: F401,F403
from .valko import __doc__ as _native_doc  # noqa: F401
from . import valko as _native

__all__ = [name for name in dir(_native) if not name.startswith("__")]
