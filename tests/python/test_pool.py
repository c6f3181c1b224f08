"""The worker pool through its Python class: real worker processes running real ngspice."""

import json
import logging
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time
from pathlib import Path

import pytest

import valko
from conftest import child_workers, wait_for
from wire import TARPEX

# Tests here count worker processes: start each without leftovers of an earlier one.
pytestmark = pytest.mark.usefixtures("no_workers_carried_over")

RC = "rc\nV1 in 0 DC 1\nR1 in out {r}\nC1 out 0 1u\n.end\n"
DIVIDER = "div\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 {r}\n.end\n"
# A transient that takes far longer than any test's time limit.
SLOW = ("slow\nV1 in 0 SIN(0 1 1e6)\nR1 in out 1k\nC1 out 0 1n\n.end\n", ["tran 1n 10"])


def divider_out(r):
    return r / (1000.0 + r)


def test_two_workers_serve_five_simultaneous_requests():
    pool = valko.SimulationPool(workers=2)
    results = {}

    def submit(k):
        r = 100.0 * (k + 1)
        res = pool.run_simulation(DIVIDER.format(r=r), ["op"], id=f"job-{k}")
        results[k] = (res.id, res.vector("out")[0], r)

    threads = [threading.Thread(target=submit, args=(k,)) for k in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == list(range(5))
    for k, (rid, vout, r) in results.items():
        assert rid == f"job-{k}"
        assert vout == pytest.approx(divider_out(r), rel=1e-9)
    assert len(child_workers()) == 2
    pool.close()


def pool_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "valko" and r.getMessage().startswith("[pool]")]


def test_worker_killed_between_requests_is_replaced(kill, caplog):
    pool = valko.SimulationPool(workers=1)
    assert pool.run_simulation(RC.format(r="1k"), ["op"]).success
    [(pid, _)] = [c for c in child_workers() if c[1] != "Z"]
    kill(pid)
    wait_for(lambda: all(p != pid or s == "Z" for p, s in child_workers()))
    res = pool.run_simulation(RC.format(r="1k"), ["op"])
    assert res.success
    assert [p for p, s in child_workers() if s != "Z"] != [pid]
    assert "[pool] worker 0: detected dead process, respawning" in pool_lines(caplog)
    pool.close()


@pytest.fixture
def killer(tmp_path):
    """An ngspice command that kills the worker process running it: every time, or only
    the first time (once=True)."""
    script = tmp_path / "kill-worker.sh"
    script.write_text(textwrap.dedent(f"""\
        [ "$1" = once ] && {{ [ -e "{tmp_path}/killed" ] && exit 0; touch "{tmp_path}/killed"; }}
        p=$PPID
        while [ "$(cat /proc/$p/comm)" != tarpex ]; do p=$(cut -d' ' -f4 /proc/$p/stat); done
        kill -9 $p
        """))
    return lambda once=False: f"shell sh {script}" + (" once" if once else "")


def test_a_request_whose_worker_dies_runs_once_more_on_a_fresh_one(caplog, capfd, killer):
    # A death is more often an earlier request's legacy (a corrupt ngspice) than this one's.
    caplog.set_level(logging.INFO, logger="valko")
    with valko.SimulationPool(workers=1, allow_shell=True) as pool:
        first = child_workers()
        res = pool.run_simulation(DIVIDER.format(r=3000), [killer(once=True), "op"])
        assert res.success and res.vector("out")[0] == pytest.approx(divider_out(3000), rel=1e-12)
        assert child_workers() != first
    lines = pool_lines(caplog)
    assert [line for line in lines if "crashed" in line or "again" in line] == [
        "[pool] worker 0: crashed during simulation \u2014 stdout read (header len) failed: "
        "failed to fill whole buffer",
        "[pool] worker 0: running the request again on the new process"]
    assert "[pool]" not in capfd.readouterr().err


