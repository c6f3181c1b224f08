"""
valko: analog and mixed-signal design toolkit.

Main classes: SimulationPool (parallel ngspice), SimulationResult, LutConfig, TransistorLut, DcSolver, PsfFile, NgpsfFile.
"""

import builtins
from collections.abc import Mapping, Sequence
import os
from typing import Annotated, Any

import numpy
import numpy.typing
from numpy.typing import NDArray


class Error(Exception):
    """Base class of every error valko reports."""

class SimulationError(Error, RuntimeError):
    """
    A simulation, a worker process, the worker pool or the table generator failed.
    """

class TimeoutError(SimulationError, builtins.TimeoutError):
    """A worker did not answer within the pool's time-out."""

class CancelledError(Error, RuntimeError):
    """
    A job was given up before it finished: its pool was closed, or the call waiting for it was interrupted.
    """

class SizingError(Error, RuntimeError):
    """gm/Id sizing found no operating point."""

class ModelError(Error, RuntimeError):
    """
    A BSIM4 model file could not be read or evaluated, or a model draws random values where a table needs its nominal ones.
    """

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

class SignalNotFoundError(Error, KeyError, ValueError):
    """
    A signal name that the file does not hold; the text lists close matches.
    """

    def __str__(self) -> str: ...

class PanicException(BaseException):
    """An internal invariant of valko was violated (a bug)."""

class _SimulationPool:
    """
    ngspice worker pool: manages N worker processes behind a synchronous Python API.

    The Python package wraps it in ``valko.SimulationPool``, which adds a ``generate_lut``
    that returns a richer table object.
    """

    def __init__(self, workers: int | None = None, timeout_secs: float = 120.0, worker_exe: str | None = None, max_sims_per_worker: int | None = None, *, allow_shell: bool = False, sandbox_dir: str | None = None, sandbox_read: Sequence[str] | None = None, sandbox_memory: int = 0, sandbox_file_size: int = 0, sandbox_work_dir_size: int = 0) -> None:
        """
        Args:
            allow_shell: let requests run ngspice commands that start programs (``shell``
                and the like); refused with ``InvalidArgumentError`` by default.
            sandbox_dir: confine every worker (Landlock and seccomp): it may write only
                below this directory, which becomes its current directory.
            sandbox_read: files and directories a confined worker may read besides the
                system's libraries and ngspice's own files (models, includes).
            sandbox_memory: a confined worker's address space limit in bytes (0: none).
            sandbox_file_size: the largest file a confined worker may write, in bytes (0: none).
            sandbox_work_dir_size: what the work directory may hold after a request, in
                bytes (0: no limit); a request that leaves more fails.
        """

    def __repr__(self) -> str: ...

    @property
    def workers(self) -> int:
        """Number of worker processes."""

    def run_simulation(self, netlist: str, commands: Sequence[str], id: str | None = None, *, cwd: str | None = None) -> SimulationResult:
        """
        Run an arbitrary SPICE netlist and return the simulation result.

        Args:
            netlist: the SPICE netlist, as ngspice reads a deck (a missing ".end" is no
                error; cards after it, such as a .control block, count).
            commands: ngspice commands to run, such as ["run"] or ["tran 1n 1u"].
            id: optional correlation id; generated ("py-N") when omitted.
            cwd: the directory the worker runs the request in (relative .include and
                .lib names are read from it); None: the worker's own directory.
        """

    def run_simulations_batch(self, jobs: Sequence[tuple[str, Sequence[str]]], *, return_exceptions: bool = False, cwd: str | None = None) -> list[SimulationResult | Exception]:
        """
        Submit multiple (netlist, commands) jobs to the pool concurrently.

        Returns the results in input order. If a job fails (time-out, crashed worker), the
        error of the first failing job in input order is raised and no results are returned;
        with ``return_exceptions=True`` every job has its place in the list, a failed one as
        the exception object it would have raised (as ``asyncio.gather`` does). A simulation
        that ran and failed (``success=False``) is a result either way. ``cwd``: the
        directory every job runs in, as for ``run_simulation``.
        """

    def generate_lut(self, config: LutConfig, n_chunks: int | None = None, *, progress: bool | None = None, verbose: bool = False, native_only: bool = False) -> TransistorLut:
        """
        Characterise a transistor into a look-up table by running ngspice through the pool.

        One request per width-length pair sweeps every Vgs chunk and Vbs value; failures
        degrade step by step (per chunk, per Vbs, drain current only). ``n_chunks`` defaults to
        at most 100 Vgs points per chunk. With ``use_native_bsim4`` the native BSIM4 evaluator
        is tried first; with ``native_only`` a configuration it does not take raises
        ``valko.ModelError`` saying why instead of going to ngspice.

        ngspice's warnings about the model are logged once per call (logger "valko", WARNING),
        what the generation does at INFO and its timing report at DEBUG. ``progress``: a bar on
        standard error for runs longer than a second (None: only when standard error is a
        terminal). ``verbose``: the INFO lines and the timing report also go to standard error.
        """

    def close(self) -> None:
        """
        Close the pool: the jobs of running calls that have not finished end with
        ``valko.CancelledError`` (a worker running one is killed), the workers' input ends, and
        the call returns once every worker process the pool started has exited. Later calls on
        this native pool raise ``valko.CancelledError`` ("the pool was closed");
        ``valko.SimulationPool`` lets go of its native pool when it closes, so its later calls
        raise ``valko.SimulationError`` ("the pool is closed") instead. Idempotent; safe from
        any thread.
        """

def _run_worker() -> None:
    """
    Internal: run the simulation worker loop on this process's stdin/stdout.

    This is what the ``tarpex`` worker and ``valko._main`` call; user code should use
    ``SimulationPool`` instead.
    """

