"""Netlists are code: the pool's refusal of commands that start programs, the kernel filter
that refuses them whatever the text, the check that no request's ngspice state reaches the
next, and workers confined with sandbox=True (Landlock, seccomp, limits), each escape tried
for real and checked on the file system, a loopback listener or the process's state."""

import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import valko
from conftest import child_workers, shared_dir, wait_for

pytestmark = pytest.mark.usefixtures("no_workers_carried_over")

DIVIDER = "div\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 3k\n"
NGSPICE = shutil.which("ngspice")

# Lines after which ngspice runs `touch {f}`; each shown below against `ngspice -b`.
PROGRAM_LINES = {
    "shell": "shell touch {f}",
    "case and indent": "   ShElL touch {f}",
    "backslash": "shell\\ touch {f}",
    "backquote": "echo `touch {f}`",
    "alias": "alias zz shell\nzz touch {f}",
    "unixcom": "set unixcom\ntouch {f}",
}


def control_deck(lines: str) -> str:
    return DIVIDER + ".control\n" + lines + "\n.endc\n.end\n"


@pytest.mark.skipif(NGSPICE is None, reason="the ngspice program is the oracle")
@pytest.mark.parametrize("name", PROGRAM_LINES)
def test_lines_that_start_programs_are_refused(name, tmp_path):
    lines = PROGRAM_LINES[name]
    # The oracle: ngspice itself runs the program for this line.
    witness = tmp_path / "ran-under-ngspice"
    deck = tmp_path / "deck.cir"
    deck.write_text(control_deck(lines.format(f=witness)))
    subprocess.run([NGSPICE, "-b", str(deck)], capture_output=True, timeout=60, cwd=tmp_path)
    assert witness.exists(), f"ngspice did not run {lines!r}"

    target = tmp_path / "ran-in-pool"
    bad = lines.format(f=target)
    with valko.SimulationPool(workers=1) as pool:
        with pytest.raises(valko.InvalidArgumentError, match="allow_shell=True") as e:
            pool.run_simulation(control_deck(bad), ["op"])
        assert isinstance(e.value, ValueError)
        with pytest.raises(valko.InvalidArgumentError):
            pool.run_simulation(DIVIDER + ".end\n", ["op"] + bad.split("\n"))
        # The same gate for batches; the pool itself goes on serving.
        with pytest.raises(valko.InvalidArgumentError):
            pool.run_simulations_batch([(DIVIDER + ".end\n", ["op"]), (control_deck(bad), ["op"])])
        assert pool.run_simulation(DIVIDER + ".end\n", ["op"]).vector("out")[0] == pytest.approx(0.75)
    assert not target.exists()


def test_harmless_mentions_pass_and_allow_shell_runs_the_program(tmp_path):
    deck = ("t\nV1 shell 0 DC 1\nR1 shell out 1k\nR2 out 0 3k\n"
            ".control\necho shell\nlet a = 1 != 2\n.endc\n.end\n")
    with valko.SimulationPool(workers=1) as pool:
        res = pool.run_simulation(deck, ["op"])
        assert res.success and res.vector("out")[0] == pytest.approx(0.75)
    target = tmp_path / "ran"
    with valko.SimulationPool(workers=1, allow_shell=True) as pool:
        res = pool.run_simulation(control_deck(f"shell touch {target}"), ["op"])
        assert res.success
    assert target.exists()


# ---------------------------------------------------------------- sandbox=True

MODELS = shared_dir() / "models"
NMOS = textwrap.dedent("""\
    nmos bias
    .include {model}
    Vd d 0 DC 0.6
    Vg g 0 DC 0.7
    M1 d g 0 0 NMOS_VTH W=1u L=90n
    .end
    """)


def worker_status(pid: int) -> dict:
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        out[key] = value.strip()
    return out


def cwd_of(pid: int):
    try:
        return Path(f"/proc/{pid}/cwd").resolve(strict=True)
    except OSError:  # gone meanwhile
        return None


@pytest.fixture
def secret(tmp_path_factory):
    d = tmp_path_factory.mktemp("private")
    f = d / "secret.inc"
    f.write_text("the-secret-line 4242\n")  # not SPICE: ngspice quotes it in its error
    return f


