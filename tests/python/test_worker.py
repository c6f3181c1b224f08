"""The worker program end to end: real tarpex processes running real ngspice."""

import json
import os

import pytest

from wire import PY_WORKER, TARPEX, Worker, read_frame

RC = """rc filter
V1 in 0 DC 0 PULSE(0 1 0 1u 1u 1 2)
R1 in out 1k
C1 out 0 1u
.meas tran vend find v(out) at=4m
.meas tran never when v(out)=5
.end
"""
AC = """lowpass
V1 1 0 DC 0 AC 1
R1 1 2 1k
C1 2 0 1u
.end
"""


@pytest.fixture
def worker():
    w = Worker()
    yield w
    w.close()


def test_transient_names_scale_and_measures(worker):
    hdr, vecs = worker.request("t1", RC, ["tran 10u 5m"])
    assert hdr["id"] == "t1" and hdr["success"] is True
    assert "error" not in hdr
    names = [v["name"] for v in hdr["vecs"]]
    assert set(names) == {"time", "in", "out", "v1#branch"}
    assert [v["name"] for v in hdr["vecs"] if v["is_scale"]] == ["time"]
    t, out = vecs["time"], vecs["out"]
    assert len(t) == len(out) > 100
    # v(out) at 4 ms of an RC (tau = 1 ms) charged from 0: 1 - exp(-4) within the step.
    assert hdr["measures"][0][0] == "vend"
    assert hdr["measures"][0][1] == pytest.approx(1 - 2.718281828 ** -4, rel=1e-3)
    # A .meas that fails ("never = FAILED") yields no measure.
    assert [m[0] for m in hdr["measures"]] == ["vend"]
    assert set(hdr["timing"]) == {"parse_ns", "precmd_ns", "circ_ns", "cmd_ns", "harvest_ns",
                                  "write_ns", "destroy_ns", "fs_write_ns"}
    assert hdr["timing"]["write_ns"] == 0 and hdr["timing"]["cmd_ns"] > 0


def test_several_plots_are_qualified_and_selectable(worker):
    hdr, vecs = worker.request("t2", RC, ["op", "tran 10u 5m"])
    assert hdr["success"]
    names = [v["name"] for v in hdr["vecs"]]
    assert all("." in n for n in names)
    assert {"tran1.time", "op1.out", "tran1.out"} <= set(names)
    assert not any(v["is_scale"] for v in hdr["vecs"])
    # A plot-qualified request selects that plot's vector only; a bare name matches in each plot.
    hdr, vecs = worker.request("t3", RC, ["op", "tran 10u 5m"], return_vectors=["OP1.OUT"])
    assert [v["name"] for v in hdr["vecs"]] == ["op1.out"]
    assert len(vecs["op1.out"]) == 1
    hdr, _ = worker.request("t4", RC, ["op", "tran 10u 5m"], return_vectors=["out"])
    assert sorted(v["name"] for v in hdr["vecs"]) == ["op1.out", "tran1.out"]


def test_return_vectors_ignores_case_and_ac_is_complex(worker):
    hdr, vecs = worker.request("ac", AC, ["ac dec 5 10 100k"], return_vectors=["FREQUENCY", "V(2)", "nope"])
    assert hdr["success"]
    assert [(v["name"], v["is_complex"], v["is_scale"]) for v in hdr["vecs"]] == [
        ("V(2)", True, False), ("frequency", True, True)]
    f = [z.real for z in vecs["frequency"]]
    h = vecs["V(2)"]
    # First-order low-pass, corner 1/(2 pi RC) = 159.15 Hz.
    for fi, hi in zip(f, h):
        expected = 1 / complex(1, 2 * 3.141592653589793 * fi * 1e3 * 1e-6)
        assert abs(hi - expected) < 1e-9


@pytest.mark.parametrize("netlist, passes", [
    ("t\nR1 1 0 1k\nV1 1 0 1\n.END\n\n  \n", True),
    ("t\nR1 1 0 1k\nV1 1 0 1\n.endx\n", False),
    ("t\nR1 1 0 1k\nV1 1 0 1\n.end\n* trailing comment\n", False),
    ("", False),
])
def test_end_check(worker, netlist, passes):
    hdr, _ = worker.request("e", netlist, ["op"])
    assert hdr["success"] is passes
    if not passes:
        assert hdr["log"] == ["netlist must end with .end"]
        assert hdr["error"] == "netlist does not end with .end"
        assert hdr["vecs"] == [] and hdr["measures"] == []
        t = hdr["timing"]
        assert t["precmd_ns"] == t["circ_ns"] == t["cmd_ns"] == 0


@pytest.mark.parametrize("subdir", ["plain", "with space"])
def test_chdir_precommand_runs_the_request_in_a_read_only_directory(worker, tmp_path, subdir):
    # A relative include resolves in the given directory; nothing is written there, so a
    # read-only kit directory serves, and the worker goes back to its own directory.
    work = tmp_path / "a" / "b" / subdir
    work.mkdir(parents=True)
    (work / "r.inc").write_text("R1 in out 1k\n")
    netlist = RC.replace("R1 in out 1k\n", ".include r.inc\n")
    os.chmod(work, 0o555)
    try:
        hdr, vecs = worker.request("cd-1", netlist, ["tran 10u 5m"], pre_commands=[f"chdir:{work}"])
    finally:
        os.chmod(work, 0o755)
    assert hdr["success"], hdr["log"]
    assert "out" in vecs and hdr["timing"]["fs_write_ns"] == 0
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == [
        "a", "a/b", f"a/b/{subdir}", f"a/b/{subdir}/r.inc"]
    assert not any("chdir" in line for line in hdr["log"])  # never sent to ngspice
    # The next request runs where the worker started: the include is not found there.
    hdr, _ = worker.request("cd-2", netlist, ["tran 10u 5m"])
    assert hdr["success"] is False