@pytest.mark.parametrize("batch", [False, True])
def test_a_request_that_kills_every_worker_fails_alone(caplog, killer, batch):
    caplog.set_level(logging.INFO, logger="valko")
    with valko.SimulationPool(workers=1, allow_shell=True) as pool:
        deadly = (DIVIDER.format(r=1000), [killer(), "op"])
        if batch:
            jobs = [(DIVIDER.format(r=2000), ["op"]), deadly, (DIVIDER.format(r=4000), ["op"])]
            out = pool.run_simulations_batch(jobs, return_exceptions=True)
            assert [o.vector("out")[0] for o in (out[0], out[2])] == pytest.approx(
                [divider_out(2000), divider_out(4000)], rel=1e-12)
            exc = out[1]
        else:
            with pytest.raises(RuntimeError) as info:
                pool.run_simulation(*deadly)
            exc = info.value
        assert isinstance(exc, valko.SimulationError)
        assert str(exc) == "worker crashed: stdout read (header len) failed: failed to fill whole buffer"
        assert pool.run_simulation(DIVIDER.format(r=1000), ["op"]).success
    lines = pool_lines(caplog)
    assert sum("crashed during simulation" in line for line in lines) == 2
    assert sum("running the request again" in line for line in lines) == 1


def test_relative_includes_are_read_from_the_callers_directory(tmp_path, monkeypatch):
    # Two directories with the same relative file name and different contents: the result
    # tells which one the worker read.
    for name, r in (("a", 1000), ("b", 3000)):
        (tmp_path / name / "lib").mkdir(parents=True)
        (tmp_path / name / "lib" / "r2.inc").write_text(f"R2 out 0 {r}\n")
    deck = "div\nV1 in 0 DC 1\nR1 in out 1k\n.include lib/r2.inc\n.end\n"
    want = {"a": divider_out(1000), "b": divider_out(3000)}

    def out(res):
        assert res.success, res.error
        return res.vector("out")[0]

    with valko.SimulationPool(workers=2) as pool:
        monkeypatch.chdir(tmp_path / "a")
        assert out(pool.run_simulation(deck, ["op"])) == want["a"]  # the directory at the call
        monkeypatch.chdir(tmp_path / "b")
        assert out(pool.run_simulation(deck, ["op"])) == want["b"]
        assert out(pool.run_simulation(deck, ["op"], cwd=tmp_path / "a")) == want["a"]
        monkeypatch.chdir(tmp_path)
        assert out(pool.run_simulation(deck, ["op"], cwd="b")) == want["b"]  # relative to the caller
        batch = pool.run_simulations_batch([(deck, ["op"])] * 4, cwd=str(tmp_path / "a"))
        assert [out(r) for r in batch] == [want["a"]] * 4
        assert [out(r) for r in pool.run_simulations_batch([(deck, ["op"])], cwd="b")] == [want["b"]]
        # Not found where the caller is, whatever directory an earlier request had.
        res = pool.run_simulation(deck, ["op"])
        assert not res.success and "lib/r2.inc" in res.error
        res = pool.run_simulation(deck, ["op"], cwd=tmp_path / "missing")
        assert not res.success and res.error.startswith(f"cannot change to directory {tmp_path}/missing")


@pytest.mark.parametrize("max_sims, expected_counts", [(3, [3, 3, 1]), (None, [7])])
def test_periodic_restart(monkeypatch, capfd, caplog, max_sims, expected_counts):
    caplog.set_level(logging.INFO, logger="valko")
    # Each worker process prints how many requests it served when its input closes.
    monkeypatch.setenv("VALKO_WORKER_BENCH", "1")
    pool = valko.SimulationPool(workers=1, max_sims_per_worker=max_sims)
    for k in range(7):
        # Failed simulations count as exchanges too.
        cmds = ["source /nonexistent.cir"] if k == 1 else ["op"]
        pool.run_simulation(RC.format(r="1k"), cmds)
    pool.close()
    wait_for(lambda: not child_workers())
    err = capfd.readouterr().err
    counts = [int(line.split(" n=")[1].split()[0]) for line in err.splitlines()
              if line.startswith("[worker-bench")]
    assert sorted(counts) == sorted(expected_counts)
    restarts = pool_lines(caplog).count("[pool] worker 0: reached 3 sims, restarting to reclaim ngspice heap")
    assert restarts == (2 if max_sims else 0)


def test_periodic_restart_counts_every_job_of_a_batch(monkeypatch, capfd):
    # Batch jobs share exchanges; the restart count is still per simulation.
    monkeypatch.setenv("VALKO_WORKER_BENCH", "1")
    pool = valko.SimulationPool(workers=1, max_sims_per_worker=3)
    results = pool.run_simulations_batch([(DIVIDER.format(r=1000 + k), ["op"]) for k in range(7)])
    assert [r.vector("out")[0] for r in results] == pytest.approx([divider_out(1000 + k) for k in range(7)])
    pool.close()
    wait_for(lambda: not child_workers())
    err = capfd.readouterr().err
    counts = [int(line.split(" n=")[1].split()[0]) for line in err.splitlines()
              if line.startswith("[worker-bench")]
    assert sorted(counts) == [1, 3, 3]