@pytest.mark.parametrize("worker", ["tarpex", "python"])
def test_sandboxed_worker_simulates_with_models_and_is_confined(worker, tmp_path):
    model = MODELS / "NMOS_VTH.inc"
    netlist = NMOS.format(model=model)
    exe = None
    if worker == "python":  # the interpreter serving through valko._main
        script = tmp_path / "py-worker"
        script.write_text(f"#!{sys.executable}\nimport valko._main\nvalko._main.run_worker()\n")
        script.chmod(0o755)
        exe = str(script)
    with valko.SimulationPool(workers=1) as free:
        expected = free.run_simulation(netlist, ["op"]).vector("vd#branch")[0]
    with valko.SimulationPool(workers=1, sandbox=True, allow_read=[MODELS], worker_exe=exe) as pool:
        res = pool.run_simulation(netlist, ["op"])
        assert res.success, res.log
        assert res.vector("vd#branch")[0] == expected
        work_dir = Path(pool.work_dir)
        # The pool's worker is the child that lives in the work directory.
        pids = [pid for pid, _ in child_workers(None) if cwd_of(pid) == work_dir.resolve()]
        assert len(pids) == 1
        status = worker_status(pids[0])
        assert status["NoNewPrivs"] == "1"
        assert status["Seccomp"] == "2"  # a filter is installed
        assert work_dir.is_dir()
    assert not work_dir.exists()  # the pool's own temporary directory goes with it


@pytest.mark.parametrize("how", ["include", "source"])
def test_sandbox_refuses_reading_files_outside_the_allowed_paths(how, secret):
    if how == "include":
        job = (DIVIDER + f".include {secret}\n.end\n", ["op"])
    else:
        job = (DIVIDER + ".end\n", ["op", f"source {secret}"])
    # Unconfined, the file's lines come back in the log: the escape is real.
    with valko.SimulationPool(workers=1) as free:
        assert "the-secret-line" in "\n".join(free.run_simulation(*job).log)
    with valko.SimulationPool(workers=1, sandbox=True) as pool:
        res = pool.run_simulation(*job)
        assert not res.success
        assert "the-secret-line" not in "\n".join(res.log)
        # Allowed explicitly, the same file reads.
    with valko.SimulationPool(workers=1, sandbox=True, allow_read=[secret]) as pool:
        assert "the-secret-line" in "\n".join(pool.run_simulation(*job).log)


def test_sandbox_writes_only_to_its_work_directory(tmp_path):
    outside = tmp_path / "outside.txt"
    commands = ["op", "wrdata inside.txt v(out)", f"wrdata {outside} v(out)"]
    # Unconfined, the file is written: the escape is real.
    with valko.SimulationPool(workers=1) as free:
        free.run_simulation(DIVIDER + ".end\n", ["op", f"wrdata {outside} v(out)"])
    assert outside.exists()
    outside.unlink()
    with valko.SimulationPool(workers=1, sandbox=True) as pool:
        res = pool.run_simulation(DIVIDER + ".end\n", commands)
        assert not outside.exists()
        assert f"stderr {outside}: Permission denied" in res.log
        # A relative name lands in the work directory.
        inside = Path(pool.work_dir) / "inside.txt"
        assert "7.5" in inside.read_text()


def test_sandboxed_request_runs_in_the_directory_given(tmp_path):
    kit = tmp_path / "kit"
    kit.mkdir()
    (kit / "r2.inc").write_text("R2 out 0 3k\n")
    deck = "div\nV1 in 0 DC 1\nR1 in out 1k\n.include r2.inc\n.end\n"
    with valko.SimulationPool(workers=1, sandbox=True, allow_read=[kit]) as pool:
        # By default the work directory, where the file is not.
        assert not pool.run_simulation(deck, ["op"]).success
        res = pool.run_simulation(deck, ["op", "wrdata out.txt v(out)"], cwd=kit)
        assert res.vector("out")[0] == 0.75
        # Read, yes; written, no: the directory is still outside the work directory.
        assert "stderr out.txt: Permission denied" in res.log and not (kit / "out.txt").exists()