class LutConfig:
    """
    Transistor characterisation configuration.

    Describes the device (polarity, model card or model file), how it is instantiated and
    the five sweep axes of the table: W, Vbs, L, Vgs and Vds. Units are SI: metres and volts.
    A configuration is a value: it cannot be changed after construction, two configurations
    with the same fields are equal (and hash alike), and it pickles.

    Device:
        device_type: "nmos" or "pmos" (checked when the configuration is used). A PMOS is
            characterised in magnitudes: vgs and vds are |Vgs| and |Vds|.
        model_card: inline SPICE model text ("" for none).
        model_file: path (str or os.PathLike) of a model or library file, or None.
        model_section: the ``.lib`` section to load from model_file, or None.
        model_name: model (or subcircuit) name on the device line; default "nch" for an
            NMOS and "pch" for a PMOS, the built-in Level-3 cards.
        model_includes: further (path, section) pairs loaded after the main card, in order.
        subcircuit: instantiate the model as a subcircuit (X line) instead of a MOSFET.
        width_param, length_param: instance parameter names that receive W and L ("W", "L").
        device_name: the transistor's name inside the subcircuit wrapper ("m0").
        subcircuit_name: the wrapper's name, for the native BSIM4 path.
        op_params: operating-point quantities to extract besides the currents, from cgg, cgs,
            cgd, cgb, cbs, cbd, cdd, css (intrinsic capacitances, as ngspice reports them),
            capbd, capbs (junctions), cgdo, cgso, cgbo (overlaps), cgg_total, cdd_total,
            css_total (each terminal's whole capacitance), gmbs, gbd, gbs, vth, vdsat, von (see
            TransistorLut; any other name is a ValueError); None or [] for the currents only.
        instance_params: further parameters of the device line as a mapping of names to
            numbers, e.g. {"ad": 1e-12, "pd": 4e-6, "nf": 2, "m": 4}: any the device takes
            (ad, as, pd, ps, nrd, nrs, nf, m, sa, sb, sd, delvto, ...; with subcircuit=True,
            the subcircuit's parameters). They are fixed for the whole table (not scaled with
            W); with m the table is of m devices in parallel. None or {} for none.
        use_native_bsim4: try the native BSIM4 evaluator before ngspice.
        use_dc_solver: let the native path solve the DC operating point.
        temp: circuit temperature in degrees C (a .temp line), or None for ngspice's 27.
        params: global parameters set for the table, a dict of names to numbers (names in
            any case, read lower-case), written after every model line as
            ``.param name=aunif(value, 0)``: ngspice takes that over any definition of the kit
            (a plain ``.param name=value`` loses to one calling a random function). Tables are
            characterised at nominal values: a model whose random functions (agauss, gauss,
            aunif, unif, limit) reach the device with a non-zero spread, as a kit's mismatch
            switch makes them, is refused (valko.ModelError) with the draw named and the
            switch to set here, e.g. ``params={"mc_mm": 0}``.

    Axes (each tuple may also be given as a list):
        width: a single width (default 10e-6), unless widths_values is given.
        widths_values: the widths as a sequence of values (sorted ascending).
        length: a single length (default 500e-9), unless one of the three below is given.
        lengths: (start, stop, step): start, start + step, ... up to stop.
        lengths_log: (start, stop, count): count lengths spaced logarithmically from start to
            stop (both > 0; count an integer >= 1).
        lengths_values: the lengths as a sequence of values (sorted ascending).
        vbs: a single bulk-source voltage (default 0.0), unless vbs_values is given.
        vbs_values: the bulk-source voltages as a sequence (sorted ascending).
        vgs: (start, stop, step) gate-source sweep, default (0.0, 1.8, 0.05).
        vds: (start, stop, step) drain-source sweep, default (0.0, 1.8, 0.05).

    A (start, stop, step) range includes stop when a whole number of steps reaches it and
    never passes it. Its step must point from start to stop (negative for a falling range)
    and must not be 0 unless stop equals start: anything else is a ValueError rather than a
    one-point or empty axis. At most one of lengths, lengths_log, lengths_values is given.

    Examples::

        cfg = LutConfig()   # built-in Level-3 NMOS, all defaults

        cfg = LutConfig(
            device_type="nmos",
            model_file="models/sky130.lib",
            model_name="nfet_01v8",
            width=1e-6,
            length=150e-9,
            vgs=(0.0, 1.8, 0.01),
            vds=(0.0, 1.8, 0.05),
        )
    """

    def __init__(self, device_type: str = 'nmos', width: float = 1e-05, length: float = 5e-07, lengths: tuple[float, float, float] | None = None, lengths_log: tuple[float, float, int] | None = None, lengths_values: Sequence[float] | None = None, widths_values: Sequence[float] | None = None, vgs: tuple[float, float, float] = (0.0, 1.8, 0.05), vds: tuple[float, float, float] = (0.0, 1.8, 0.05), vbs: float = 0.0, vbs_values: Sequence[float] | None = None, model_card: str = '', model_file: str | None = None, model_section: str | None = None, model_name: str | None = None, subcircuit: bool = False, width_param: str = 'W', length_param: str = 'L', model_includes: Sequence[tuple[str, str]] | None = None, device_name: str = 'm0', op_params: Sequence[str] | None = None, use_native_bsim4: bool = False, subcircuit_name: str | None = None, use_dc_solver: bool = False, temp: float | None = None, params: Mapping[str, float] | None = None, instance_params: Mapping[str, float] | None = None) -> None: ...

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
    def model_file(self) -> str | None: ...

    @property
    def model_section(self) -> str | None: ...

    @property
    def width(self) -> float: ...

    @property
    def length(self) -> float: ...

    @property
    def vbs(self) -> float: ...

    @property
    def widths(self) -> list[float] | None: ...

    @property
    def lengths(self) -> list[float] | None: ...

    @property
    def vbs_values(self) -> list[float] | None: ...

    @property
    def vgs(self) -> tuple[float, float, float]: ...

    @property
    def vds(self) -> tuple[float, float, float]: ...

    @property
    def op_params(self) -> list[str]: ...

    @property
    def model_includes(self) -> list[tuple[str, str]]: ...

    @property
    def subcircuit(self) -> bool: ...

    @property
    def use_native_bsim4(self) -> bool: ...

    @property
    def use_dc_solver(self) -> bool: ...

    @property
    def _subcircuit_name(self) -> str | None: ...

    @property
    def temp(self) -> float | None:
        """
        Circuit temperature in degrees C (a .temp line), or None for ngspice's default 27.
        """

    @property
    def params(self) -> dict[str, float]:
        """
        Global parameters set for the table (lower-case names), as .param lines after the model lines.
        """

    @property
    def instance_params(self) -> dict[str, float]:
        """
        The device line's further parameters (lower-case names, in the order given).
        """

    def __repr__(self) -> str: ...

    def __eq__(self, other: object, /) -> bool: ...

    def __hash__(self) -> int: ...

    def __getstate__(self) -> tuple: ...

    def __setstate__(self, arg: tuple, /) -> None: ...