@pytest.mark.parametrize("workers", [1, 2])
def test_quit_in_a_batch_keeps_its_results_and_every_other_job(caplog, workers):
    caplog.set_level(logging.INFO, logger="valko")
    quitting = {3: ["op", "quit"], 7: ["op", "exit", "op"]}
    jobs = [(DIVIDER.format(r=1000 + k), quitting.get(k, ["op"])) for k in range(40)]
    # Also from inside the netlist, where ngspice itself would run it.
    jobs[11] = (DIVIDER.format(r=1011).replace(".end", ".control\nop\nquit\n.endc\n.end"), [])
    with valko.SimulationPool(workers=workers) as pool:
        results = pool.run_simulations_batch(jobs)
        assert all(r.success for r in results), [r.error for r in results if not r.success]
        outs = [r.vector("out")[0] for r in results]
        assert outs == pytest.approx([divider_out(1000 + k) for k in range(40)], rel=1e-9)
        # Each quitting worker was replaced; the pool goes on with the same count.
        assert pool.run_simulation(DIVIDER.format(r=1000), ["op"]).success
        assert len([c for c in child_workers() if c[1] != "Z"]) == workers
    assert sum("ngspice was told to quit, replacing the process" in line for line in pool_lines(caplog)) == 3


def test_dropping_the_pool_ends_idle_workers_cleanly(tmp_path):
    # The wrapper runs the real worker and records its exit status.
    wrapper = tmp_path / "tarpex-wrapper"
    wrapper.write_text(f'#!/bin/sh\n"{TARPEX}"\necho $? > "{tmp_path}/status.$$"\n')
    wrapper.chmod(0o755)
    pool = valko.SimulationPool(workers=3, worker_exe=str(wrapper))
    pool.run_simulations_batch([(RC.format(r="1k"), ["op"])] * 6)
    assert len(child_workers(None)) == 3
    pool.close()
    statuses = wait_for(lambda: (lambda s: s if len(s) == 3 else None)(list(tmp_path.glob("status.*"))))
    assert [p.read_text().strip() for p in statuses] == ["0", "0", "0"]
    # Nothing left behind, not even a zombie waiting to be reaped.
    assert wait_for(lambda: child_workers(None) == [])


# ------------------------------------------------------------------ worker search

SEARCH_CHILD = textwrap.dedent("""
    import json, sys, valko
    try:
        pool = valko.SimulationPool(workers=1, timeout_secs=30)
        res = pool.run_simulation(sys.argv[1], ["op"])
        print(json.dumps({"ok": res.success, "out": list(res.vector("out"))}))
    except Exception as e:
        print(json.dumps({"error": type(e).__name__ + ": " + str(e)}))
""")


@pytest.fixture
def search_env(tmp_path):
    """A Python host whose own directory holds no tarpex, plus candidate wrapper dirs."""
    host_bin = tmp_path / "host" / "bin"
    host_bin.mkdir(parents=True)
    real_python = os.path.realpath(sys.executable)
    (host_bin / "python").symlink_to(real_python)
    log = tmp_path / "used.log"

    def candidate(name):
        d = tmp_path / name
        d.mkdir(parents=True, exist_ok=True)
        w = d / "tarpex"
        w.write_text(f'#!/bin/sh\necho {name} >> "{log}"\nexec "{TARPEX}" "$@"\n')
        w.chmod(0o755)
        return d

    def run(env_extra, python=host_bin / "python"):
        env = {k: v for k, v in os.environ.items()
               if k not in ("TARPEX_BIN", "TARPEX_PYTHON", "VIRTUAL_ENV", "CONDA_PREFIX")}
        env["PYTHONPATH"] = sysconfig.get_paths()["purelib"] + os.pathsep + sysconfig.get_paths()["platlib"]
        env["PATH"] = "/usr/bin:/bin"
        env.update(env_extra)
        p = subprocess.run([str(python), "-c", SEARCH_CHILD, DIVIDER.format(r=3000)], env=env,
                           capture_output=True, text=True, timeout=60)
        out = json.loads(p.stdout.strip().splitlines()[-1])
        used = log.read_text().split() if log.exists() else []
        if log.exists():
            log.unlink()
        return out, used, p.stderr

    return candidate, run, host_bin