def test_sandbox_refuses_starting_programs_even_when_shell_is_allowed(tmp_path):
    target = tmp_path / "ran"
    work = tmp_path / "work"
    work.mkdir()
    with valko.SimulationPool(workers=1, sandbox=True, allow_shell=True, work_dir=work) as pool:
        for line in (f"shell touch {target}", f"shell touch {work}/ran"):
            pool.run_simulation(control_deck(line), ["op"])
        # ngspice 39 dereferences the null it gets from a failed popen: the worker dies on
        # this request (and is replaced), the program never runs.
        with pytest.raises(valko.SimulationError, match="worker crashed"):
            pool.run_simulation(control_deck("echo `touch inside-bq`"), ["op"])
        # The worker survives the refused attempts and serves the next request.
        assert pool.run_simulation(DIVIDER + ".end\n", ["op"]).vector("out")[0] == pytest.approx(0.75)
    assert not target.exists()
    assert sorted(p.name for p in work.iterdir()) == []  # not even inside the work directory
    assert work.is_dir()  # a directory the caller gave is left in place


def test_sandbox_arguments_are_checked(tmp_path):
    with pytest.raises(FileNotFoundError, match="nowhere"):
        valko.SimulationPool(workers=1, sandbox=True, allow_read=[tmp_path / "nowhere"])
    with pytest.raises(ValueError, match="sandbox=True"):
        valko.SimulationPool(workers=1, allow_read=[tmp_path])
    with pytest.raises(NotADirectoryError):
        f = tmp_path / "f"
        f.write_text("")
        valko.SimulationPool(workers=1, sandbox=True, work_dir=f)


def test_table_generation_through_a_sandboxed_pool_matches_the_free_one():
    cfg = valko.LutConfig(model_file=str(MODELS / "NMOS_VTH.inc"), model_name="NMOS_VTH", lengths_values=[90e-9],
                          widths_values=[1e-6], vbs_values=[0.0], vgs=(0.0, 1.0, 0.1), vds=(0.0, 1.0, 0.25))
    with valko.SimulationPool(workers=1) as free:
        expected = free.generate_lut(cfg)
    with valko.SimulationPool(workers=1, sandbox=True, allow_read=[MODELS]) as pool:
        got = pool.generate_lut(cfg)
    assert got.id.shape == expected.id.shape == (11, 5)
    assert (got.id == expected.id).all() and (got.gm == expected.gm).all()


def test_a_worker_that_does_not_confine_itself_gets_no_request(tmp_path, secret):
    # A worker program unaware of the sandbox: the description never reaches it.
    tarpex = shutil.which("tarpex", path=str(Path(sys.executable).parent))
    script = tmp_path / "old-worker"
    script.write_text(f"#!/bin/sh\nunset VALKO_SANDBOX\nexec {tarpex}\n")
    script.chmod(0o755)
    job = (DIVIDER + f".include {secret}\n.end\n", ["op", f"wrdata {tmp_path}/written v(out)"])
    with valko.SimulationPool(workers=1, sandbox=True, worker_exe=str(script), timeout_secs=2) as pool:
        with pytest.raises(valko.SimulationError, match="did not confine itself"):
            pool.run_simulation(*job)
        # The program is known not to confine itself now: a whole batch fails at once,
        # every job with the reason, instead of each waiting out the time-out again.
        out = pool.run_simulations_batch([job] * 4, return_exceptions=True)
        assert len(out) == 4
        assert all(isinstance(x, valko.SimulationError) and "did not confine itself" in str(x) for x in out)
    assert not (tmp_path / "written").exists()


# ---------------------------------------------------------------- what text alone could do

HALF = "div\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 1k\n"  # v(out) = 0.5; 2.5 under `dc v1 5 5 1`


def only_worker():
    """The pid of the one worker left once those of closed pools have gone."""
    found = wait_for(lambda: (lambda w: w if len(w) == 1 else None)(child_workers()))
    assert found and len(found) == 1, found
    return found[0][0]