class TransistorLut:
    """
    A fully characterised transistor look-up table.

    Conventions: a table holds magnitudes for both polarities (``device_type``): for a PMOS,
    vgs = Vsg, vds = Vsd, vbs = -Vbs, and id, id_terminal, gm, gds are positive.

    Currents: ``id`` is the channel current, ngspice's @m[id], the current whose derivatives
    gm and gds are (for the level 1-3 models ngspice counts the drain junction in it);
    ``id_terminal`` is the whole current into the drain terminal (channel, impact ionisation,
    gate tunnelling, GIDL, drain junction). The simulator's gmin is in neither: ngspice runs
    with gmin = 0, which otherwise adds gmin x Vdb through every junction. A model without a
    channel current and derivatives of its own gives id = id_terminal, with gm and gds its
    finite differences (``derivatives`` is then 'finite-difference').

    Capacitances, by what they are (op_params of the configuration):
    - intrinsic, ngspice's BSIM4 charge-model values under ngspice's names: cgg = dQg/dVg,
      cdd = dQd/dVd, css = dQs/dVs (positive); cgs = dQg/dVs, cgd = dQg/dVd, cgb, cbs = dQb/dVs,
      cbd = dQb/dVd transcapacitances (cgs, cgd negative in inversion: the positive Cgs is
      -cgs). cbs and cbd are not the junctions.
    - junction: capbd, capbs, the drain- and source-bulk diodes (ngspice's @m[capbd]).
    - overlap: cgdo, cgso, cgbo, as BSIM4 forms them at the bias (ngspice reports none).
    - totals: cgg_total, cdd_total, css_total, each terminal's whole capacitance with the
      others held (intrinsic + overlap + junction): what a circuit sees at that node (at the
      device's own nodes: a gate resistance or body network, rgatemod/rbodymod, adds its
      resistances times gm and gmbs to what an AC analysis sees at the terminal).
    Overlaps and totals come from the native BSIM4 evaluator on either path; through the pool
    its channel current and its cgg, cdd, css, capbd, capbs are first checked against
    ngspice's at every point. With an instance multiplier m every current, conductance and
    capacitance is of the m devices together.

    Grid attributes (id, gm, gds, the operating-point quantities and ft) are float64 arrays:
    - one width, one Vbs and a single length: shape (n_vgs, n_vds);
    - one width, one Vbs and several lengths: shape (n_l, n_vgs, n_vds);
    - otherwise: shape (n_w, n_vbs, n_l, n_vgs, n_vds).
    Quantities that were not extracted give arrays with zero extents.

    Examples::

        lut = pool.generate_lut(LutConfig())
        lut.id.shape            # (37, 37)

        lut = pool.generate_lut(LutConfig(lengths=(100e-9, 1e-6, 100e-9)))
        lut.id.shape            # (10, 37, 37)
        lut.slice(length=200e-9).id.shape   # (37, 37)
    """

    @property
    def id(self) -> NDArray[numpy.float64]:
        """
        Channel current Id in amperes (ngspice's @m[id], the current gm and gds are the derivatives of).

        Shape: (n_vgs, n_vds) for a single L; (n_l, n_vgs, n_vds) for an L sweep;
        (n_w, n_vbs, n_l, n_vgs, n_vds) when the table has several widths or Vbs values.
        """

    @property
    def gm(self) -> NDArray[numpy.float64]:
        """
        Transconductance gm = ∂Id/∂Vgs in siemens.

        Shape: (n_vgs, n_vds) for a single L; (n_l, n_vgs, n_vds) for an L sweep;
        (n_w, n_vbs, n_l, n_vgs, n_vds) when the table has several widths or Vbs values.
        """

    @property
    def gds(self) -> NDArray[numpy.float64]:
        """
        Output conductance gds = ∂Id/∂Vds in siemens.

        Shape: (n_vgs, n_vds) for a single L; (n_l, n_vgs, n_vds) for an L sweep;
        (n_w, n_vbs, n_l, n_vgs, n_vds) when the table has several widths or Vbs values.
        """

    @property
    def id_terminal(self) -> NDArray[numpy.float64]:
        """
        Drain terminal current in amperes: channel, impact ionisation, gate tunnelling, GIDL and the drain junction, without the simulator's gmin. Zero extents in a table made without it.

        Shape: (n_vgs, n_vds) for a single L; (n_l, n_vgs, n_vds) for an L sweep;
        (n_w, n_vbs, n_l, n_vgs, n_vds) when the table has several widths or Vbs values.
        """

    @property
    def cgg(self) -> NDArray[numpy.float64]:
        """
        Intrinsic gate capacitance Cgg = dQg/dVg (F), ngspice's @m[cgg]: the charge model's, without the overlaps (cgg_total adds them).
        """

    @property
    def cgs(self) -> NDArray[numpy.float64]:
        """
        Intrinsic gate-source transcapacitance dQg/dVs (F), ngspice's @m[cgs]: negative in inversion (the positive Cgs is -cgs); without the overlap cgso.
        """

    @property
    def cgd(self) -> NDArray[numpy.float64]:
        """
        Intrinsic gate-drain transcapacitance dQg/dVd (F), ngspice's @m[cgd]: negative in inversion; without the overlap cgdo.
        """

    @property
    def cgb(self) -> NDArray[numpy.float64]:
        """
        Intrinsic gate-bulk transcapacitance dQg/dVb (F), ngspice's @m[cgb]; without the overlap cgbo.
        """

    @property
    def cbs(self) -> NDArray[numpy.float64]:
        """
        Intrinsic bulk-source transcapacitance dQb/dVs (F), ngspice's @m[cbs]: a charge-model derivative, not the source junction (that is capbs).
        """

    @property
    def cbd(self) -> NDArray[numpy.float64]:
        """
        Intrinsic bulk-drain transcapacitance dQb/dVd (F), ngspice's @m[cbd]: a charge-model derivative, not the drain junction (that is capbd).
        """

    @property
    def gmbs(self) -> NDArray[numpy.float64]:
        """Bulk transconductance gmbs = dId/dVbs (S)."""

    @property
    def gbd(self) -> NDArray[numpy.float64]:
        """Drain-bulk junction conductance gbd (S), without the simulator's gmin."""

    @property
    def gbs(self) -> NDArray[numpy.float64]:
        """
        Source-bulk junction conductance gbs (S), without the simulator's gmin.
        """

    @property
    def vth(self) -> NDArray[numpy.float64]:
        """Threshold voltage Vth (V)."""

    @property
    def vdsat(self) -> NDArray[numpy.float64]:
        """Saturation voltage Vdsat (V)."""

    @property
    def von(self) -> NDArray[numpy.float64]:
        """Turn-on voltage Von (V)."""

    @property
    def cdd(self) -> NDArray[numpy.float64]:
        """
        Intrinsic drain capacitance Cdd = dQd/dVd (F), ngspice's @m[cdd]: without the overlap cgdo and the junction capbd (cdd_total adds them).
        """

    @property
    def css(self) -> NDArray[numpy.float64]:
        """
        Intrinsic source capacitance Css = dQs/dVs (F), ngspice's @m[css]: without the overlap cgso and the junction capbs (css_total adds them).
        """

    @property
    def capbd(self) -> NDArray[numpy.float64]:
        """
        Drain-bulk junction capacitance (F), ngspice's @m[capbd]: area, sidewall and gate-edge parts at the junction's bias (the areas and perimeters as the instance gives them, ad, pd, or the model computes).
        """

    @property
    def capbs(self) -> NDArray[numpy.float64]:
        """Source-bulk junction capacitance (F), ngspice's @m[capbs]."""

    @property
    def cgdo(self) -> NDArray[numpy.float64]:
        """
        Gate-drain overlap capacitance (F), as BSIM4 forms it at the bias (cgdo, cgdl, ckappad of the card, times the effective width and the fingers). ngspice does not report it: the native evaluator gives it.
        """

    @property
    def cgso(self) -> NDArray[numpy.float64]:
        """
        Gate-source overlap capacitance (F), as cgdo for the source (cgso, cgsl, ckappas).
        """

    @property
    def cgbo(self) -> NDArray[numpy.float64]:
        """
        Gate-bulk overlap capacitance (F): the card's cgbo times the effective length and the fingers.
        """

    @property
    def cgg_total(self) -> NDArray[numpy.float64]:
        """
        The gate's whole capacitance (F), what an AC analysis sees at the gate with the other terminals held: cgg + cgdo + cgso + cgbo.
        """

    @property
    def cdd_total(self) -> NDArray[numpy.float64]:
        """
        The drain's whole capacitance (F), what an AC analysis sees at the drain with the other terminals held: cdd + cgdo + capbd.
        """

    @property
    def css_total(self) -> NDArray[numpy.float64]:
        """The source's whole capacitance (F): css + cgso + capbs."""

    @property
    def ft(self) -> NDArray[numpy.float64]:
        """
        Transit frequency fT in hertz.

        fT = gm / (2π C), C the first extracted of: cgg_total, the gate's whole capacitance
        (overlaps included: the fT a measurement gives); cgg, the intrinsic gate capacitance
        (without the overlaps: it overstates fT by their share); and as a fallback |Cgs| + |Cgd|,
        which also leaves out the gate-bulk part and overstates fT in weak and moderate inversion by
        orders of magnitude. ``ft_source`` says which was used. NaN where the capacitance is 0 or
        missing.
        """

    @property
    def ft_source(self) -> str | None:
        """
        Which capacitance ``ft`` divides by: 'cgg_total', 'cgg', 'cgs+cgd' (the fallback) or None.
        """

    @property
    def device_type(self) -> str:
        """
        Polarity of the characterised device: 'nmos' or 'pmos'.

        Every table holds magnitudes, so one set of gm/Id rules sizes both polarities: for a PMOS
        table vgs is Vsg, vds is Vsd, the Vbs axis is -Vbs (= Vsb; negative values mean reverse body
        bias, as for an NMOS), and id, gm and gds are positive.
        """

    @property
    def derivatives(self) -> str:
        """
        Where gm and gds come from: 'simulator' (the model's own
        derivatives as ngspice or the BSIM4 routines report them) or 'finite-difference' (differences
        of id on the table grid: central inside, one-sided at the axis ends).
        """

    @property
    def vgs(self) -> NDArray[numpy.float64]:
        """Vgs axis points (V)."""

    @property
    def vds(self) -> NDArray[numpy.float64]:
        """Vds axis points (V)."""

    @property
    def widths(self) -> NDArray[numpy.float64] | None:
        """Width axis (m), or None when the table has a single width."""

    @property
    def lengths(self) -> NDArray[numpy.float64] | None:
        """Length axis (m), or None when the table has a single length."""

    @property
    def vbs_values(self) -> NDArray[numpy.float64] | None:
        """Bulk-source voltage axis (V), or None when the table has a single Vbs."""

    @property
    def width(self) -> float:
        """First width (m)."""

    @property
    def vbs(self) -> float:
        """First bulk-source voltage (V)."""

    @property
    def length(self) -> float:
        """First length (m): the length of a table sliced to one length."""

    @property
    def shape(self) -> tuple[int, ...]:
        """
        The shape of the grid attributes (``id``, ``gm``, ...): (n_vgs, n_vds) for one width,
        one Vbs and one length; (n_l, n_vgs, n_vds) for several lengths; otherwise
        (n_w, n_vbs, n_l, n_vgs, n_vds). ``full_shape`` is always the five-axis one.
        """

    @property
    def full_shape(self) -> tuple[int, int, int, int, int]:
        """
        (n_w, n_vbs, n_l, n_vgs, n_vds) from the axis lengths: reshape a grid attribute to it
        to index all five axes, ``np.reshape(lut.id, lut.full_shape)``.
        """

    @property
    def extracted_op_params(self) -> list[str]:
        """
        Names of the operating-point quantities held by the table, in table order.
        """

    def slice(self, *, width: float | None = None, vbs: float | None = None, length: float | None = None) -> TransistorLut:
        """
        The table at the nearest width and Vbs and, when `length` is given, at the nearest
        length; ties go to the lower index. `width` and `vbs` must be given when the table has
        several of them (valko.InvalidArgumentError otherwise); an axis with one value keeps it.
        """

    def to_csv(self, path: str | os.PathLike) -> None:
        """
        Write every grid point as one CSV line (W,Vbs,L,Vgs,Vds,Id,gm,gds,...).
        """

    def __repr__(self) -> str: ...

    def __getstate__(self) -> bytes: ...

    def __setstate__(self, arg: bytes, /) -> None: ...

    def design(self, *, gm_id: float | None = None, gain: float | None = None, ids: float | None = None, vds: float | None = None, width: float | None = None, vbs: float | None = None, gm_id_min: float = 5.0, gm_id_max: float = 25.0, id_min: float | None = None, best_effort: bool = False) -> DesignResult:
        """
        Find the transistor operating point (W, L, Vgs, Vds) that satisfies
        the given design constraints using the gm/Id methodology.

        Args:
            gm_id: target gm/Id ratio in 1/V (typical 5–25).
            gain: target intrinsic gain gm/gds in V/V.
            ids: target drain current in A, used to compute W.
            vds: fixes the Vds bias point (default: the middle point of the table's Vds axis);
                interpolated between table points, ValueError outside the table's Vds range.
            width: pick the table width nearest to this value (default: the first); ValueError
                outside the table's width range.
            vbs: one of the table's Vbs values, required when the table has several (no
                interpolation in Vbs); valko.InvalidArgumentError otherwise.
            gm_id_min, gm_id_max: exclude operating points outside these gm/Id bounds
                (defaults 5.0 and 25.0).
            id_min: currents below this are left out of the search (default 1e-12 A).

            best_effort: return the closest point with its constraint_errors instead of raising
                valko.SizingError when a target is out of the table's reach.

        A PMOS table is sized like an NMOS one: it holds magnitudes (vgs = Vsg, vds = Vsd, positive
        id, gm, gds), so targets and results are magnitudes too. A target no point of the table
        reaches (a gm/Id beyond every curve, a gain missed by more than 3 %) raises
        valko.SizingError naming the best the table reaches and where, e.g. 'gain 5000 is not
        reachable with gm/Id = 12 V⁻¹ at Vds = 1.65 V: at most 831.7 (at L = 4 µm)'.

        This is the table's own answer, read off the grid and scaled in W (source 'table'): it is
        exact only on the table's width and lengths. Lut.design() checks it by simulating the sized
        device and corrects it; use that for sizes to sign off.

        Example::

            result = lut.design(gm_id=15.0, gain=30.0, ids=100e-6)
            print(result)
        """