def test_worker_search_order(search_env, tmp_path):
    candidate, run, host_bin = search_env
    on_path = candidate("onpath")
    venv = candidate("venv/bin").parent
    conda = candidate("conda/bin").parent
    tbin = candidate("tbin") / "tarpex"
    base_path = f"/usr/bin:{on_path}:/bin"
    cases = [
        ({"TARPEX_BIN": str(tmp_path / "missing"), "PATH": base_path}, "onpath"),
        ({"TARPEX_BIN": str(tbin), "VIRTUAL_ENV": str(venv), "PATH": base_path}, "tbin"),
        ({"VIRTUAL_ENV": str(venv), "CONDA_PREFIX": str(conda), "PATH": base_path}, "venv/bin"),
        ({"CONDA_PREFIX": str(conda), "PATH": base_path}, "conda/bin"),
        ({"PATH": base_path}, "onpath"),
    ]
    for env, expected in cases:
        out, used, err = run(env)
        assert out.get("ok") is True, (env, out, err)
        assert used == [expected], (env, used)
    # The host's own directory comes before everything but TARPEX_BIN.
    (host_bin / "tarpex").symlink_to(candidate("hostdir") / "tarpex")
    out, used, _ = run({"VIRTUAL_ENV": str(venv), "PATH": base_path})
    assert used == ["hostdir"]


def test_python_interpreter_as_worker_gives_the_same_results(search_env):
    _, run, _ = search_env
    out, used, err = run({"TARPEX_PYTHON": os.path.realpath(sys.executable)})
    assert used == [] and out.get("ok") is True, err
    with valko.SimulationPool(workers=1) as pool:
        ref = pool.run_simulation(DIVIDER.format(r=3000), ["op"])
    assert out["out"] == list(ref.vector("out"))


@pytest.mark.parametrize("env, expected_error, expected_stderr", [
    # TARPEX_PYTHON is used without checking that it exists: the start then fails.
    ({"TARPEX_PYTHON": "/nonexistent/python"}, "SimulationError: worker ",
     "[pool] worker 0: failed to spawn \u2014 I/O error: No such file or directory (os error 2)"),
    # Nothing at all: the host itself with --worker, which a Python host does not understand.
    ({}, "SimulationError: worker crashed: stdout read (header len) failed: failed to fill whole buffer",
     "--worker"),
])
def test_worker_search_fallbacks(search_env, env, expected_error, expected_stderr):
    _, run, _ = search_env
    out, used, err = run(env)
    assert out["error"].startswith(expected_error)
    assert expected_stderr in err


# ------------------------------------------------------------------ failures as exceptions

FAKE_WORKER = textwrap.dedent("""\
    #!{python}
    import json, struct, sys
    mode = {mode!r}
    line = sys.stdin.readline()
    out = sys.stdout.buffer
    if mode == "bad_header":
        out.write(struct.pack("<I", 8) + b"not json")
    elif mode == "len_only":
        out.write(struct.pack("<I", 100))
    elif mode in ("short_vec", "short_cvec"):
        cx = mode == "short_cvec"
        h = json.dumps({{"id": "x", "success": True, "log": [],
                        "vecs": [{{"name": "v", "len": 4, "is_scale": False, "is_complex": cx}}]}}).encode()
        out.write(struct.pack("<I", len(h)) + h + b"\\0" * 20)
    out.flush()
""")


@pytest.mark.parametrize("mode, exc_type, message", [
    ("bad_header", ValueError, "serialization error: "),
    ("len_only", RuntimeError, "worker crashed: stdout read (header) failed: failed to fill whole buffer"),
    ("short_vec", RuntimeError, "worker crashed: stdout read (vec data) failed: failed to fill whole buffer"),
    ("short_cvec", RuntimeError, "worker crashed: stdout read (complex vec) failed: failed to fill whole buffer"),
])
def test_broken_frames(tmp_path, mode, exc_type, message):
    fake = tmp_path / "fake-worker"
    fake.write_text(FAKE_WORKER.format(python=sys.executable, mode=mode))
    fake.chmod(0o755)
    with valko.SimulationPool(workers=1, worker_exe=str(fake), timeout_secs=30) as pool:
        with pytest.raises(exc_type) as exc:
            pool.run_simulation(RC.format(r="1k"), ["op"])
        assert str(exc.value).startswith(message)


