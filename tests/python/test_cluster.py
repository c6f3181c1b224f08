"""The pool on a Dask cluster: a real LocalCluster of two worker processes, each running
real tarpex processes, against the local pool on the same inputs."""

import os
import signal
import threading
import time
from pathlib import Path

import pytest

import valko
from conftest import child_workers, wait_for
from valko import _cluster
from viewer_support import free_port

distributed = pytest.importorskip("distributed")

CARDS = Path(__file__).resolve().parents[2] / "examples" / "models" / "ptm45.lib"

RC = "rc {r}\nV1 in 0 PULSE(0 1 0 1n 1n 1 2)\nR1 in out {r}\nC1 out 0 1n\n.meas tran vhalf find v(out) at=1u\n.end\n"
AC = "ac\nV1 in 0 DC 0 AC 1\nR1 in out {r}\nC1 out 0 1n\n.end\n"
DIVIDER = "div\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 {r}\n.end\n"


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()
    # The cluster's processes were started through multiprocessing, which keeps a helper
    # process for the interpreter's lifetime; later tests count this process's children.
    from multiprocessing import resource_tracker

    stop = getattr(resource_tracker._resource_tracker, "_stop", None)
    if stop is not None:
        stop()
    assert wait_for(lambda: not child_workers(None))


@pytest.fixture(scope="module")
def pools(client):
    with valko.SimulationPool(workers=2) as local, valko.SimulationPool(cluster=client) as remote:
        yield local, remote


# Log lines that depend on the worker process, not the job, on either pool: the first request
# a process serves has no circuit to remove, and ngspice reports a long transient's progress
# ("Reference value") as the wall clock goes.
FIRST_REQUEST = ("stderr Warning: there is no circuit loaded.", "stderr Command 'remcirc' is ignored.")


def state(result):
    """Everything a result holds but its id, the worker's timings and the log lines above;
    samples as raw bytes."""
    s = result.__getstate__()
    log = [line for line in s[3] if line not in FIRST_REQUEST and "Reference value" not in line]
    return (s[2], log) + tuple(s[4:7])


def mixed_jobs(n):
    kinds = [
        lambda k: (RC.format(r=1000 + 10 * k), ["tran 10n 3u"]),
        lambda k: (AC.format(r=1000 + k), ["ac dec 10 1 1e6"]),
        lambda k: (DIVIDER.format(r=100 + k), ["op"]),
        # no elements: a result with success False, not an error
        lambda k: ("broken\n* none\n.end\n", ["op"]),
    ]
    return [kinds[k % len(kinds)](k) for k in range(n)]


@pytest.mark.parametrize("chunk_size", [None, 1, 7])
def test_batch_matches_local_pool_bit_for_bit(client, pools, chunk_size):
    local, remote = pools
    jobs = mixed_jobs(30)
    want = local.run_simulations_batch(jobs)
    pool = remote if chunk_size is None else valko.SimulationPool(cluster=client, chunk_size=chunk_size)
    got = pool.run_simulations_batch(jobs)
    assert [state(g) for g in got] == [state(w) for w in want]
    assert [r.success for r in got] == [k % 4 != 3 for k in range(30)]
    # Generated ids: distinct, in input order.
    numbers = [int(r.id.removeprefix("dask-")) for r in got]
    assert numbers == sorted(numbers) and len(set(numbers)) == 30
    if pool is not remote:
        pool.close()


def tarpex_children():
    from conftest import child_workers

    return sorted(pid for pid, state in child_workers() if state != "Z")


def test_each_dask_worker_keeps_one_worker_process_per_thread(client, pools):
    _, remote = pools
    remote.run_simulations_batch(mixed_jobs(8))
    before = client.run(tarpex_children)
    assert sorted(len(p) for p in before.values()) == [1, 1]  # one thread each
    remote.run_simulations_batch(mixed_jobs(16))
    assert client.run(tarpex_children) == before


def test_single_simulation_and_failed_job(pools):
    local, remote = pools
    job = RC.format(r=2200), ["tran 10n 3u"]
    got = remote.run_simulation(*job, id="mine")
    assert got.id == "mine"
    assert state(got) == state(local.run_simulation(*job))
    # A job that times out raises as on the local pool; with return_exceptions it takes its place.
    slow = ("slow\nV1 in 0 SIN(0 1 1e6)\nR1 in out 1k\nC1 out 0 1n\n.end\n", ["tran 1n 10"])
    with valko.SimulationPool(cluster=remote.cluster, timeout_secs=0.5) as short:
        out = short.run_simulations_batch([job, slow, job], return_exceptions=True)
        assert isinstance(out[1], valko.TimeoutError)
        assert state(out[0]) == state(out[2]) == state(got)
        with pytest.raises(valko.TimeoutError):
            short.run_simulations_batch([job, slow])