class DesignResult:
    """
    Result of a gm/Id transistor sizing.

    All fields are read-only properties: w, l, id, vgs, vds, gm, gds, gm_over_id, gain and
    constraint_errors (a list of (name, relative error) per given constraint).
    """

    def __init__(self, *, w: float, l: float, id: float, vgs: float, vds: float, gm: float, gds: float, constraint_errors: Sequence[tuple[str, float]], source: str = 'table', evaluations: int = 0, vbs: float = 0.0) -> None: ...

    @property
    def constraint_errors(self) -> list[tuple[str, float]]: ...

    @property
    def source(self) -> str:
        """
        'table' (read off the grid) or the evaluator that simulated the sized device: 'native' (the built-in BSIM4 routines) or 'ngspice'.
        """

    @property
    def evaluations(self) -> int:
        """Device evaluations the verification took (0 for 'table')."""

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
    def vbs(self) -> float:
        """The table's Vbs the device is sized at."""

    @property
    def gm(self) -> float: ...

    @property
    def gds(self) -> float: ...

    @property
    def gm_over_id(self) -> float: ...

    @property
    def gain(self) -> float: ...

    def __repr__(self) -> str: ...

def _check_nominal(cfg: LutConfig) -> None:
    """
    Raises valko.ModelError when random functions of the model reach the device of ``cfg``
    (what ``SimulationPool.generate_lut`` refuses), naming them and the params that switch
    them off.
    """