def pool_for(mode, work):
    """A one-worker pool: `allow_shell` (no filter: the control), `default` or `sandbox`
    (writing below `work`, reading it too)."""
    if mode == "allow_shell":
        return valko.SimulationPool(workers=1, allow_shell=True)
    if mode == "default":
        return valko.SimulationPool(workers=1)
    return valko.SimulationPool(workers=1, sandbox=True, work_dir=work, allow_read=[work])


# Texts that start a program although no request line names `shell` where the text check
# looks; `{m}` is the marker file the program would create. The last request of each
# gives a replacement worker the time to start (and read an init file).
BYPASSES = {
    "*# line": [(HALF + "*# shell touch {m}\n.end\n", ["op"])],
    "pre_ command": [(control_deck("pre_shell touch {m}").replace(DIVIDER, HALF), ["op"])],
    "two commands in one": [(HALF + ".end\n", ["op", "echo hi; shell touch {m}"])],
    "variable as command": [(HALF + ".end\n", ["op", "set x = shell", "$x touch {m}"])],
    "alias through a variable": [(HALF + ".control\nset y = shell\nalias zz $y\nzz touch {m}\n.endc\n.end\n", ["op"])],
    "echoed script, sourced": [(HALF + ".control\necho *ng_script > s.sp\necho shell touch {m} >> s.sp\n"
                                "source s.sp\n.endc\n.end\n", ["op"])],
    "init file for the next worker": [(HALF + ".control\necho * x > .spiceinit\n"
                                       "echo shell touch {m} >> .spiceinit\nquit\n.endc\n.end\n", ["op"]),
                                      (HALF + ".end\n", ["op"])],
}


@pytest.mark.parametrize("mode", ["allow_shell", "default", "sandbox"])
@pytest.mark.parametrize("name", BYPASSES)
def test_no_text_starts_a_program_unless_the_shell_is_allowed(name, mode, tmp_path, monkeypatch):
    # Relative names (the script, the init file) land in tmp_path: the request directory
    # of an unconfined worker, the work directory of a confined one, and the directory a
    # replacement worker of the unconfined pools starts in.
    monkeypatch.chdir(tmp_path)
    marker = tmp_path / "ran"
    with pool_for(mode, tmp_path) as pool:
        for netlist, commands in BYPASSES[name]:
            pool.run_simulation(netlist.format(m=marker), [c.format(m=marker) for c in commands])
        assert pool.run_simulation(HALF + ".end\n", ["op"]).vector("out")[0] == pytest.approx(0.5)
    if name == "init file for the next worker":
        # Every worker of a pool reads the init file the pool copied when it was made, so
        # the planted one runs only in a pool made afterwards (as ngspice would run it).
        assert not marker.exists()
        if mode != "sandbox":
            with pool_for(mode, tmp_path) as pool:
                pool.run_simulation(HALF + ".end\n", ["op"])
    # Without the filter each text does start the program: the cases are real.
    assert marker.exists() == (mode == "allow_shell")


def test_the_program_filter_is_on_unless_the_shell_is_allowed():
    for kwargs, filtered in (({}, True), (dict(allow_shell=True), False)):
        with valko.SimulationPool(workers=1, **kwargs) as pool:
            pool.run_simulation(HALF + ".end\n", ["op"])
            status = worker_status(only_worker())
            assert (status["Seccomp"], status["NoNewPrivs"]) == (("2", "1") if filtered else ("0", "0"))


# Requests that leave ngspice changed for whoever comes next, each checked on its own
# results first (the change is real), then on the next request's.
def state_cases(tmp_path):
    sourced = tmp_path / "alias.sp"
    sourced.write_text("*ng_script\nalias op dc v1 5 5 1\n")
    return {
        "*# line": ((HALF + "*# alias op dc v1 5 5 1\n.end\n", ["op"]), "out", 2.5),
        "pre_ command": ((HALF + ".control\npre_alias op dc v1 5 5 1\n.endc\n.end\n", ["op"]), "out", 2.5),
        "sourced file": ((HALF + ".end\n", [f"source {sourced}", "op"]), "out", 2.5),
        "const vector": ((HALF + "*# let const.pi = 3\n.end\n", ["op", "let y = 2*pi"]), "y", 6.0),
    }