def test_table_matches_local_pool_bit_for_bit(pools):
    local, remote = pools
    cfg = valko.LutConfig(model_file=CARDS, model_name="nch", widths_values=[1e-6, 2e-6],
                          lengths_values=[45e-9, 90e-9, 180e-9], vbs_values=[-0.2, 0.0],
                          vgs=(0.0, 1.0, 0.1), vds=(0.0, 1.0, 0.25), op_params=["cgg", "vth"])
    want = local.generate_lut(cfg)
    got = remote.generate_lut(cfg)
    assert got.table.__getstate__() == want.table.__getstate__()
    assert got.extracted_op_params == ["cgg", "vth"]
    assert got.shape == (2, 2, 3, 11, 5)


def test_shipped_model_files_stand_in_for_the_originals(tmp_path, tmp_path_factory, pools):
    # A library that reaches its cards through a relative and an absolute include: the
    # shipped copies alone, the originals gone, give the same table.
    local, _ = pools
    tmp_path = tmp_path.resolve()
    lib = tmp_path / "kit" / "top.lib"
    (tmp_path / "kit" / "cards").mkdir(parents=True)
    (tmp_path / "kit" / "cards" / "nch.inc").write_text(CARDS.read_text())
    (tmp_path / "extra.inc").write_text("* nothing but a comment\n")
    lib.write_text(f".lib tt\n.include cards/nch.inc\n.include {tmp_path / 'extra.inc'}\n.endl tt\n")
    cfg = valko.LutConfig(model_file=lib, model_section="tt", model_name="nch",
                          lengths_values=[45e-9, 90e-9], vgs=(0.0, 1.0, 0.2), vds=(0.0, 1.0, 0.5))
    files = _cluster.model_files(cfg)
    assert sorted(files) == sorted(str(p) for p in (lib, tmp_path / "kit" / "cards" / "nch.inc",
                                                    tmp_path / "extra.inc"))
    want = local.generate_lut(cfg)
    for p in files:
        os.remove(p)
    moved = _cluster._localise(cfg, files, str(tmp_path_factory.mktemp("shipped")))
    assert not str(moved.model_file).startswith(str(tmp_path))
    assert local.generate_lut(moved).table.__getstate__() == want.table.__getstate__()
    with pytest.raises(valko.InvalidArgumentError, match="top.lib"):
        _cluster.model_files(cfg)


def test_model_card_includes_are_shipped_too(tmp_path, monkeypatch, pools):
    # A relative include in the model card means the caller's working directory.
    local, _ = pools
    tmp_path = tmp_path.resolve()
    (tmp_path / "cards").mkdir()
    (tmp_path / "cards" / "nch.inc").write_text(CARDS.read_text())
    monkeypatch.chdir(tmp_path)
    cfg = valko.LutConfig(model_card=".include cards/nch.inc", model_name="nch",
                          vgs=(0.0, 1.0, 0.25), vds=(0.0, 1.0, 0.5))
    want = local.generate_lut(cfg)
    absolute = _cluster._absolute(cfg, real=True)
    files = _cluster.model_files(absolute)
    assert list(files) == [str(tmp_path / "cards" / "nch.inc")]
    os.remove(tmp_path / "cards" / "nch.inc")
    moved = _cluster._localise(absolute, files, str(tmp_path / "shipped"))
    assert moved.model_card.startswith(".include /") and str(tmp_path) in moved.model_card
    assert os.path.exists(moved.model_card.split()[1])
    assert local.generate_lut(moved).table.__getstate__() == want.table.__getstate__()


