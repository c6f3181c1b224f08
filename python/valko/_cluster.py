"""The pool's work on a Dask cluster: ``SimulationPool(cluster=...)``.

Each Dask worker process holds one ordinary local pool with one tarpex process per thread
of the worker: a worker plugin (in ``_dask_plugin``, so that importing valko does not import
Dask) starts it when the worker joins, so the processes start once and serve every later
task. A batch goes out as chunks of jobs, one Dask task per chunk; a table as one task per
width and run of lengths, assembled here into one table. Tasks are plain functions of this
module, so the workers need the same valko installed; a task lost with
its worker is run again elsewhere by the scheduler, and one that fails is retried.
"""

from __future__ import annotations

import errno
import functools
import hashlib
import itertools
import os
import re
import shutil
import threading
import uuid
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ._core import (
    Error,
    InvalidArgumentError,
    LutConfig,
    SimulationError,
    SimulationResult,
    TransistorLut,
    _assemble_lut,
)
from ._files import read_regular

if TYPE_CHECKING:
    from ._dask_plugin import WorkerPool
    from ._pool import SimulationPool

# Ids of jobs that were given none: unique within this (the calling) process, like the
# local pool's "py-N", but in their own series since the workers count on their own.
_JOB_IDS = itertools.count()
_IDS_LOCK = threading.Lock()


def _next_ids(n: int) -> List[str]:
    with _IDS_LOCK:
        return [f"dask-{next(_JOB_IDS)}" for _ in range(n)]


def _worker_plugin(name: str) -> "WorkerPool":
    from distributed import get_worker

    from ._dask_plugin import WorkerPool

    plugin = get_worker().plugins.get(name)
    if not isinstance(plugin, WorkerPool):
        # Raised, so the scheduler retries the task; a worker that joined before the
        # plugin reached it has it by the retry.
        raise SimulationError(f"this Dask worker has no valko pool {name}")
    return plugin


def _worker_pool(name: str) -> "SimulationPool":
    return _worker_plugin(name).pool()


def _pack(items: List[Any], ids: List[str]) -> Tuple[List[Any], Any]:
    """Results (or exceptions) of one task for the trip back: each result's pickled state
    with the caller's id and its samples replaced by their sizes, and every sample of the
    task in one array. Dask sends an array as it lies in memory, as one frame, where a list
    of bytes objects would be copied into the message piece by piece."""
    metas: List[Any] = []
    chunks: List[bytes] = []
    for item, job_id in zip(items, ids):
        if not isinstance(item, SimulationResult):
            metas.append(item)
            continue
        state = list(item.__getstate__())
        state[1] = job_id
        vectors = []
        for name, real, cplx, scale in state[6]:
            chunks.append(real)
            if cplx is not None:
                chunks.append(cplx)
            vectors.append((name, len(real), -1 if cplx is None else len(cplx), scale))
        state[6] = vectors
        metas.append(tuple(state))
    return metas, np.frombuffer(b"".join(chunks), np.uint8)


def _unpack(packed: Tuple[List[Any], Any]) -> List[Any]:
    metas, blob = packed
    data = memoryview(blob).cast("B")
    out: List[Any] = []
    at = 0

    def take(n: int) -> bytes:
        nonlocal at
        at += n
        return bytes(data[at - n:at])

    for meta in metas:
        if isinstance(meta, BaseException):
            out.append(meta)
            continue
        vectors = []
        for name, n_real, n_cplx, scale in meta[6]:
            real = take(n_real)
            vectors.append((name, real, None if n_cplx < 0 else take(n_cplx), scale))
        r = SimulationResult.__new__(SimulationResult)
        r.__setstate__(meta[:6] + (vectors,) + meta[7:])
        out.append(r)
    return out


def _run_chunk(name: str, jobs: List[Tuple[str, List[str]]], ids: List[str],
               cwd: Optional[str] = None) -> Tuple[List[Any], Any]:
    """One chunk of a batch on a Dask worker: each job's result (with the caller's id) or
    the exception it raised, packed. Without ``cwd`` the jobs run in the Dask worker's own
    directory."""
    return _pack(_worker_pool(name).run_simulations_batch(jobs, return_exceptions=True, cwd=cwd), ids)


def _run_one(name: str, netlist: str, commands: List[str], job_id: str,
             cwd: Optional[str] = None) -> Tuple[List[Any], Any]:
    return _pack([_worker_pool(name).run_simulation(netlist, commands, job_id, cwd=cwd)], [job_id])


def _table_piece(name: str, config: LutConfig, n_chunks: Optional[int],
                 files: Optional[Dict[str, bytes]]) -> TransistorLut:
    """The table of one width and a run of lengths on a Dask worker."""
    plugin = _worker_plugin(name)
    if files is not None:
        config = _localise(config, files, plugin.models())
    return plugin.pool()._native.generate_lut(config, n_chunks, progress=False, verbose=False)


