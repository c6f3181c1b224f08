"""Type stubs for the valko extension module."""

from typing import Optional, Sequence

class PanicException(BaseException):
    """An internal invariant of valko was violated (a bug)."""

def _run_worker() -> None:
    """Internal: run the simulation worker loop on this process's stdin/stdout."""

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
