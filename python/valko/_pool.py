"""The user-facing simulation pool."""

from __future__ import annotations

import os
import shutil
import tempfile
import warnings
import weakref
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union, overload

import numpy as np
from numpy.typing import NDArray

from ._cluster import ClusterBackend
from ._core import (
    CacheError,
    InvalidArgumentError,
    LutConfig,
    SimulationError,
    SimulationResult,
    TransistorLut,
    _check_nominal,
    _SimulationPool,
    load_cached_lut,
    lut_cache_key,
    lut_cache_path,
    save_cached_lut,
)
from ._family import LutFamily, generate_family
from ._labelled import load_grids
from ._lut import Lut
from ._noise import characterise_noise
from ._noise import check_config as check_noise_config

# A sandboxed worker's limits unless the pool is given others (bytes).
SANDBOX_MEMORY_LIMIT = 4 << 30
SANDBOX_FILE_SIZE_LIMIT = 1 << 30
SANDBOX_WORK_DIR_LIMIT = 2 << 30
# The smallest memory_limit a pool accepts (bytes), and the largest of any limit.
SANDBOX_MIN_MEMORY_LIMIT = 64 << 20
_MAX_LIMIT = (1 << 64) - 1


def _close_native(pool: _SimulationPool, work_dir: Optional[str]) -> None:
    pool.close()
    if work_dir is not None:
        shutil.rmtree(work_dir, ignore_errors=True)