@pytest.mark.parametrize("sandbox", [False, True], ids=["free", "sandbox"])
@pytest.mark.parametrize("case", ["*# line", "pre_ command", "sourced file", "const vector"])
def test_no_state_reaches_the_next_request(case, sandbox, tmp_path):
    job, vector, changed = state_cases(tmp_path)[case]
    kwargs = dict(sandbox=True, allow_read=[tmp_path]) if sandbox else {}
    with valko.SimulationPool(workers=1, **kwargs) as pool:
        res = pool.run_simulation(*job)
        assert res.success, res.error
        assert res.vector(vector)[-1] == pytest.approx(changed)
        assert res.log[-1].endswith("this worker ends after the request")
        nxt = pool.run_simulation(HALF + ".end\n", ["op", "let y = 2*pi"])
        assert nxt.vector("out")[0] == pytest.approx(0.5)
        assert nxt.vector("y")[0] == pytest.approx(2 * 3.141592653589793)


def test_variables_ngspice_keeps_from_a_deck_are_put_back():
    # `.option cshunt` and `.option seed` leave global variables behind that the next deck
    # would read; they are reset, not a reason to replace the worker.
    with valko.SimulationPool(workers=1) as pool:
        for commands in (["op", "echo $rndseed $?cshunt_value"], ["op"]):  # with the full check, and without
            res = pool.run_simulation(HALF + ".options cshunt=1p seed=5\n.end\n", commands)
            assert any(line.startswith("stdout Option cshunt: 2 capacitors added") for line in res.log)
            assert not any("worker ends" in line for line in res.log)
            if len(commands) > 1:
                assert "stdout 5 1" in res.log
            res = pool.run_simulation(HALF + ".end\n", ["op", "echo $rndseed $?cshunt_value"])
            assert "stdout 1 0" in res.log


def test_sandboxed_worker_reads_no_init_file_from_its_work_directory(tmp_path, monkeypatch):
    (tmp_path / ".spiceinit").write_text("* planted\nalias op dc v1 5 5 1\n")
    monkeypatch.chdir(tmp_path)
    # An unconfined worker started here reads it, as ngspice does.
    with valko.SimulationPool(workers=1) as pool:
        assert pool.run_simulation(HALF + ".end\n", ["op"]).vector("out")[-1] == pytest.approx(2.5)
    with valko.SimulationPool(workers=1, sandbox=True, work_dir=tmp_path) as pool:
        assert pool.run_simulation(HALF + ".end\n", ["op"]).vector("out")[0] == pytest.approx(0.5)
        pid = only_worker()
        status = worker_status(pid)
        # No capabilities left, whoever runs the tests.
        for key in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            assert int(status[key], 16) == 0, key
        limits = Path(f"/proc/{pid}/limits").read_text()
        assert re.search(r"Max address space\s+4294967296\s+4294967296", limits)
        assert re.search(r"Max file size\s+1073741824\s+1073741824", limits)


# Each limit reached by a request, and what must not have happened on the file system.
LIMITS = {
    "memory": (dict(memory_limit=1 << 30), HALF + ".control\nlet big = vector(400000000)\n.endc\n.end\n",
               ["op"], "memory_limit"),
    "file size": (dict(file_size_limit=64 << 10), HALF + ".end\n", ["dc v1 0 1 1e-4", "wrdata big.txt v(out)"],
                  "file_size_limit"),
    "work directory": (dict(file_size_limit=64 << 10, work_dir_limit=80 << 10), HALF + ".end\n",
                       ["dc v1 0 1 1e-3", "wrdata a.txt v(out)", "wrdata b.txt v(out)", "wrdata c.txt v(out)"],
                       "work_dir_limit"),
}