def test_model_files_are_found_through_symlinked_folders(tmp_path, monkeypatch, client, pools):
    # `kit/link` leads to `real/sub`, so the `../b.inc` of `kit/link/a.lib` is `real/b.inc`
    # to ngspice and the system, not `kit/b.inc`: the cluster reads the same file, shipped
    # or from a shared path.
    local, remote = pools
    tmp_path = tmp_path.resolve()
    (tmp_path / "real" / "sub").mkdir(parents=True)
    (tmp_path / "kit").mkdir()
    (tmp_path / "kit" / "link").symlink_to(os.path.join("..", "real", "sub"))
    (tmp_path / "real" / "sub" / "a.lib").write_text(".include ../b.inc\n")
    (tmp_path / "real" / "b.inc").write_text(CARDS.read_text())
    (tmp_path / "kit" / "b.inc").write_text(CARDS.read_text().replace("vth0 = 0.46893", "vth0 = 0.3"))
    small = dict(model_name="nch", lengths_values=[45e-9, 90e-9], vgs=(0.0, 1.0, 0.2), vds=(0.0, 1.0, 0.5))
    cfg = valko.LutConfig(model_file=tmp_path / "kit" / "link" / "a.lib", **small)
    files = _cluster.model_files(cfg)
    assert sorted(files) == [str(tmp_path / "real" / "b.inc"), str(tmp_path / "real" / "sub" / "a.lib")]
    want = local.generate_lut(cfg)
    # The other file gives another table, so the comparisons below tell them apart.
    other = local.generate_lut(valko.LutConfig(model_file=tmp_path / "kit" / "b.inc", **small))
    assert other.table.id.tobytes() != want.table.id.tobytes()
    assert remote.generate_lut(cfg).table.__getstate__() == want.table.__getstate__()
    # The same name, relative, read from the shared path where it lies.
    monkeypatch.chdir(tmp_path)
    relative = valko.LutConfig(model_file="kit/link/../b.inc", **small)
    assert local.generate_lut(relative).table.__getstate__() == want.table.__getstate__()
    with valko.SimulationPool(cluster=client, ship_models=False) as shared:
        assert shared.generate_lut(relative).table.__getstate__() == want.table.__getstate__()


def shipped_copies(client):
    """The folders the pools on each Dask worker write shipped model files to."""
    def folders(dask_worker):
        return sorted(str(p) for p in Path(dask_worker.local_directory).glob("valko-models-*"))

    return client.run(folders)


def test_sandboxed_workers_read_the_shipped_models(client, pools):
    try:
        valko.SimulationPool(workers=1, sandbox=True).close()
    except valko.SimulationError as e:
        pytest.skip(f"no sandbox on this machine: {e}")
    local, _ = pools
    cfg = valko.LutConfig(model_file=CARDS, model_name="nch", lengths_values=[45e-9, 90e-9],
                          vgs=(0.0, 1.0, 0.2), vds=(0.0, 1.0, 0.5))
    before = shipped_copies(client)
    with valko.SimulationPool(cluster=client, sandbox=True) as remote:
        assert remote.generate_lut(cfg).table.__getstate__() == local.generate_lut(cfg).table.__getstate__()
        # Each Dask worker writes the copies in a folder of its own for this pool ...
        new = {w: set(f) - set(before[w]) for w, f in shipped_copies(client).items()}
        assert [len(f) for f in new.values()] == [1, 1]
        assert any(p.name == CARDS.name for f in new.values() for p in Path(*f).rglob("*"))
    # ... and removes it with the pool.
    assert wait_for(lambda: shipped_copies(client) == before)


INCLUDE_LINES = [
    (".include a.inc", ["a.inc"]),
    ("  .INC  'a.inc'", ["a.inc"]),
    ('.include "a b.inc"', ["a b.inc"]),
    (".include a.inc ; the cards", ["a.inc"]),
    (".include a$b.inc", ["a$b.inc"]),  # a `$` inside a word starts no comment
    (".lib models.lib tt", ["models.lib"]),
    (".lib 'my models.lib' tt $ the typical corner", ["my models.lib"]),
    # A section of the file itself, not a file: with or without a comment after it.
    (".lib tt", []),
    (".lib tt $ typical", []),
    (".lib tt ; typical", []),
    (".endl tt", []),
    ("* .include a.inc", []),
    ("$ .include a.inc", []),
]


def test_include_lines_name_the_files_ngspice_reads(tmp_path):
    for line, want in INCLUDE_LINES:
        assert _cluster._references(line) == want, line
        # Renamed in place, quotes, section and comment kept; other lines left as they are.
        renamed = _cluster._rewrite(line, lambda ref: "/m/" + ref)
        assert renamed == (line.replace(want[0], "/m/" + want[0]) if want else line)
    # A new name with a space is quoted.
    assert _cluster._rewrite(".include a.inc ; x", lambda ref: "/x y/" + ref) == '.include "/x y/a.inc" ; x'
    # A library with commented section lines and a quoted name with a space ships whole.
    lib = tmp_path / "m.lib"
    lib.write_text('.lib tt $ typical\n.include "c d.inc" ; cards\n.endl tt\n.lib ss ; slow\n.endl ss\n')
    (tmp_path / "c d.inc").write_text("* cards\n")
    files = _cluster.model_files(valko.LutConfig(model_file=lib, model_section="tt", model_name="nch"))
    assert sorted(files) == [str(tmp_path / "c d.inc"), str(lib)]


