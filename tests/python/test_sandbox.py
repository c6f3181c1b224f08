"""Netlists are code: the pool's refusal of commands that start programs, and workers
confined with sandbox=True (Landlock and seccomp), each escape tried for real."""

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import valko
from conftest import child_workers, shared_dir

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