# ---------------------------------------------------------------------------- model files

# The LutConfig state tuple (its pickled form): where the fields this module rewrites sit.
_MODEL_CARD, _MODEL_FILE, _INCLUDES, _WIDTHS, _LENGTHS = 2, 3, 6, 7, 8

# `.include file`, `.inc file`, `.lib file section` (not `.lib section`, which opens a
# section of the file it is in); the name may be quoted, and then hold spaces.
_INCLUDE = re.compile(r"""^(\s*\.(?:include|inc|lib)\s+)(?:(["'])(.+?)\2|([^\s"']+))(\s+\S+)?""",
                      re.IGNORECASE)


def _code(line: str) -> str:
    """The line without its inline comment: as ngspice reads them, a `$` or `;` at the start
    or after a space or tab begins one (outside a quoted name)."""
    quote = None
    for k, c in enumerate(line):
        if quote is not None:
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c in "$;" and (k == 0 or line[k - 1] in " \t"):
            return line[:k]
    return line


def _include(line: str) -> Optional[Tuple[int, int, str]]:
    """Where the file name of an include line sits in the line, and the name; None for any
    other line."""
    m = _INCLUDE.match(_code(line))
    if m is None or (m.group(1).strip().lower() == ".lib" and m.group(5) is None):
        return None
    k = 3 if m.group(3) is not None else 4
    return m.start(k), m.end(k), m.group(k)


def _references(text: str) -> List[str]:
    return [inc[2] for inc in map(_include, text.splitlines()) if inc is not None]


def _with_state(config: LutConfig, **fields: Any) -> LutConfig:
    state = list(config.__getstate__())
    for k, v in fields.items():
        state[{"card": _MODEL_CARD, "file": _MODEL_FILE, "includes": _INCLUDES, "widths": _WIDTHS,
               "lengths": _LENGTHS}[k]] = v
    out = LutConfig.__new__(LutConfig)
    out.__setstate__(tuple(state))
    return out


def _resolve(ref: str, base: str) -> str:
    """The real path of the file an include line names in a file of folder ``base``: beside
    that file, else in the working directory. Real: the folders are followed as the system
    follows them when ngspice opens the name (``link/../x`` is beside where ``link``
    leads), where a normalisation of the text could name another file."""
    ref = os.path.expanduser(ref)
    path = os.path.join(base, ref)
    if not os.path.isabs(ref) and not os.path.exists(path) and os.path.exists(ref):
        path = os.path.join(os.getcwd(), ref)
    return os.path.realpath(path)


# The bytes of all model files shipped for one configuration, as the native readers bound them.
_MODEL_FILES_LIMIT = 1 << 30


def model_files(config: LutConfig) -> Dict[str, bytes]:
    """The text of every file the configuration's model reaches, by real absolute path: the
    model file, the includes, and the files that their ``.include``/``.lib`` lines and those
    of the model card name, recursively (a relative name beside the file that names it,
    else in the working directory). In each text the include lines name the real absolute
    paths of their files, so that they mean the same files wherever the copies are put. A
    file that cannot be read is an error here, not on a remote worker."""
    state = config.__getstate__()
    start: List[Tuple[str, str]] = []
    if state[_MODEL_FILE]:
        start.append((os.fspath(state[_MODEL_FILE]), os.getcwd()))
    start += [(os.fspath(f), os.getcwd()) for f, _ in state[_INCLUDES]]
    start += [(ref, os.getcwd()) for ref in _references(state[_MODEL_CARD])]
    files: Dict[str, bytes] = {}
    todo = list(start)
    left = _MODEL_FILES_LIMIT
    while todo:
        ref, base = todo.pop()
        path = _resolve(ref, base)
        if path in files:
            continue
        try:
            # Regular files only, and within one bound for all: a FIFO or a device named
            # by an include line is refused, never waited on or read without end.
            data = read_regular(path, left)
        except OSError as e:
            raise InvalidArgumentError(f"cannot ship the model file {path} to the cluster: {e}"
                                       + (f" (the model files hold more than {_MODEL_FILES_LIMIT} bytes in all)"
                                          if e.errno == errno.EFBIG else "")) from e
        left -= len(data)
        text = data.decode("latin-1")
        here = os.path.dirname(path)
        files[path] = _rewrite(text, functools.partial(_resolve, base=here)).encode("latin-1")
        todo += [(r, here) for r in _references(text)]
    return files


def _rewrite(text: str, new_name: Callable[[str], Optional[str]]) -> str:
    """``text`` with each file named by an include line renamed by ``new_name`` (None:
    left as it is)."""
    out = []
    for line in text.splitlines(keepends=True):
        inc = _include(line)
        if inc is not None:
            start, end, name = inc
            new = new_name(os.path.expanduser(name))
            if new is not None:
                quoted = line[start - 1:start] in ("'", '"')
                if not quoted and any(c.isspace() for c in new):
                    new = f'"{new}"'
                line = line[:start] + new + line[end:]
        out.append(line)
    return "".join(out)