def lut_cache_key(cfg: LutConfig) -> str:
    """
    The cache key of a ``LutConfig``: ``'v5-'`` and the SHA-256 hex digest of the
    configuration and of the contents of every file its model reaches (the model file,
    ``model_includes``, and whatever their ``.include``/``.lib`` lines and ``model_card``'s
    reach, recursively; relative names looked up beside the including file, then in the
    working directory). Editing any of those files changes the key.
    Identical configurations and files give identical keys in any process and working
    directory (paths are made absolute first).

    Raises OSError naming the file when one of them cannot be found or read.
    """

def lut_cache_path(key: str) -> str:
    """
    Absolute path `~/.cache/valko/<key>.bin` for a cache key. ValueError for a key that is
    not of the form ``lut_cache_key`` produces (``v<n>-`` and 64 lower-case hex digits).
    """

def load_cached_lut(key: str) -> TransistorLut | None:
    """
    Load a cached LUT from disk by key.  Returns ``None`` on cache miss.

    Every file carries a SHA-256 checksum of its contents. A file that does not decode
    (truncated, a flipped bit, trailing bytes, or written by an older version without the
    checksum) raises ``RuntimeError`` ('LUT cache serialization error: ...') on every call;
    ``SimulationPool.generate_lut(cache=True)`` instead warns and regenerates the table.
    ValueError for a malformed key; OSError when the file cannot be read.
    """