def test_killed_dask_worker_loses_no_job(client, pools):
    local, remote = pools
    jobs = [(RC.format(r=1000 + k), ["tran 2n 3u"]) for k in range(200)]
    want = local.run_simulations_batch(jobs)
    pids = client.run(os.getpid)
    pool = valko.SimulationPool(cluster=client, chunk_size=4)
    done = {}

    def batch():
        done["results"] = pool.run_simulations_batch(jobs)

    runner = threading.Thread(target=batch)
    runner.start()
    # Kill the first worker once it is busy with a task of this batch.
    victim = sorted(pids)[0]
    while not any(k.startswith("_run_chunk") for k in client.processing().get(victim, ())):
        assert runner.is_alive(), "the batch ended before a worker took a task"
        time.sleep(0.005)
    os.kill(pids[victim], signal.SIGKILL)
    runner.join()
    got = done["results"]
    assert len(got) == 200
    assert [state(g) for g in got] == [state(w) for w in want]
    assert victim not in client.scheduler_info()["workers"]
    pool.close()
    client.wait_for_workers(2)


def test_refusals_at_construction(client):
    address = f"tcp://127.0.0.1:{free_port()}"
    cases = [
        (dict(cluster=address, connect_timeout=1), valko.SimulationError, f"Dask scheduler at {address}"),
        (dict(cluster=42), valko.InvalidArgumentError, "scheduler address"),
        (dict(cluster=client, workers=2), valko.InvalidArgumentError, "workers must be None"),
        (dict(cluster=client, chunk_size=0), valko.InvalidArgumentError, "chunk_size"),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc, match=text):
            valko.SimulationPool(**kwargs)


def test_assembled_table_takes_each_piece_whole(pools):
    local, _ = pools
    small = dict(vgs=(0.0, 1.8, 0.3), vds=(0.0, 1.8, 0.6), vbs_values=[-0.3, 0.0], op_params=["cgg"])
    pieces = [local.generate_lut(valko.LutConfig(width=w, length=l, **small)).table
              for w in (1e-6, 2e-6) for l in (0.5e-6, 1e-6)]
    whole = valko._core._assemble_lut(pieces, [1e-6, 2e-6], [0.5e-6, 1e-6])
    assert whole.shape == (2, 2, 2, 7, 4)
    for k, piece in enumerate(pieces):
        w, l = divmod(k, 2)
        for field in ("id", "gm", "gds", "cgg"):
            assert getattr(whole, field)[w, :, l].tobytes() == getattr(piece, field)[0, :, 0].tobytes()
    # A piece may hold a run of lengths of its width.
    run = local.generate_lut(valko.LutConfig(width=2e-6, lengths_values=[0.5e-6, 1e-6], **small)).table
    joined = valko._core._assemble_lut(pieces[:2] + [run], [1e-6, 2e-6], [0.5e-6, 1e-6])
    assert joined.__getstate__() == whole.__getstate__()
    for parts, text in [
        (pieces[:3], "3 parts do not cover 2 widths x 2 lengths"),
        (pieces + pieces[:1], "part 4 is one more than"),
        (pieces[::-1], "part 0 is not the table of its width and lengths"),
        ([run] + pieces[2:], "part 0 is not the table of its width and lengths"),
    ]:
        with pytest.raises(ValueError, match=text):
            valko._core._assemble_lut(parts, [1e-6, 2e-6], [0.5e-6, 1e-6])


def test_a_dropped_pool_stops_its_worker_processes(client):
    def plugins(dask_worker):
        return list(dask_worker.plugins)

    before = client.run(tarpex_children)
    pool = valko.SimulationPool(cluster=client)
    pool.run_simulation(DIVIDER.format(r=1000), ["op"])
    name = pool._cluster.name
    assert all(name in p for p in client.run(plugins).values())
    assert all(len(p) == len(before[w]) + 1 for w, p in client.run(tarpex_children).items())
    del pool
    assert wait_for(lambda: all(name not in p for p in client.run(plugins).values()))
    assert wait_for(lambda: client.run(tarpex_children) == before)
