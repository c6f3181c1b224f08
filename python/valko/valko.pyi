"""Type stubs for the valko extension module."""

from typing import Optional, Sequence

class PanicException(BaseException):
    """An internal invariant of valko was violated (a bug)."""

def _run_worker() -> None:
    """Internal: run the simulation worker loop on this process's stdin/stdout."""