def save_cached_lut(key: str, lut: TransistorLut) -> None:
    """
    Save a LUT to the disk cache under `key` (atomically replaced). ValueError for a
    malformed key, before anything is created.
    """

def _assemble_lut(parts: Sequence, widths: Sequence[float], lengths: Sequence[float]) -> TransistorLut:
    """
    Internal: one table over ``widths`` x ``lengths`` from tables of one width and a run
    of consecutive lengths each, widths outer and lengths inner, that agree on every other
    axis. Values are taken over bit for bit; ValueError when a part does not fit.
    """

def _vgs_eval(x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu', writable=False)], values: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], v: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu', writable=False)], first: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)] | None = None) -> NDArray[numpy.float64]:
    """
    Internal: curves along the Vgs axis ``x`` at the gate voltages ``v``: one curve (values
    of shape (1, n)) for every query, or with ``first`` one row per query holding the
    columns ``first[i]`` onwards of its curve.
    """

def _vgs_solve(x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu', writable=False)], values: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], keep: Annotated[NDArray[numpy.bool_], dict(shape=(None, None), order='C', device='cpu', writable=False)], targets: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu', writable=False)]) -> NDArray[numpy.float64]:
    """
    Internal: the gate voltage at which each curve (one for all targets, or one per
    target) takes the target on its branch (the points marked in ``keep``); NaN where
    the branch does not reach it.
    """

class SimulationResult:
    """
    The result of a single ngspice simulation.

    Example::

        res = pool.run_simulation(netlist, ["tran 1n 1u"])
        if not res.success:
            print(res.error)
        else:
            t = res.vector("time")
            vout = res.vector("v(out)")
            everything = res.vectors_dict()
    """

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
    def error(self) -> str | None:
        """First error message seen, if any."""

    @property
    def measures(self, /) -> dict[str, float]:
        """
        The results of ``.meas`` cards and ``meas`` commands, in the order ngspice took
        them, as ngspice's own binary64 values (not the rounded numbers it prints; an earlier
        result of a name measured again later is known only as printed). A name measured
        more than once keeps every result: the first under the name, the next ones under
        ``name#2``, ``name#3``... A measurement that failed is not there (see ``error``).
        Empty when nothing was measured.
        """

    def vector_names(self) -> list[str]:
        """All vector names, in result order."""

    def vector(self, name: str, plot: str | None = None) -> NDArray[numpy.float64]:
        """
        A vector's samples as a float64 array (real parts for a complex vector).

        Lookup ignores case. ngspice names vectors of numbered nodes "V(1)" but vectors of
        named nodes by the bare name, so "v(out)" and "out" are accepted interchangeably.
        ``i(vdd)`` is the current through source vdd (ngspice's "vdd#branch") and
        ``v(a,b)`` the difference v(a) - v(b) (node 0 is ground).

        When the commands ran several analyses, ngspice keeps one plot per analysis and the
        names carry it ("tran1.out", "op1.out"): a name is then looked up in the newest
        plot, unless it is written with its plot ("op1.out") or ``plot`` names one (see
        ``plots()``). A missing name raises KeyError, which says so when the run failed.
        """

    def complex_vector(self, name: str, plot: str | None = None) -> NDArray[numpy.complex128]:
        """
        A complex vector (AC analysis) as a complex128 array; same lookup as vector().
        """

    def plots(self) -> list[str]:
        """
        Every plot the run made, newest first (e.g. ["ac1", "op1"], or ["tran1"]); a
        vector's plot can be given to ``vector()`` and ``vectors()``.
        """

    def vectors(self, plot: str | None = None) -> dict[str, numpy.typing.NDArray[numpy.float64] | numpy.typing.NDArray[numpy.complex128]]:
        """
        The vectors of one plot by their names in it ("time", "V(2)", "vin#branch", ``let``
        and ``meas`` results): the newest plot, or ``plot`` (see ``plots()``). Real vectors
        come as float64 arrays, complex ones (AC) whole, as complex128. An unknown plot raises
        KeyError.
        """

    def vectors_dict(self) -> dict[str, numpy.typing.NDArray[numpy.float64]]:
        """Every vector by name, as float64 arrays."""

    def time_vector(self) -> NDArray[numpy.float64]:
        """The transient time axis (empty when there is none)."""

    def frequency_vector(self) -> NDArray[numpy.float64]:
        """The AC or noise frequency axis (empty when there is none)."""

    def sweep_vector(self) -> NDArray[numpy.float64]:
        """
        The DC sweep axis: the first vector named like a sweep, else the first vector.
        """

    def __getstate__(self) -> tuple: ...

    def __setstate__(self, arg: tuple, /) -> None: ...

    def __repr__(self) -> str: ...

class PdsdmResult:
    """
    Result of a PDSDM simulation (returned by `run_pdsdm` / `run_pdsdm_oversampled`).
    """

    @property
    def bitstream(self) -> NDArray[numpy.int32]:
        """Bitstream as a 1-D int32 numpy array (0 or 1 per cycle)."""

    @property
    def v_int(self) -> NDArray[numpy.float64]:
        """Integrator voltage sampled at end of each cycle (float64)."""

    @property
    def time(self) -> NDArray[numpy.float64]:
        """Time axis in seconds (float64)."""

    def bitstream_mean(self) -> float:
        """Bitstream mean (convenience)."""

    def __len__(self) -> int: ...

    def __repr__(self) -> str: ...

class SarResult:
    """Result of the SAR trim algorithm."""

    @property
    def code(self) -> int:
        """Final DAC code (int)."""

    @property
    def dac_current(self) -> float:
        """Final DAC output current (A)."""

    @property
    def history(self, /) -> list[tuple[int, int, float, float]]:
        """
        Per-step history as list of (bit_index, trial_code, trial_current, residual).
        """

    def __repr__(self) -> str: ...