def _absolute(config: LutConfig, real: bool = False) -> LutConfig:
    """The configuration with every file it names (model file, includes, the model card's
    include lines) made absolute here, where the relative names mean something; with
    ``real``, the real paths (those ``model_files`` ships the files by)."""
    state = config.__getstate__()
    cwd = os.getcwd()

    def absolute(p: Any) -> str:
        # Joined, not normalised: `link/..` means where the link leads.
        path = os.path.join(cwd, os.path.expanduser(os.fspath(p)))
        return os.path.realpath(path) if real else path

    return _with_state(
        config,
        file=absolute(state[_MODEL_FILE]) if state[_MODEL_FILE] else None,
        includes=[(absolute(f), s) for f, s in state[_INCLUDES]],
        card=_rewrite(state[_MODEL_CARD], lambda ref: absolute(ref) if real or not os.path.isabs(ref) else None))


def _localise(config: LutConfig, files: Dict[str, bytes], into: str) -> LutConfig:
    """On a worker: the shipped files written once below ``into``, under a directory named
    by their contents (the same layout below it as on the caller's machine), and the
    configuration, whose names are the real absolute paths the files are shipped by,
    pointed at the copies."""
    digest = hashlib.sha256()
    for path in sorted(files):
        digest.update(path.encode() + b"\0" + hashlib.sha256(files[path]).digest())
    root = os.path.join(into, digest.hexdigest()[:32])

    def moved(ref: str) -> Optional[str]:
        return root + ref if ref in files else None

    if not os.path.isdir(root):
        part = f"{root}.{os.getpid()}.{uuid.uuid4().hex}"
        for path, data in files.items():
            dest = part + path
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            with open(dest, "wb") as f:
                f.write(_rewrite(data.decode("latin-1"), moved).encode("latin-1"))
        try:
            os.rename(part, root)
        except OSError:  # another task of this worker wrote the same files first
            shutil.rmtree(part, ignore_errors=True)
    state = config.__getstate__()
    return _with_state(
        config,
        file=moved(os.fspath(state[_MODEL_FILE])) or state[_MODEL_FILE] if state[_MODEL_FILE] else None,
        includes=[(moved(os.fspath(f)) or f, s) for f, s in state[_INCLUDES]],
        card=_rewrite(state[_MODEL_CARD], moved))


# ---------------------------------------------------------------------------- caller side

def _connect(cluster: Any, timeout: float) -> Tuple[Any, bool]:
    """A Client for ``cluster`` and whether this module made it (and so closes it)."""
    try:
        from distributed import Client
    except ImportError as e:
        raise InvalidArgumentError("SimulationPool(cluster=...) needs the 'distributed' package "
                                   "(pip install 'valko[cluster]')") from e
    if isinstance(cluster, Client):
        return cluster, False
    if isinstance(cluster, str):
        try:
            return Client(cluster, timeout=timeout, set_as_default=False), True
        except (OSError, TimeoutError) as e:
            raise SimulationError(f"cannot reach the Dask scheduler at {cluster} within {timeout:g} s: {e}") from e
    if hasattr(cluster, "scheduler_address"):  # a LocalCluster, a dask-jobqueue or Kubernetes cluster object
        return _connect(cluster.scheduler_address, timeout)[0], True
    raise InvalidArgumentError("cluster must be a distributed.Client, a cluster object or a scheduler "
                               f"address such as 'tcp://host:8786', not {type(cluster).__name__}")