def test_undecodable_header_does_not_poison_the_next_request(tmp_path):
    # The first process answers garbage; every later one is a real worker.
    fake = tmp_path / "flaky-worker"
    marker = tmp_path / "answered"
    fake.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        if [ ! -e "{marker}" ]; then
            touch "{marker}"
            read line
            printf '\\010\\000\\000\\000not json{{"id":"stale"}}'
            sleep 5
            exit 0
        fi
        exec "{TARPEX}"
    """))
    fake.chmod(0o755)
    with valko.SimulationPool(workers=1, worker_exe=str(fake)) as pool:
        with pytest.raises(ValueError):
            pool.run_simulation(RC.format(r="1k"), ["op"], id="first")
        res = pool.run_simulation(DIVIDER.format(r=1000), ["op"], id="second")
        assert res.id == "second" and res.vector("out")[0] == pytest.approx(0.5)


def test_timeout_then_recovery(capfd):
    with valko.SimulationPool(workers=1, timeout_secs=1.0) as pool:
        pool.run_simulation(DIVIDER.format(r=1000), ["op"])
        [(old_pid, _)] = child_workers()
        with pytest.raises(RuntimeError) as exc:
            pool.run_simulation(*SLOW)
        assert str(exc.value) == "simulation failed: worker timed out after 1s"

        # The runaway worker is killed and reaped, not left simulating on a core.
        assert wait_for(lambda: old_pid not in [p for p, _ in child_workers()])
        # The late answer to the abandoned request never reaches the next caller.
        res = pool.run_simulation(DIVIDER.format(r=1000), ["op"], id="after")
        assert res.id == "after" and res.success
        assert res.vector("out")[0] == pytest.approx(0.5)
        [(new_pid, _)] = child_workers()
        assert new_pid != old_pid


def test_pool_with_no_worker_left():
    pool = valko.SimulationPool(workers=2, worker_exe="/nonexistent/tarpex")
    time.sleep(0.3)  # both first spawns fail and their tasks end
    with pytest.raises(RuntimeError) as exc:
        pool.run_simulation(RC.format(r="1k"), ["op"])
    assert str(exc.value) == "worker pool exhausted"


@pytest.mark.parametrize("script, stdin, exc_line", [
    ("import valko; valko._run_worker()", b"", "valko.SimulationError: failed to load libngspice: /nonexistent/lib.so"),
    # Input that cannot be read at all (a request line that is not UTF-8 is only answered).
    ("import valko._main as m; m.run_worker()", "unreadable", "valko.FileError: Bad file descriptor (os error 9)"),
])
def test_run_worker_errors(script, stdin, exc_line):
    env = dict(os.environ)
    if "libngspice" in exc_line:
        env["NGSPICE_LIBRARY_PATH"] = "/nonexistent/lib.so"
    if stdin == "unreadable":
        r, w = os.pipe()  # the write end as standard input
        p = subprocess.run([sys.executable, "-c", script], stdin=w, capture_output=True, env=env, timeout=30)
        os.close(r), os.close(w)
    else:
        p = subprocess.run([sys.executable, "-c", script], input=stdin, capture_output=True, env=env, timeout=30)
    assert p.returncode == 1
    assert p.stderr.decode().strip().splitlines()[-1].startswith(exc_line)


# ------------------------------------------------------------------ the Python surface

def test_generated_ids_are_process_wide():
    code = textwrap.dedent("""
        import valko
        rc = "rc\\nV1 in 0 DC 1\\nR1 in 0 1k\\n.end\\n"
        a = valko.SimulationPool(workers=1).run_simulation(rc, ["op"]).id
        b = valko.SimulationPool(workers=1).run_simulation(rc, ["op"]).id
        print(a, b)
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert p.stdout.split() == ["py-0", "py-1"], p.stderr


def test_batch_results_in_input_order():
    with valko.SimulationPool(workers=2) as pool:
        rs = [500.0, 1000.0, 3000.0, 7000.0]
        jobs = [(DIVIDER.format(r=r), ["op"]) for r in rs]
        jobs.insert(2, ("no elements\n* none\n.end\n", ["op"]))
        results = pool.run_simulations_batch(jobs)
        ids = [int(r.id.split("-")[1]) for r in results]
        assert ids == sorted(ids) and len(set(ids)) == 5
        assert [r.success for r in results] == [True, True, False, True, True]
        assert results[2].error == "the circuit has no elements"
        outs = [r.vector("out")[0] for r in results if r.success]
        assert outs == pytest.approx([divider_out(r) for r in rs], rel=1e-9)