def run_pdsdm(phi_etf: float, v_etf_pp: float, f_drive: float, gm: float, c_int: float, n_cycles: int, phi_dac_0: float, phi_dac_1: float, v_os_gm: float = 0.0, i_dac: float = 0.0, vdd: float = 1.2, vcm: float = 0.6) -> PdsdmResult:
    """
    Run the analytical (1-sample-per-cycle) PDSDM simulation.

    Each clock period adds the closed-form demodulated current
    i_demod = (2/π) × Gm × V_amp × sin(φ_etf − φ_fb)
    (plus v_os_gm × gm and i_dac) to the integrator; phases are in degrees.
    """

def run_pdsdm_oversampled(phi_etf: float, v_etf_pp: float, f_drive: float, gm: float, c_int: float, n_cycles: int, phi_dac_0: float, phi_dac_1: float, v_os_gm: float = 0.0, i_dac: float = 0.0, vdd: float = 1.2, vcm: float = 0.6, n_oversample: int = 100) -> PdsdmResult:
    """
    Run the oversampled PDSDM simulation (N sub-points per clock period).

    The input sinusoid times the demodulating square wave is summed over n_oversample
    points per period; phases are in degrees.
    """

def run_sar_trim(offset_current: float, i_lsb: float, n_bits: int = 8) -> SarResult:
    """
    Run the SAR successive-approximation trim algorithm.

    The bipolar DAC gives code × i_lsb − 2^n_bits × i_lsb / 2; the result is the code
    whose current best cancels offset_current.

    Raises:
        ValueError: n_bits is 32 or more.
    """

def decimate_bitstream(bitstream: Annotated[NDArray[numpy.int32], dict(shape=(None,), device='cpu', writable=False)], osr: int) -> NDArray[numpy.float64]:
    """
    Decimate a bitstream by block averaging.

    Output k is the mean of samples k*osr ... (k+1)*osr - 1 of a 1-D int32 array (views
    with any stride are read in place); a trailing partial block is dropped.

    Raises:
        ValueError: osr is 0.
    """

def bs_to_phase(bs_mean: float, phi_dac_0: float, phi_dac_1: float) -> float:
    """Convert bitstream mean to phase estimate (degrees)."""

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

    def __repr__(self) -> str: ...

class DcSolver:
    """
    Newton-Raphson DC operating-point solver backed by the native BSIM4 evaluator.

    Solves the internal drain and source nodes of a device whose card has series
    resistances (rdsmod=1); without them the answer is the evaluator's at the terminals.

    Example::

        s = DcSolver("models.lib", "nch", w=1e-6, l=130e-9)
        results = s.sweep("vgs", 0.0, 1.2, 0.05, vd=0.6)
        ids = [r.ids for r in results if r.converged]
    """

    def __init__(self, model_file: str, model_name: str, device_type: str = 'nmos', w: float = 1e-06, l: float = 1.3e-07, model_section: str | None = None) -> None: ...

    def solve(self, vg: float, vd: float, vs: float = 0.0, vb: float = 0.0) -> DcResult:
        """Operating point at the given terminal voltages (V)."""

    def sweep(self, sweep: str, start: float, stop: float, step: float, vg: float = 0.0, vd: float = 0.0, vs: float = 0.0, vb: float = 0.0) -> list[DcResult]:
        """
        Solve over a 'vgs' or 'vds' sweep from start in steps of step; one DcResult per point.
        """

    def __repr__(self) -> str: ...

def flatten_pdk(path: str | os.PathLike, corner: str) -> str:
    """
    Flatten a named corner section from a PDK ``.lib`` file.

    Every nested ``.lib <file> <section>`` redirect inside the corner block is expanded
    recursively (relative file names resolve against the including library file), and so
    is every ``.include`` line inside what is expanded (looked for as ngspice looks: in
    the working directory, then beside the file that includes it). The redirects and
    includes themselves are removed, so the result is one self-contained string that
    refers to no other file: it can be fed to a simulator directly or written to disk
    and included from any directory.

    Args:
        path: the library file (str or path-like).
        corner: the section name, matched ignoring case (e.g. ``"tt"``).

    A section that several others redirect to (a diamond, common in real kits) is
    expanded at each redirect, as ngspice reads it; only a section reached again through
    its own redirects is a cycle. Files are told apart by canonical path, so
    ``./self.lib`` is the same file as ``self.lib``. Only regular files are read (a FIFO
    or a device such as /dev/zero is refused, never waited on or read without end), each
    of at most 256 MiB, and the flattened text may be at most 1 GiB: its size is summed
    before anything is copied, so a kit that would expand past that is refused at once.

    Raises:
        IOError: a file cannot be read, is not a regular file or is over the size limit
            (errno EFBIG), the section is missing, or a redirect or include leads back to a
            text that is being expanded (a cycle).
    """