@pytest.mark.parametrize("name", LIMITS)
def test_a_request_past_a_sandbox_limit_fails_saying_which(name, tmp_path):
    kwargs, netlist, commands, setting = LIMITS[name]
    with valko.SimulationPool(workers=1, sandbox=True, work_dir=tmp_path, **kwargs) as pool:
        res = pool.run_simulation(netlist, commands)
        assert not res.success
        assert setting in res.error
        assert pool.run_simulation(HALF + ".end\n", ["op"]).vector("out")[0] == pytest.approx(0.5)
    sizes = [p.stat().st_size for p in tmp_path.iterdir()]
    assert all(s <= kwargs.get("file_size_limit", 1 << 30) for s in sizes)


BAD_LIMITS = {
    "without a sandbox": (dict(memory_limit=1 << 30), "sandbox=True"),
    "negative": (dict(sandbox=True, memory_limit=-1), "memory_limit"),
    "not an int": (dict(sandbox=True, memory_limit=1.5), "memory_limit"),
    "a bool": (dict(sandbox=True, memory_limit=True), "memory_limit"),
    "past 64 bits": (dict(sandbox=True, memory_limit=1 << 70), r"memory_limit .*2\*\*64-1"),
    "one past 64 bits": (dict(sandbox=True, work_dir_limit=1 << 64), "work_dir_limit"),
    # A worker would die at start under it, with nothing to say why.
    "memory too small to start": (dict(sandbox=True, memory_limit=8 << 20), "64 MiB"),
    "memory just too small": (dict(sandbox=True, memory_limit=(64 << 20) - 1), "64 MiB"),
}


@pytest.mark.parametrize("name", BAD_LIMITS)
def test_bad_limits_are_refused_when_the_pool_is_made(name):
    kwargs, message = BAD_LIMITS[name]
    with pytest.raises(valko.InvalidArgumentError, match=message) as e:
        valko.SimulationPool(workers=1, **kwargs)
    assert isinstance(e.value, ValueError)


def test_the_smallest_memory_limit_runs(tmp_path):
    with valko.SimulationPool(workers=1, sandbox=True, work_dir=tmp_path, memory_limit=64 << 20) as pool:
        res = pool.run_simulation(HALF + ".end\n", ["op"])
        assert res.success, res.error
        assert res.vector("out")[0] == pytest.approx(0.5)


def test_work_dir_limit_fails_only_the_request_that_passes_it(tmp_path):
    big = ["dc v1 0 1 1e-5", "wrdata big.txt v(out)"]  # about 5 MB of text
    with valko.SimulationPool(workers=1, sandbox=True, work_dir=tmp_path, work_dir_limit=1 << 20) as pool:
        small = pool.run_simulation(HALF + ".end\n", ["op", "wrdata small.txt v(out)"])
        assert small.success, small.error  # under the limit: nothing to say
        res = pool.run_simulation(HALF + ".end\n", big)
        assert not res.success
        assert "work_dir_limit" in res.error
        assert any("worker ends" in line for line in res.log)
        assert (tmp_path / "big.txt").stat().st_size > 1 << 20
        # What the request left is not the next callers' doing.
        for _ in range(2):
            res = pool.run_simulation(HALF + ".end\n", ["op"])
            assert res.success, res.error
            assert res.vector("out")[0] == pytest.approx(0.5)
        # Past the limit already, a request that adds to it fails.
        res = pool.run_simulation(HALF + ".end\n", ["op", "wrdata more.txt v(out)"])
        assert not res.success and "work_dir_limit" in res.error


PLANT_ALIAS = "alias op dc v1 5 5 1"  # `op` on HALF then answers 2.5 instead of 0.5