def test_batch_error_rule():
    with valko.SimulationPool(workers=3, timeout_secs=1.0) as pool:
        jobs = [(DIVIDER.format(r=1000), ["op"]), SLOW, (DIVIDER.format(r=2000), ["op"])]
        with pytest.raises(RuntimeError) as exc:
            pool.run_simulations_batch(jobs)
        assert str(exc.value) == "simulation failed: worker timed out after 1s"


def test_batch_return_exceptions_keeps_every_job_in_place():
    with valko.SimulationPool(workers=3, timeout_secs=1.0) as pool:
        jobs = [(DIVIDER.format(r=1000), ["op"]), SLOW, ("no elements\n* none\n.end\n", ["op"]),
                (DIVIDER.format(r=3000), ["op"])]
        out = pool.run_simulations_batch(jobs, return_exceptions=True)
        assert [type(x).__name__ for x in out] == ["SimulationResult", "TimeoutError", "SimulationResult",
                                                   "SimulationResult"]
        # The exception object is the one the call would have raised.
        assert isinstance(out[1], valko.TimeoutError) and isinstance(out[1], valko.SimulationError)
        assert str(out[1]) == "simulation failed: worker timed out after 1s"
        # A simulation that ran and failed is a result, not an exception.
        assert out[2].success is False and out[2].error == "the circuit has no elements"
        assert [out[0].vector("out")[0], out[3].vector("out")[0]] == pytest.approx(
            [divider_out(1000), divider_out(3000)], rel=1e-9)
        assert pool.run_simulations_batch([], return_exceptions=True) == []


def test_time_out_inside_a_shared_exchange(monkeypatch, capfd, caplog):
    caplog.set_level(logging.INFO, logger="valko")
    # One worker takes the whole batch in one exchange; the jobs behind the slow one were
    # never started and run on the replacement process instead of failing with it.
    monkeypatch.setenv("VALKO_WORKER_BENCH", "1")
    with valko.SimulationPool(workers=1, timeout_secs=1.0) as pool:
        jobs = [(DIVIDER.format(r=1000), ["op"]), SLOW] + [(DIVIDER.format(r=1000 + k), ["op"]) for k in range(6)]
        with pytest.raises(RuntimeError) as exc:
            pool.run_simulations_batch(jobs)
        assert str(exc.value) == "simulation failed: worker timed out after 1s"
        results = pool.run_simulations_batch(jobs[2:])
        assert [r.vector("out")[0] for r in results] == pytest.approx([divider_out(1000 + k) for k in range(6)])
    wait_for(lambda: not child_workers())
    lines = pool_lines(caplog)
    assert sum("stream out of step" in line for line in lines) == 1
    assert not any("crashed" in line for line in lines)
    err = capfd.readouterr().err
    # The killed process reports nothing; its replacement ran the six left over, then six.
    counts = [int(line.split(" n=")[1].split()[0]) for line in err.splitlines()
              if line.startswith("[worker-bench")]
    assert counts == [12]


@pytest.mark.parametrize("kwargs, exc", [
    ({"workers": 0}, ValueError),
    ({"timeout_secs": -1.0}, ValueError),
    ({"timeout_secs": float("nan")}, ValueError),
    ({"timeout_secs": float("inf")}, ValueError),
    ({"timeout_secs": 1e300}, ValueError),
    ({"workers": "two"}, TypeError),
])
def test_constructor_refusals(kwargs, exc):
    with pytest.raises(exc):
        valko.SimulationPool(**kwargs)


def test_argument_types_and_repr():
    pool = valko._SimulationPool(workers=3)
    assert repr(pool) == "SimulationPool(workers=3)"
    assert repr(valko.SimulationPool(workers=2)) == "SimulationPool(workers=2)"
    with pytest.raises(TypeError):
        pool.run_simulation(RC.format(r="1k"), "op")
    with pytest.raises(TypeError):
        pool.run_simulation(RC.format(r="1k"), ["op", 3])
    with pytest.raises(TypeError):
        pool.run_simulation(42, ["op"])
    with pytest.raises(TypeError):
        pool.run_simulations_batch([(RC.format(r="1k"), "op")])
    assert pool.run_simulation(RC.format(r="1k"), ("op",)).success  # any sequence of str