class ClusterBackend:
    """What ``SimulationPool`` runs on when it was given a cluster."""

    def __init__(self, cluster: Any, pool_kwargs: Dict[str, Any], *, chunk_size: Optional[int],
                 retries: int, ship_models: bool, connect_timeout: float):
        if chunk_size is not None and chunk_size < 1:
            raise InvalidArgumentError("chunk_size must be at least 1")
        if retries < 0:
            raise InvalidArgumentError("retries must not be negative")
        self.client, self._own_client = _connect(cluster, connect_timeout)
        self.chunk_size = chunk_size
        self.retries = retries
        self.ship_models = ship_models
        self.name = f"valko-pool-{uuid.uuid4().hex[:12]}"
        try:
            from ._dask_plugin import WorkerPool

            self.client.register_plugin(WorkerPool(self.name, pool_kwargs), name=self.name)
        except BaseException:
            self._close_client()
            raise

    def _close_client(self) -> None:
        if self._own_client:
            self.client.close()

    @property
    def threads(self) -> int:
        """Simulations the cluster runs at once: the threads of all its workers."""
        return max(1, sum(self.client.nthreads().values()))

    def _gather(self, futures: List[Any]) -> List[Any]:
        """The futures' results in their order, each fetched as soon as it is done (so
        moving answers overlaps the simulations still running, and a worker holds only
        answers not yet fetched)."""
        from distributed import as_completed

        where = {f.key: k for k, f in enumerate(futures)}
        out: List[Any] = [None] * len(futures)
        try:
            for fut, result in as_completed(futures, with_results=True, raise_errors=True):
                out[where[fut.key]] = result
                fut.release()
            return out
        except BaseException as e:
            # No partial batch is returned: the rest of the work is called off.
            try:
                self.client.cancel(futures)
            except Exception:
                pass
            if isinstance(e, Error) or not isinstance(e, Exception):
                raise
            # A task that kept failing: its worker lost more often than the scheduler
            # allows, or the pool on it unusable.
            raise SimulationError(f"a task on the Dask cluster failed: {type(e).__name__}: {e}") from e

    def run_simulation(self, netlist: str, commands: Sequence[str], id: Optional[str],
                       cwd: Optional[str] = None) -> SimulationResult:
        if not isinstance(netlist, str) or isinstance(commands, str) or (id is not None and not isinstance(id, str)):
            raise TypeError("run_simulation(netlist: str, commands: list of str, id: str or None)")
        job_id = id if id is not None else _next_ids(1)[0]
        fut = self.client.submit(_run_one, self.name, netlist, list(commands), job_id, cwd, pure=False,
                                 retries=self.retries)
        return _unpack(self._gather([fut])[0])[0]

    def run_simulations_batch(self, jobs: Sequence[Tuple[str, Sequence[str]]], return_exceptions: bool,
                              cwd: Optional[str] = None) -> list:
        jobs = [(netlist, list(commands)) for netlist, commands in jobs]
        for netlist, commands in jobs:
            if not isinstance(netlist, str) or not all(isinstance(c, str) for c in commands):
                raise TypeError("run_simulations_batch takes a list of (netlist: str, commands: list of str)")
        if not jobs:
            return []
        ids = _next_ids(len(jobs))
        size = self.chunk_size or self.default_chunk(len(jobs))
        futures = [self.client.submit(_run_chunk, self.name, jobs[k:k + size], ids[k:k + size], cwd, pure=False,
                                      retries=self.retries)
                   for k in range(0, len(jobs), size)]
        out: List[Any] = []
        for packed in self._gather(futures):
            out += _unpack(packed)
        if not return_exceptions:
            for item in out:
                if isinstance(item, BaseException):
                    raise item
        return out

    def default_chunk(self, n_jobs: int) -> int:
        # Four chunks per thread keep every thread busy to the end; the cap keeps one task's
        # answer (results hold every sample) small enough to move in one message.
        return max(1, min(32, -(-n_jobs // (4 * self.threads))))

    def generate_table(self, config: LutConfig, n_chunks: Optional[int]) -> TransistorLut:
        if not isinstance(config, LutConfig):
            raise TypeError(f"config must be a LutConfig, not {type(config).__name__}")
        if n_chunks is not None and n_chunks < 1:
            raise InvalidArgumentError("n_chunks must be at least 1")
        state = config.__getstate__()
        widths, lengths = list(state[_WIDTHS]), list(state[_LENGTHS])
        if not widths or not lengths:
            raise InvalidArgumentError("widths, lengths and vbs_values must each hold at least one value")
        # Shipped or read from a path all machines share, names are made absolute here.
        config = _absolute(config, real=self.ship_models)
        files = model_files(config) if self.ship_models else None
        # Sent once to every worker, not once per task (a PDK library runs to megabytes).
        shipped = self.client.scatter([files], broadcast=True, hash=False)[0] if files else files
        # One task per width and run of lengths, about two tasks per thread: each task
        # first probes the model (a few simulations), so one per pair would repeat that
        # for every pair, and fewer tasks than threads would leave threads idle.
        per_task = max(1, -(-len(widths) * len(lengths) // (2 * self.threads)))
        futures = [self.client.submit(_table_piece, self.name,
                                      _with_state(config, widths=[w], lengths=lengths[k:k + per_task]),
                                      n_chunks, shipped, pure=False, retries=self.retries)
                   for w in widths for k in range(0, len(lengths), per_task)]
        return _assemble_lut(self._gather(futures), widths, lengths)

    def close(self) -> None:
        def unregister() -> None:
            try:
                self.client.unregister_worker_plugin(self.name)
            except Exception:  # the cluster is gone already: so are its pools
                pass

        # Bounded: a scheduler that still lists a worker it cannot reach waits on it for
        # minutes; the pools end anyway when their workers do.
        t = threading.Thread(target=unregister, daemon=True)
        t.start()
        t.join(10.0)
        self._close_client()