class PsfFile:
    """
    Python-visible wrapper for a parsed PSF file — binary (`0x200`), PSFXL metadata (`0x300`), or PSFASCII text.  The format is auto-detected from the file contents.

    Example::

        from valko import PsfFile
        f = PsfFile("tran.tran.tran")
        f.is_psfxl, f.is_ascii
        f.signal_names()
        f.header_properties()
        t, v = f.waveform("vout")
    """

    def __init__(self, path: str | os.PathLike) -> None: ...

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
    def psfxl_companion(self) -> str | None:
        """Path to the expected PSFXL waveform companion (binary PSFXL only)."""

    def signal_names(self) -> list[str]:
        """
        Flat list of every signal name in trace order (groups expanded). A binary file without traces (an operating point, an info file) lists the values it holds, a struct value under its own name (its members are `"<name>.<member>"`).
        """

    def sweep_variables(self) -> list[str]:
        """Sweep variable names (typically `["time"]` for transient analysis)."""

    def sweep_points(self) -> int | None:
        """Number of sweep points declared in the header, if present."""

    def header_properties(self) -> dict[str, str | int | float]:
        """Dict of header properties, preserving the native scalar types."""

    def trace_structure(self) -> tuple[int, int, int]:
        """
        Trace section structural counts: `(n_bare_refs, n_groups, n_children_in_groups)`.

        A plain trace counts as a bare reference; a group adds one group and its members.
        """

    def sweep_axis(self) -> NDArray[numpy.float64]:
        """
        Sweep axis as a numpy array. Raises `ValueError` for a file without a sweep (operating points, info files).
        """

    @property
    def sweep_name(self) -> str | None:
        """
        Name of the sweep variable (e.g. "time", "freq"), or None for a file without a sweep.
        """

    @property
    def sweep_units(self) -> str:
        """
        Units of the sweep variable (e.g. "s"); empty when the file does not say.
        """

    def units(self, name: str) -> str:
        """Units of a signal (e.g. "V", "A"); empty when the file does not say."""

    def members(self) -> list[str]:
        """
        Files of a multi-sweep or family index (`.sweep`, `.montecarlo`), as the index names them; empty for an ordinary file.
        """

    def waveform(self, name: str) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64] | numpy.typing.NDArray[numpy.complex128] | numpy.typing.NDArray[numpy.int64] | list[str]]:
        """
        Values of a signal over the sweep.  Returns `(sweep_axis, values)`.

        Works for binary PSF, PSFASCII and PSFXL files alike. Values are float64, complex128 for complex signals (AC, S-parameters, noise), int64 for integer signals and a list of str for text. A struct member is named `"<signal>.<member>"` (e.g. `"M1.gm"` in an operating-point file). A file without a sweep gives an empty sweep axis and one value per signal. A name the file does not hold raises `valko.SignalNotFoundError` (both a `KeyError` and a `ValueError`) listing close matches.
        """

    def value(self, name: str) -> float | complex | int | str:
        """
        The single value of a signal in a file without a sweep (an operating point, an info file).
        """

    def describe(self) -> str:
        """Short human-readable summary."""

    def __repr__(self) -> str: ...

class NgpsfFile:
    """
    Python-visible wrapper for a `.psfxl` companion file.

    The file is a sequence of binary payloads separated by short ASCII tags; tags of class 3 are data records whose samples are stored as Blosc1 frames or raw binary64 runs.
    """

    def __init__(self, path: str | os.PathLike) -> None: ...

    @property
    def path(self) -> str: ...

    @property
    def size(self) -> int: ...

    def tags(self) -> list[tuple[int, str]]:
        """All tags as `(offset, text)` pairs."""

    def num_tags(self) -> int:
        """Total number of ASCII-tag boundaries detected in the file."""

    def data_record_count(self) -> int:
        """
        Count of "data record" tags (those whose name is a pure digit run, e.g. `3:0`, `3:1`, …).
        """

    def slice(self, start: int, end: int) -> list[int]:
        """
        Read a slice of the underlying bytes between `start` and `end`. Handy for poking at payloads between consecutive tags from Python.
        """

    def parse_data_records(self) -> list[dict[str, Any]]:
        """
        Parse every data record (tag class 3) into a dict: record_id, codec, payload_start, payload_end, self_contained, and for records with a Blosc1 frame nbytes, blocksize, cbytes, sample_count, stream_start, stream_end.
        """

    def decode_record(self, record_id: int) -> NDArray[numpy.float64]:
        """
        Decode a single record's **value** stream to a numpy f64 array.

        Raises `KeyError` when no record has that id and `ValueError` when it cannot be decoded.
        """

    def decode_waveform(self, record_id: int) -> tuple[NDArray[numpy.float64], NDArray[numpy.float64]]:
        """
        Decode a record's paired `(time, values)` waveform.

        Back-referenced records borrow the time axis of an earlier standalone record; aliased records resolve to the earlier record they repeat.
        """

    def decode_all(self) -> list[tuple[int, numpy.typing.NDArray[numpy.float64]]]:
        """
        Decode every record's values into a list of `(record_id, numpy.ndarray[float64])` tuples.  Skips records that fail to decode (inline, unknown codec, or malformed).
        """

    def plot_records_html(self, record_ids: Sequence[int], html_path: str | os.PathLike, names: Sequence[str] | None = None, title: str | None = None) -> str:
        """
        Write a self-contained interactive HTML page plotting the given records.

        One strip-chart pane per id in `record_ids` (top to bottom, duplicates allowed), all panes on one linked time axis with one hover cursor. `names` gives the pane names in order (missing names fall back to `record_0x<id>`; without `names`, panes are named "<signal> [<units>]" from the metadata file this file accompanies (its name without `.psfxl`) when it is there); `title` is the page title, inserted as given (default "PSFXL waveforms"). Every sample is embedded. Returns `html_path` as a string.

        The page loads Plotly.js 2.35.2 from its CDN; to work offline set `VALKO_PLOTLY_JS` to a local copy of that exact file (plotly 5.24.1 ships it as `plotly/package_data/plotly.min.js`), which is then inlined.
        """

    def serve(self, port: int = 8765, companion: str | os.PathLike | None = None) -> None:
        """
        Launch a local HTTP viewer for this file and block forever.

        Serves on the IPv4 loopback address (127.0.0.1) at `port`. The UI is a strip-chart viewer with a searchable hierarchical signal tree; click a signal to add its pane. When `companion` names the binary PSF (PSFXL metadata) file, it is parsed to recover signal names, so the tree has human labels rather than hex record ids; without it, the metadata file this file accompanies (its name without `.psfxl`) is used when it is there. A pane gets a view of its record sized to its width (every sample, or the smallest and largest per pixel column) and a finer one on every zoom; clicks place two cursors on the record's samples. Only requests addressed to 127.0.0.1, localhost or [::1] with this port are answered (others get 403), so pages of other sites cannot read the waveforms. Blocks until the process is killed (Ctrl-C raises KeyboardInterrupt).

        The page loads Plotly.js 2.35.2 from its CDN; to work offline set `VALKO_PLOTLY_JS` to a local copy of that exact file, which the viewer then serves itself.

        From the start the viewer decodes the records in the background, largest first and one at a time, so that a long record draws at once when clicked; the records decoded ahead hold at most a quarter of the memory (2 GiB at most), or `VALKO_VIEWER_DECODE_AHEAD_MB` mebibytes when set (0: decode each record only when first shown).
        """

    def __repr__(self) -> str: ...