class SimulationPool:
    """A pool of ngspice worker processes with a synchronous API.

    Each call blocks until its simulations are done; other Python threads keep running
    meanwhile and may use the same pool. Use it as a context manager (or call
    :meth:`close`) to stop the workers deterministically::

        with SimulationPool(workers=4) as pool:
            res = pool.run_simulation(netlist, ["tran 1n 1u"])
            vout = res.vector("v(out)")

    **Netlists are code.** A netlist and its commands run with the rights of the user
    who runs the workers: ngspice's ``shell`` (and ``edit``, ``gnuplot``, ``aspice``,
    backquotes...) starts programs, ``source`` and ``.include`` read any file the user can
    read and return its lines in ``SimulationResult.log``, and ``wrdata``/``write`` write
    wherever the user can. Run netlists you did not write only with ``sandbox=True``.

    By default (``allow_shell=False``) every worker process runs under a seccomp filter,
    installed before ngspice reads anything, that refuses new programs and processes
    (execve, execveat, fork, vfork, clone without CLONE_THREAD; threads still start): no
    text a request brings, by whatever road (``*#`` lines, ``pre_`` commands, aliases,
    variables, sourced files, an init file), starts a program. The pool also refuses
    (``valko.InvalidArgumentError``, a ``ValueError``) a request whose commands, or the lines
    of whose ``.control`` blocks, plainly name one, for a clear early message.
    ``allow_shell=True`` lifts both. (The filter is written for x86-64; elsewhere only the
    text check applies without a sandbox.)

    No state crosses requests: after each request a worker compares ngspice's aliases,
    variables, functions, ``const`` vectors, the flags some options set, its loaded code
    and its directory with what it had after its start, and is replaced when they differ,
    whatever text changed them (the request itself still gets its results). A request of
    plain cards and analysis commands skips the costlier part of that comparison.

    **Init files.** ngspice runs the ``.spiceinit`` of the directory it starts in (else the
    one in the home directory) when it starts, and a deck can write such a file. Every
    worker therefore starts ngspice in a private read-only directory the pool makes, then
    moves to the directory it serves requests in. Without a sandbox that directory holds a
    copy, taken when the pool is made, of the ``.spiceinit`` ngspice would have read then
    (the current directory's, else the home directory's): your own settings and aliases
    still apply, and every worker started later, replacements included, reads that copy,
    never a file written since. (A pool made afterwards copies what it finds then. Relative
    paths inside the init file resolve in the private directory, not beside the original.)

    ``sandbox=True`` confines every worker process with the kernel's own mechanisms (Linux
    Landlock, seccomp, no capabilities, resource limits), set up by the worker before
    ngspice starts:

    - ngspice starts in the private read-only directory holding an empty ``.spiceinit``, so
      it reads no init file from ``work_dir`` or the home directory (only its own system
      ``spinit`` from its installed location; ``SPICE_LIB_DIR`` and the like are not
      passed on);
    - it may read only the paths in ``allow_read`` (model files, include directories: give
      them as absolute paths), ``/usr/lib``, ``/usr/share/ngspice`` and the worker's own
      installation;
    - it may write only below ``work_dir`` (a fresh temporary directory, removed by
      :meth:`close`, when not given; shared by the pool's workers), which is also its
      current directory once ngspice has started: relative ``wrdata`` output lands there,
      and relative ``.include`` names resolve there;
    - it cannot start programs, open sockets of any family (nor socket pairs), use TCP,
      make namespaces (unshare, setns, clone flags), use io_uring, ptrace, bpf, mounts or
      kernel keyrings, and holds no capabilities; it cannot signal processes outside its
      sandbox on kernels that support it (Landlock ABI 6);
    - ``memory_limit`` bounds each worker's address space (RLIMIT_AS; default 4 GiB),
      ``file_size_limit`` each file it writes (RLIMIT_FSIZE; default 1 GiB), and
      ``work_dir_limit`` what ``work_dir`` may hold (default 2 GiB). Bytes, from ``0``
      (no limit) to 2**64-1; a ``memory_limit`` below 64 MiB, too small for a worker to
      start ngspice, is refused when the pool is made. A request that runs into one fails
      (``success=False``) with an error naming the limit. ``work_dir_limit`` is checked
      when each request ends, against the size when it started: the request that grew
      ``work_dir`` past the limit (or, past it already, grew it at all) fails, later ones
      that add nothing pass. (The directory is shared: what another worker writes meanwhile
      counts too.) A worker that ran out of memory or passed ``work_dir_limit`` is then
      replaced.

    A kernel without Landlock makes ``sandbox=True`` raise ``valko.SimulationError``
    instead of running unconfined, and a request goes only to a worker process the kernel
    shows confined: a worker program that ignores the sandbox fails the request with
    ``valko.SimulationError`` instead of running it.

    **On a Dask cluster.** ``cluster=`` takes a ``distributed.Client``, a cluster object
    (``LocalCluster``, a dask-jobqueue ``SLURMCluster``...) or a scheduler address such as
    ``"tcp://head:8786"``. Each Dask worker then runs one worker process per thread it has
    (``nthreads``: give it one per core), started when the pool is made and reused by every
    call; ``workers`` must be None. The methods keep their signatures and results: the same
    jobs give the same results, bit for bit, except that generated ids read ``dask-N``. A
    batch goes out in tasks of ``chunk_size`` jobs (default: four tasks per thread, at most
    32 jobs each); a table as one task per width and run of lengths (about two tasks per
    thread), assembled into one table here.
    A task whose Dask worker dies is run again on another one, and a task that raises is
    retried ``retries`` times, so each job's result arrives once, in input order. With
    ``ship_models=True`` (the default) the model files a table's configuration reaches
    travel with its tasks; ``False`` reads them on the workers at the same absolute paths
    (a shared file system). A scheduler address that does not answer within
    ``connect_timeout`` seconds raises ``valko.SimulationError`` naming it. The workers need
    the same valko (and ngspice) installed. ``close()`` stops the worker processes on the
    cluster and closes a client the pool opened itself.
    """

    def __init__(self, workers: Optional[int] = None, timeout_secs: float = 120.0,
                 worker_exe: Optional[str] = None, max_sims_per_worker: Optional[int] = None,
                 *, allow_shell: bool = False, sandbox: bool = False,
                 allow_read: Sequence[Union[str, "os.PathLike[str]"]] = (),
                 work_dir: Optional[Union[str, "os.PathLike[str]"]] = None,
                 memory_limit: Optional[int] = None, file_size_limit: Optional[int] = None,
                 work_dir_limit: Optional[int] = None,
                 cluster: Any = None, chunk_size: Optional[int] = None, retries: int = 3,
                 ship_models: bool = True, connect_timeout: float = 10.0):
        self._pool: Optional[_SimulationPool] = None
        self._cluster: Optional[ClusterBackend] = None
        # Run once, by close() or when the pool is collected: removes a sandbox work_dir the
        # pool made, or stops the worker processes on a cluster.
        self._cleanup: Callable[[], object] = lambda: None
        self.work_dir: Optional[str] = None
        limits = {"memory_limit": memory_limit, "file_size_limit": file_size_limit,
                  "work_dir_limit": work_dir_limit}
        if not sandbox and (allow_read or work_dir is not None or any(v is not None for v in limits.values())):
            raise InvalidArgumentError("allow_read, work_dir and the limits apply only with sandbox=True")
        for name, value in limits.items():
            if value is not None and (isinstance(value, bool) or not isinstance(value, int)
                                      or not 0 <= value <= _MAX_LIMIT):
                raise InvalidArgumentError(
                    f"{name} must be a number of bytes from 0 (no limit) to 2**64-1, not {value!r}")
        if memory_limit is not None and 0 < memory_limit < SANDBOX_MIN_MEMORY_LIMIT:
            # Below this a worker cannot even load ngspice and answer: it would die at start
            # with nothing to say why.
            raise InvalidArgumentError(
                f"memory_limit of {memory_limit} bytes is too small for a worker to start ngspice: "
                f"give at least {SANDBOX_MIN_MEMORY_LIMIT} (64 MiB), or 0 for no limit")
        memory = SANDBOX_MEMORY_LIMIT if memory_limit is None else memory_limit
        file_size = SANDBOX_FILE_SIZE_LIMIT if file_size_limit is None else file_size_limit
        work_dir_size = SANDBOX_WORK_DIR_LIMIT if work_dir_limit is None else work_dir_limit
        if cluster is not None:
            if workers is not None:
                raise InvalidArgumentError("with a cluster each Dask worker runs one worker process per "
                                           "thread it has; workers must be None")
            if work_dir is not None:
                raise InvalidArgumentError("with a cluster each Dask worker makes its own sandbox work_dir")
            self._cluster = ClusterBackend(
                cluster, dict(timeout_secs=timeout_secs, worker_exe=worker_exe,
                              max_sims_per_worker=max_sims_per_worker, allow_shell=allow_shell,
                              sandbox=sandbox, allow_read=[os.fspath(p) for p in allow_read],
                              **{k: v for k, v in limits.items() if v is not None}),
                chunk_size=chunk_size, retries=retries, ship_models=ship_models,
                connect_timeout=connect_timeout)
            # The cluster outlives this process: its worker processes are stopped even
            # when the pool is dropped without close().
            self._cleanup = weakref.finalize(self, self._cluster.close)
            return
        made_dir: Optional[str] = None
        if sandbox:
            if work_dir is None:
                work_dir = made_dir = tempfile.mkdtemp(prefix="valko-sandbox-")
            self.work_dir = os.path.abspath(os.fspath(work_dir))
        try:
            self._pool = _SimulationPool(
                workers=workers, timeout_secs=timeout_secs, worker_exe=worker_exe,
                max_sims_per_worker=max_sims_per_worker, allow_shell=allow_shell,
                sandbox_dir=self.work_dir,
                sandbox_read=[os.fspath(p) for p in allow_read] if sandbox else None,
                **(dict(sandbox_memory=memory, sandbox_file_size=file_size,
                        sandbox_work_dir_size=work_dir_size) if sandbox else {}))
        except BaseException:
            if made_dir is not None:
                shutil.rmtree(made_dir, ignore_errors=True)
            raise
        # On close, or when the pool is collected without one: the workers end first, so
        # that a work directory the pool made is removed only once nothing uses it.
        self._cleanup = weakref.finalize(self, _close_native, self._pool, made_dir)

    @property
    def _native(self) -> _SimulationPool:
        if self._pool is None:
            raise SimulationError("the pool is closed")
        return self._pool

    @property
    def workers(self) -> int:
        """Simulations that run at once: the worker processes, or on a cluster the threads
        of all its Dask workers."""
        if self._cluster is not None:
            return self._cluster.threads
        return self._native.workers

    @property
    def cluster(self) -> Optional[Any]:
        """The ``distributed.Client`` the pool runs on, or None for a local pool."""
        return None if self._cluster is None else self._cluster.client

    def _directory(self, cwd: Optional[Union[str, "os.PathLike[str]"]]) -> Optional[str]:
        # Taken at the call, so that relative names mean what they mean to the caller now.
        if cwd is None:
            if self.work_dir is not None:
                return self.work_dir
            try:
                return os.getcwd()
            except FileNotFoundError:  # removed under the caller: the worker's own then
                return None
        return os.path.abspath(os.fspath(cwd))

    @staticmethod
    def _remote_directory(cwd: Optional[Union[str, "os.PathLike[str]"]]) -> Optional[str]:
        # The caller's directory means nothing on another machine unless named.
        return None if cwd is None else os.path.abspath(os.fspath(cwd))

    def run_simulation(self, netlist: str, commands: Sequence[str], id: Optional[str] = None, *,
                       cwd: Optional[Union[str, "os.PathLike[str]"]] = None) -> SimulationResult:
        """Run an arbitrary SPICE netlist and return the simulation result.

        The netlist is read as ngspice reads a deck: a missing ``.end`` is no error and
        cards after it (a ``.control`` block) count. ``quit`` or ``exit`` (in ``commands`` or
        a ``.control`` block) ends the request there with what it has; the worker is then
        replaced.

        ``cwd`` is the directory the request runs in: relative ``.include`` and ``.lib``
        names are read from it, relative output files land in it. By default the caller's
        current directory at the call (for a ``sandbox=True`` pool, its ``work_dir``). On a
        cluster, a ``cwd`` given is used on the Dask workers (a shared path); without one the
        request runs in the Dask worker's own directory.
        """
        if self._cluster is not None:
            return self._cluster.run_simulation(netlist, commands, id, self._remote_directory(cwd))
        return self._native.run_simulation(netlist, commands, id, cwd=self._directory(cwd))

    def run_simulations_batch(self, jobs: Sequence[Tuple[str, Sequence[str]]], *,
                              return_exceptions: bool = False,
                              cwd: Optional[Union[str, "os.PathLike[str]"]] = None) -> list:
        """Submit multiple (netlist, commands) jobs to the pool concurrently.

        Returns the results in input order. A job that fails (time-out, crashed worker)
        raises its error and the other results are lost, unless ``return_exceptions=True``:
        then every job has its place in the list, a failed one as the exception object
        (``valko.TimeoutError``, ``valko.SimulationError``), as ``asyncio.gather`` does. A
        simulation that ran and failed (``success=False``) is a result either way. Every
        job runs in ``cwd``, as for :meth:`run_simulation`.

        Ctrl-C (``KeyboardInterrupt``) gives up the batch: jobs not started never start,
        workers running its jobs are killed and replaced, and the pool goes on serving.
        """
        if self._cluster is not None:
            return self._cluster.run_simulations_batch(jobs, return_exceptions, self._remote_directory(cwd))
        return self._native.run_simulations_batch(jobs, return_exceptions=return_exceptions,
                                                  cwd=self._directory(cwd))

    # One table without sections and temps, a family with either.
    @overload
    def generate_lut(self, config: LutConfig, n_chunks: Optional[int] = None, *,
                     cache: bool = False, progress: Optional[bool] = None,
                     verbose: bool = False, sections: None = None,
                     temps: None = None, noise: bool = False) -> Lut: ...

    @overload
    def generate_lut(self, config: LutConfig, n_chunks: Optional[int] = None, *,
                     cache: bool = False, progress: Optional[bool] = None,
                     verbose: bool = False, sections: Sequence[Optional[str]],
                     temps: Optional[Sequence[Optional[float]]] = None, noise: bool = False) -> LutFamily: ...

    @overload
    def generate_lut(self, config: LutConfig, n_chunks: Optional[int] = None, *,
                     cache: bool = False, progress: Optional[bool] = None,
                     verbose: bool = False, sections: Optional[Sequence[Optional[str]]] = None,
                     temps: Sequence[Optional[float]], noise: bool = False) -> LutFamily: ...

    @overload
    def generate_lut(self, config: LutConfig, n_chunks: Optional[int] = None, *,
                     cache: bool = False, progress: Optional[bool] = None,
                     verbose: bool = False, sections: Optional[Sequence[Optional[str]]] = None,
                     temps: Optional[Sequence[Optional[float]]] = None,
                     noise: bool = False) -> Union[Lut, LutFamily]: ...

    def generate_lut(self, config: LutConfig, n_chunks: Optional[int] = None, *,
                     cache: bool = False, progress: Optional[bool] = None,
                     verbose: bool = False, sections: Optional[Sequence[Optional[str]]] = None,
                     temps: Optional[Sequence[Optional[float]]] = None,
                     noise: bool = False) -> Union[Lut, LutFamily]:
        """Characterise a transistor into a :class:`Lut` by simulating through the pool.

        With ``sections`` (library sections of ``model_file``, e.g. ``["tt", "ss", "ff"]``)
        and/or ``temps`` (degrees C, e.g. ``[-40, 27, 125]``) the result is a
        :class:`LutFamily` of one table per (section, temperature), each generated (and with
        ``cache=True`` cached) exactly as a single table with that ``model_section`` and
        ``temp`` would be. ``noise=True`` adds the drain-noise grids (``sth``, ``sfl``,
        ``gamma``, ``fco``; see ``valko._noise`` for the method) from ngspice's noise
        analysis, cached beside the table.

        With ``cache=True`` the table is looked up under ``lut_cache_key(config)`` in the disk
        cache first, and a newly generated table is saved there. The key covers the contents
        of every model file the configuration reaches, so an edited model is a miss. A cache
        file that does not decode is regenerated with a ``RuntimeWarning``.

        Tables are nominal: a model whose random functions (agauss, gauss, aunif, unif,
        limit) reach the device with a non-zero spread, as a kit's mismatch switch makes
        them, raises ``valko.ModelError`` before anything is simulated or read from the
        cache, naming the draw and the switch to set in ``LutConfig(params=...)``. So two
        generations of one configuration give the same table, bit for bit.

        A PMOS (``device_type="pmos"``) is characterised in magnitudes: the ``vgs`` and
        ``vds`` ranges are |Vgs| and |Vds| (non-negative), the table's id, gm and gds are
        positive. gm and gds are the simulator's own derivatives where the model gives
        them (``table.derivatives == "simulator"``), else finite differences of id.

        ngspice's warnings about the model are logged once per call through the
        ``logging`` logger ``"valko"`` (WARNING); what the generation does is logged at
        INFO and its timing report at DEBUG. ``progress`` shows a bar on standard error for
        runs longer than a second (``None``: only when standard error is a terminal);
        ``verbose=True`` also writes the INFO lines and the timing report to standard error.
        """
        if sections is not None or temps is not None:
            return generate_family(
                lambda cfg: self.generate_lut(cfg, n_chunks, cache=cache, progress=progress, verbose=verbose,
                                              noise=noise), config, sections, temps)
        if noise:
            check_noise_config(config)
        table = self._table(config, n_chunks, cache, progress, verbose)
        noise_grids = None
        if noise:
            noise_grids = self._noise(config, table, cache)
        return Lut(table, config, noise_grids)

    def _noise(self, config: LutConfig, table: TransistorLut, cache: bool) -> Dict[str, NDArray[np.float64]]:
        path = lut_cache_path(lut_cache_key(config))[:-len(".bin")] + ".noise.npz" if cache else None
        if path is not None and os.path.exists(path):
            try:
                # Read as a saved table's grids are: a regular file, within its bounds.
                return load_grids(path, ("sth", "sfl", "gamma", "fco"), tuple(table.full_shape))
            except (OSError, ValueError, KeyError) as e:
                warnings.warn(f"regenerating the noise cache entry {path}: {e}", RuntimeWarning, stacklevel=3)
        grids = characterise_noise(self, config, table)
        if path is not None:
            tmp = path + ".part.npz"
            # numpy's stub checks **kwds against its allow_pickle: bool as well
            np.savez(tmp, **grids)  # type: ignore[arg-type]
            os.replace(tmp, path)
        return grids

    def _table(self, config: LutConfig, n_chunks: Optional[int], cache: bool, progress: Optional[bool],
               verbose: bool) -> TransistorLut:
        if cache or self._cluster is not None:
            # A model that draws random values is refused before any cached table is served
            # (none kept from before this check existed) and before the work is spread out.
            _check_nominal(config)
        if cache:
            key = lut_cache_key(config)
            try:
                table = load_cached_lut(key)
            except CacheError as e:
                # A damaged file (failed checksum, truncated, an older format) is replaced by
                # a fresh table instead of failing every later call.
                warnings.warn(f"regenerating the LUT cache entry {lut_cache_path(key)}: {e}",
                              RuntimeWarning, stacklevel=3)
                table = None
            if table is not None:
                return table
        if self._cluster is not None:
            table = self._cluster.generate_table(config, n_chunks)
        else:
            table = self._native.generate_lut(config, n_chunks, progress=progress, verbose=verbose)
        if cache:
            save_cached_lut(key, table)
        return table

    def close(self) -> None:
        """Stop the workers and wait until they have exited. Idempotent; may be called from
        another thread while calls run.

        Idle workers see their input close and exit. Jobs of calls still running that have
        not finished are given up: each ends with ``valko.CancelledError`` ("cancelled: the
        pool was closed"), and a worker running one is killed; jobs already answered keep
        their results (``return_exceptions=True`` shows both). A sandbox work directory the
        pool made itself is removed, with what the workers wrote into it, once they have
        exited. Later calls on a closed pool raise ``valko.SimulationError`` ("the pool is
        closed")."""
        self._pool = None
        self._cluster = None
        self._cleanup()

    def __enter__(self) -> "SimulationPool":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._cluster is not None:
            return f"SimulationPool(cluster={self._cluster.client.scheduler.address!r}, workers={self.workers})"
        return repr(self._pool) if self._pool is not None else "SimulationPool(closed)"