def test_chdir_to_a_missing_directory_fails_the_request(worker, tmp_path):
    hdr, _ = worker.request("cd-3", RC, ["op"], pre_commands=[f"chdir:{tmp_path}/missing"])
    assert hdr["success"] is False
    assert hdr["error"] == f"cannot change to directory {tmp_path}/missing: No such file or directory (os error 2)"
    hdr, _ = worker.request("cd-4", RC, ["op"])
    assert hdr["success"]


def test_failed_load_carries_ngspice_lines(worker):
    # Parameters a kit's global file would define, missing.
    hdr, _ = worker.request("l", "t\nR1 in 0 {rmissing}\nV1 in 0 1\n.end\n", ["op"])
    assert hdr["success"] is False
    assert "Undefined parameter [rmissing]" in hdr["error"]


def test_failed_command_stops_the_run(worker):
    hdr, vecs = worker.request("f", RC, ["tran 10u 5m", "source /nonexistent.cir", "op"])
    assert hdr["success"] is False
    assert hdr["vecs"] == [] and vecs == {}
    assert hdr["log"][-1] == "command 'source /nonexistent.cir' failed with code 1"
    assert hdr["error"]  # ngspice reported its own error line first
    assert [m[0] for m in hdr["measures"]] == ["vend"]  # still parsed from the log
    # The instance keeps working afterwards.
    hdr, _ = worker.request("g", RC, ["op"])
    assert hdr["success"]


def test_bad_circuit_and_bad_request(worker):
    hdr, _ = worker.request("c", "t\nR1 1 0 notanumber\nQ1 x y z nomodel\n.end\n", ["op"])
    assert hdr["success"] is False and hdr["error"]
    worker.send_line("{not json")
    hdr, _ = read_frame(worker.proc.stdout)
    assert hdr["id"] == "unknown" and hdr["success"] is False
    assert hdr["error"].startswith("parse error: ")
    assert hdr["log"][0].startswith("failed to parse request: ")
    worker.send_line(json.dumps({"id": "x", "commands": []}))
    hdr, _ = read_frame(worker.proc.stdout)
    assert "netlist" in hdr["error"]


def test_empty_lines_get_no_response_and_bench_summary():
    env = dict(os.environ, VALKO_WORKER_BENCH="1")
    w = Worker(env=env)
    w.send_line("")
    w.send_line("   \t")
    hdr, _ = w.request("b", RC, ["op"])
    assert hdr["id"] == "b"
    code, rest, err = w.close()
    assert code == 0 and rest == b""
    assert err.startswith(f"[worker-bench pid={w.proc.pid}] n=1 total=")
    # No complete request: no summary even when switched on.
    w = Worker(env=env)
    w.send_line("")
    code, rest, err = w.close()
    assert (code, rest) == (0, b"") and "worker-bench" not in err


@pytest.mark.parametrize("setup, expected", [
    ("badutf8", "[worker] fatal error: I/O error: stream did not contain valid UTF-8"),
    ("nolib", "[worker] fatal error: failed to load libngspice: /nonexistent/libngspice.so"),
])
def test_fatal_errors_exit_1(setup, expected):
    env = dict(os.environ)
    if setup == "nolib":
        env["NGSPICE_LIBRARY_PATH"] = "/nonexistent/libngspice.so"
    w = Worker(env=env)
    if setup == "badutf8":
        w.proc.stdin.write(b'{"id":"\xff"}\n')
    code, rest, err = w.close()
    assert code == 1 and rest == b""
    assert err.strip().splitlines()[-1].startswith(expected)


def test_python_worker_matches_tarpex():
    frames = []
    for argv in ([str(TARPEX)], PY_WORKER):
        w = Worker(argv)
        frames.append([w.request("p", RC, ["tran 10u 5m"]), w.request("q", AC, ["ac dec 5 10 100k"])])
        code, _, _ = w.close()
        assert code == 0
    (a, b) = frames
    for (ha, va), (hb, vb) in zip(a, b):
        ha.pop("timing"), hb.pop("timing")
        # ngspice prints its transient progress ("Reference value : ...") by wall-clock
        # time, so whether a run logs it depends on the machine's speed.
        for h in (ha, hb):
            h["log"] = [line for line in h["log"] if "Reference value" not in line]
        assert ha == hb
        assert va == vb


def test_clean_exit_after_an_openmp_device_model():
    # ngspice's BSIM4 runs on OpenMP threads; the worker must still exit 0 at end of input.
    bsim4 = ("t\n.model nch nmos level=14 version=4.8\nM1 d g 0 0 nch W=1u L=1u\n"
             "Vd d 0 1\nVg g 0 1\n.dc Vg 0 1 0.5\n.end\n")
    for k in range(10):
        w = Worker()
        hdr, vecs = w.request(f"b{k}", bsim4, ["run"])
        assert hdr["success"] and len(vecs["vd#branch"]) == 3
        code, rest, err = w.close()
        assert (code, rest) == (0, b""), err