def test_gil_is_released_while_simulating():
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    with valko.SimulationPool(workers=1) as pool:
        pool.run_simulation(RC.format(r="1k"), ["op"])  # worker started
        t = threading.Thread(target=spin)
        t.start()
        time.sleep(0.05)
        before = counter[0]
        res = pool.run_simulation(RC.format(r="1k"), ["tran 10u 0.5"])
        during = counter[0] - before
        stop.set()
        t.join()
    assert res.success
    # Holding the GIL for the whole call would have frozen the other thread.
    assert during > 1000


def test_ctrl_c_interrupts_a_waiting_call():
    import signal
    pool = valko.SimulationPool(workers=2, timeout_secs=600.0)
    pool.run_simulation(DIVIDER.format(r=1000), ["op"])
    threading.Timer(0.3, os.kill, args=(os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        pool.run_simulation(*SLOW)
    # The pool keeps serving (the other worker is free).
    assert pool.run_simulation(DIVIDER.format(r=1000), ["op"]).success
    threading.Timer(0.3, os.kill, args=(os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        pool.run_simulations_batch([SLOW, (DIVIDER.format(r=1000), ["op"])])
    # The worker running the abandoned simulation (it would run for hours) was killed and
    # is replaced: the pool keeps its two workers.
    assert wait_for(lambda: len(child_workers()) == 2)
    # close() returns once every worker has exited and been collected.
    pool.close()
    assert child_workers(None) == []


def test_a_batch_of_large_requests_and_large_answers_completes():
    # Sixteen 20 kB netlists each answered with a frame far over a pipe's 64 KiB: sent as
    # one exchange, the lines and the frames would each wait for the other side to read.
    padding = "".join(f"* padding line {k:05d} " + "x" * 60 + "\n" for k in range(250))
    rc = "rc\n" + padding + "V1 in 0 PULSE(0 1 0 1n 1n 1 2)\nR1 in out 1k\nC1 out 0 1n\n.end\n"
    jobs = [(rc, ["tran 1n 10u"])] * 16
    out = []
    with valko.SimulationPool(workers=1, timeout_secs=60) as pool:
        t = threading.Thread(target=lambda: out.extend(pool.run_simulations_batch(jobs)), daemon=True)
        t.start()
        t.join(240)
        assert not t.is_alive(), "the batch never finished"
    assert len(out) == 16 and all(r.success for r in out)
    assert all(r.vector("out").nbytes > 64 * 1024 for r in out)


# ------------------------------------------------------------------ giving up work

# A batch of jobs that each leave a marker when they start and then take two seconds,
# interrupted in a child process by a real SIGINT once the first marker is there.
CTRL_C_CHILD = textwrap.dedent("""
    import json, pathlib, sys, valko
    marks = pathlib.Path(sys.argv[1])
    DIV = "div\\nV1 in 0 DC 1\\nR1 in out 1k\\nR2 out 0 1k\\n.end\\n"
    jobs = [(DIV, ["op", f"shell touch {marks}/job{k}", "shell sleep 2"]) for k in range(12)]
    pool = valko.SimulationPool(workers=2, allow_shell=True)
    print("ready", flush=True)
    try:
        pool.run_simulations_batch(jobs)
        print(json.dumps({"interrupted": False}), flush=True)
    except KeyboardInterrupt:
        started = sorted(p.name for p in marks.iterdir())
        res = pool.run_simulation(DIV, ["op", f"shell touch {marks}/next"])
        print(json.dumps({"interrupted": True, "started": started, "next": res.vector("out")[0]}), flush=True)
    pool.close()
""")


def test_ctrl_c_gives_up_the_rest_of_a_batch_and_the_pool_serves_on(tmp_path):
    import signal
    marks = tmp_path / "marks"
    marks.mkdir()
    # Standard error to a file: the killed workers' `sleep`s keep it open a while.
    with open(tmp_path / "stderr", "w") as err:
        child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, str(marks)], stdout=subprocess.PIPE,
                                 stderr=err, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            assert wait_for(lambda: any(marks.iterdir()), timeout=30, step=0.005)
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=60)
        finally:
            child.kill()
    report = json.loads(out)
    assert report["interrupted"], (tmp_path / "stderr").read_text()
    assert report["next"] == pytest.approx(0.5)
    # Only the jobs the two workers had started when Ctrl-C came ever started: the other
    # ten never ran, and the next request did not wait behind them.
    ran = sorted(p.name for p in marks.iterdir())
    assert 1 <= len(report["started"]) <= 2
    assert ran == sorted(report["started"] + ["next"])


def answered_or_given_up(results, expected):
    """Counts of answered and given-up jobs; anything else fails the test."""
    answered = cancelled = 0
    for r, want in zip(results, expected):
        if isinstance(r, valko.CancelledError):
            assert str(r) == "cancelled: the pool was closed"
            assert not isinstance(r, valko.SimulationError)
            cancelled += 1
        else:
            assert isinstance(r, valko.SimulationResult) and r.success, r
            assert r.vector("out")[0] == pytest.approx(want, rel=1e-9)
            answered += 1
    return answered, cancelled


@pytest.mark.parametrize("sandbox", [False, True])
def test_close_during_a_batch_gives_up_its_unfinished_jobs(tmp_path, sandbox):
    pool = valko.SimulationPool(workers=2, sandbox=sandbox)
    work_dir = Path(pool.work_dir) if sandbox else tmp_path
    rs = [1000.0 + k for k in range(2000)]
    jobs = [(DIVIDER.format(r=r), ["op"]) for r in rs]
    # The 20th job leaves a marker: the batch is under way when close() comes.
    jobs[20] = (jobs[20][0], ["op", "wrdata started v(out)"])
    results, raised = [], []

    def second_batch():
        try:
            pool.run_simulations_batch(jobs[:200], cwd=work_dir)
        except Exception as e:
            raised.append(e)

    batch = threading.Thread(target=lambda: results.extend(
        pool.run_simulations_batch(jobs, return_exceptions=True, cwd=work_dir)))
    batch.start()
    assert wait_for(lambda: any(work_dir.glob("started*")), timeout=30, step=0.001)
    other = threading.Thread(target=second_batch)
    other.start()
    pool.close()
    # close() returned only once every worker process had exited and been collected, and
    # then removed the work directory it made.
    assert child_workers(None) == []
    assert not (sandbox and work_dir.exists())
    batch.join(60)
    other.join(60)
    assert len(results) == 2000
    answered, cancelled = answered_or_given_up(results, [divider_out(r) for r in rs])
    assert answered > 0 and cancelled > 0
    # A batch that came in meanwhile, without return_exceptions, raises the cancellation
    # (or the closed wrapper's refusal when it came after close()).
    [e] = raised
    assert isinstance(e, valko.CancelledError) or str(e) == "the pool is closed", e


def test_a_batch_on_a_closed_native_pool_raises_the_cancellation():
    native = valko._SimulationPool(workers=1)
    native.close()
    with pytest.raises(valko.CancelledError, match="^cancelled: the pool was closed$"):
        native.run_simulations_batch([(DIVIDER.format(r=1000), ["op"])] * 3)
    native.close()  # idempotent


# Pools closed right after a worker was replaced (ngspice told to quit), in a child
# process whose standard error is kept.
CLOSE_AFTER_REPLACEMENT = textwrap.dedent("""
    import os, sys, valko
    DIV = "div\\nV1 in 0 DC 1\\nR1 in out 1k\\nR2 out 0 1k\\n.end\\n"
    for k in range(6):
        pool = valko.SimulationPool(workers=1, sandbox=True)
        assert pool.run_simulation(DIV, ["op", "quit"]).success
        pool.close()
        assert not os.path.exists(pool.work_dir)
    print("done", flush=True)
""")


def test_no_fatal_error_when_a_pool_closes_right_after_replacing_a_worker():
    p = subprocess.run([sys.executable, "-c", CLOSE_AFTER_REPLACEMENT], capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0 and p.stdout.strip() == "done", p.stderr
    assert "[worker]" not in p.stderr


@pytest.mark.parametrize("sandbox", [False, True])
def test_a_deck_ngspice_cannot_load_does_not_break_the_next_callers(sandbox):
    """ngspice answers some decks with a controlled exit after which it refuses every later
    circuit ("cannot recover and awaits to be detached"): the worker ends after such a
    request, and the next caller on the same (one-worker) pool gets a fresh one."""
    bad = "bad\nV1 in 0 1\nR1 in out {rr}\nR2 out 0 1k\n.end\n"  # an undefined parameter
    divider = "divider\nV1 in 0 1\nR1 in out 1k\nR2 out 0 1k\n.end\n"
    with valko.SimulationPool(workers=1, sandbox=sandbox) as pool:
        assert not pool.run_simulation(bad, ["op"]).success
        for _ in range(2):
            r = pool.run_simulation(divider, ["op"])
            assert r.success, r.error
            assert r.vector("v(out)")[0] == pytest.approx(0.5, abs=1e-12)