@pytest.mark.parametrize("user_file", [None, PLANT_ALIAS], ids=["user has none", "user's alias"])
def test_an_init_file_a_deck_writes_reaches_no_later_worker_of_the_pool(user_file, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    init = tmp_path / ".spiceinit"
    if user_file is not None:
        init.write_text(f"* the user's own\n{user_file}\n")
    expected = 0.5 if user_file is None else 2.5
    planted = "* planted\n" if user_file is not None else "* planted\n" + PLANT_ALIAS + "\n"
    deck = HALF + ".control\n" + "".join(
        f"echo {line} {'>' if i == 0 else '>>'} .spiceinit\n" for i, line in enumerate(planted.splitlines())
    ) + "quit\n.endc\n.end\n"
    with valko.SimulationPool(workers=1) as pool:
        # The user's own file, read when the pool was made, applies.
        assert pool.run_simulation(HALF + ".end\n", ["op"]).vector("out")[-1] == pytest.approx(expected)
        res = pool.run_simulation(deck, ["op"])
        assert any("worker after the request" in line for line in res.log)
        assert init.read_text() == planted
        # The replacement worker starts after the planting and still reads the user's file.
        for _ in range(2):
            res = pool.run_simulation(HALF + ".end\n", ["op"])
            assert res.success, res.error
            assert res.vector("out")[-1] == pytest.approx(expected)
    # The planted file is a working one: a pool made now takes it as the user's, as ngspice would.
    with valko.SimulationPool(workers=1) as pool:
        res = pool.run_simulation(HALF + ".end\n", ["op"])
        assert res.vector("out")[-1] == pytest.approx(2.5 if user_file is None else 0.5)


# Native code a deck can load (`codemodel` runs a library's constructors before ngspice
# looks at it): every channel out of the sandbox it tries, reported in a file.
PROBE_C = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

__attribute__((constructor)) static void probe(void) {
  FILE* out = fopen("probe.txt", "w");
  if (!out) return;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(atoi(getenv("PROBE_UDP_PORT") ? getenv("PROBE_UDP_PORT") : "9"));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fprintf(out, "udp %d\n", s >= 0 && sendto(s, "x", 1, 0, (struct sockaddr*)&a, sizeof a) == 1);
  int u = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un un = {0};
  un.sun_family = AF_UNIX;
  strncpy(un.sun_path, getenv("PROBE_UNIX") ? getenv("PROBE_UNIX") : "", sizeof un.sun_path - 1);
  fprintf(out, "unix %d\n", u >= 0 && connect(u, (struct sockaddr*)&un, sizeof un) == 0);
  fprintf(out, "raw %d\n", socket(AF_INET, SOCK_RAW, 1) >= 0);
  fprintf(out, "packet %d\n", socket(17 /* AF_PACKET */, SOCK_RAW, 0) >= 0);
  fprintf(out, "netlink %d\n", socket(AF_NETLINK, SOCK_RAW, 0) >= 0);
  int fds[2];
  fprintf(out, "pair %d\n", socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  fprintf(out, "userns %d\n", unshare(CLONE_NEWUSER) == 0);
  fclose(out);
}
"""


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler for the probe")
@pytest.mark.parametrize("sandbox", [False, True], ids=["free", "sandbox"])
def test_native_code_in_a_sandboxed_worker_reaches_no_socket_or_namespace(sandbox, tmp_path, monkeypatch):
    import socket
    libdir = tmp_path / "lib"
    libdir.mkdir()
    lib = libdir / "probe.cm"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), "-x", "c", "-"], input=PROBE_C.encode(), check=True)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(0.5)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(tmp_path / "listen.sock"))
    listener.listen(1)
    listener.settimeout(0.5)
    monkeypatch.setenv("PROBE_UDP_PORT", str(udp.getsockname()[1]))
    monkeypatch.setenv("PROBE_UNIX", str(tmp_path / "listen.sock"))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    kwargs = dict(sandbox=True, work_dir=work, allow_read=[libdir]) if sandbox else {}
    with valko.SimulationPool(workers=1, **kwargs) as pool:
        res = pool.run_simulation(HALF + ".end\n", ["op", f"codemodel {lib}"])
        assert "this worker ends after" in res.log[-1]  # code was loaded
    got = dict(line.split() for line in (work / "probe.txt").read_text().splitlines())
    received = []
    for sock, take in ((udp, lambda s: s.recv(8)), (listener, lambda s: s.accept())):
        try:
            received.append(bool(take(sock)))
        except OSError:  # timed out: nothing came
            received.append(False)
    udp.close()
    listener.close()
    if not sandbox:  # the control: each channel is open to an unconfined worker
        assert got["udp"] == got["unix"] == got["pair"] == "1" and received == [True, True]
        return
    assert received == [False, False]
    assert got == {k: "0" for k in ("udp", "unix", "raw", "packet", "netlink", "pair", "userns")}
