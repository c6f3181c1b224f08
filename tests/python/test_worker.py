"""The worker program end to end: real tarpex processes running real ngspice."""

import json
import os
import subprocess

import pytest

from wire import PY_WORKER, TARPEX, Worker, read_frame

RC = """rc filter
V1 in 0 DC 0 PULSE(0 1 0 1u 1u 1 2)
R1 in out 1k
C1 out 0 1u
.meas tran vend find v(out) at=4m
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


@pytest.mark.parametrize("netlist, commands", [
    ("t\nR1 1 0 1k\nV1 1 0 1\n.END\n\n  \n", ["op"]),
    ("t\nR1 1 0 1k\nV1 1 0 1\n", ["op"]),  # no .end at all
    ("t\nR1 1 0 1k\nV1 1 0 1\n.end\n* trailing comment\n", ["op"]),
    # Cards after .end count, as in ngspice: an element and a .control block.
    ("t\nR1 1 0 1k\n.end\nV1 1 0 1\n.control\nop\n.endc\n", []),
])
def test_decks_load_as_ngspice_reads_them(worker, netlist, commands):
    hdr, vecs = worker.request("e", netlist, commands)
    assert hdr["success"] is True, hdr.get("error")
    assert vecs["V(1)"] == [1.0] and vecs["v1#branch"] == [-1e-3]


@pytest.mark.parametrize("netlist", ["", "t\n.end\n", "t\n.end\n.end\n"])
def test_a_deck_without_elements_is_refused(worker, netlist):
    hdr, _ = worker.request("e", netlist, ["op"])
    assert hdr["success"] is False
    assert hdr["log"] == ["the circuit has no elements"]
    assert hdr["error"] == "the circuit has no elements"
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


def test_missing_library_is_fatal():
    env = dict(os.environ, NGSPICE_LIBRARY_PATH="/nonexistent/libngspice.so")
    w = Worker(env=env)
    code, rest, err = w.close()
    assert code == 1 and rest == b""
    assert err.strip().splitlines()[-1].startswith(
        "[worker] fatal error: failed to load libngspice: /nonexistent/libngspice.so")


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


# ---- failures ngspice reports only in words, and requests that used to end the worker

DIVIDER = "div\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 1k\n.end\n"


def ngspice_b(deck, tmp_path):
    """The ngspice program's own output for a deck, as the oracle."""
    path = tmp_path / "deck.cir"
    path.write_text(deck)
    p = subprocess.run(["ngspice", "-b", str(path)], capture_output=True, text=True, timeout=60)
    return p.stdout + p.stderr


@pytest.mark.parametrize("commands, control, bad", [
    (["trann 1n 1u"], None, "trann"),
    (["op", "frobnicate"], None, "frobnicate"),
    (["op"], "frobnicate", "frobnicate"),
])
def test_misspelled_command_is_a_failure(worker, tmp_path, commands, control, bad):
    netlist = DIVIDER
    if control:
        netlist = netlist.replace(".end\n", f".control\n{control}\n.endc\n.end\n")
    hdr, _ = worker.request("m", netlist, commands)
    said = f"{bad}: no such command available in ngspice"
    assert said in ngspice_b(DIVIDER.replace(".end\n", f".control\n{bad}\n.endc\n.end\n"), tmp_path)
    assert hdr["success"] is False
    assert said in hdr["error"]
    # The instance is unharmed.
    hdr, vecs = worker.request("n", DIVIDER, ["op"])
    assert hdr["success"] and vecs["out"] == [0.5]


def test_failed_measure_is_a_failure_that_names_it(worker, tmp_path):
    deck = RC.replace(".end\n", ".meas tran never when v(out)=5\n.meas tran nosuch find v(nonode) at=1m\n.end\n")
    oracle = ngspice_b(deck.replace(".end\n", ".tran 10u 5m\n.end\n"), tmp_path)
    assert "never  when(WHEN) : out of interval" in oracle and "never when v(out)=5 failed!" in oracle
    hdr, vecs = worker.request("fm", deck, ["tran 10u 5m"])
    assert hdr["success"] is False
    # The library writes only the tail of the program's reason on its error stream.
    assert "measure 'never' failed: out of interval" in hdr["error"]
    assert "measure 'nosuch' failed: Error: no such vector as v(nonode)." in hdr["error"]
    # What did work is still returned.
    assert [m[0] for m in hdr["measures"]] == ["vend"]
    assert len(vecs["out"]) > 100


def test_missing_model_error_carries_ngspice_cause(worker, tmp_path):
    deck = "t\nVd d 0 1\nVg g 0 1\nM1 d g 0 0 nmos_x W=1u L=1u\n.end\n"
    oracle = ngspice_b(deck.replace(".end\n", ".op\n.end\n"), tmp_path)
    causes = [line.strip() for line in oracle.splitlines() if "find model" in line or "modelname" in line]
    assert causes == ["warning, can't find model 'nmos_x' from line", "could not find a valid modelname"]
    hdr, _ = worker.request("mm", deck, ["op"])
    assert hdr["success"] is False
    assert all(c in hdr["error"] for c in causes), hdr["error"]
    assert "Error on line 4" in hdr["error"] and "m1 d g 0 0 nmos_x w=1u l=1u" in hdr["error"]


def test_interactive_dc_finds_sources_as_batch_mode_does(worker, tmp_path):
    deck = "t\nVg g 0 1\nRg g 0 2k\n.end\n"
    oracle = ngspice_b(deck.replace(".end\n", ".control\ndc Vg 0 1 0.5\nprint i(Vg)\n.endc\n.end\n"), tmp_path)
    assert "not in the circuit" not in oracle
    hdr, vecs = worker.request("dc", deck, ["dc Vg 0 1 0.5"])
    assert hdr["success"], hdr.get("error")
    assert vecs["v-sweep"] == pytest.approx([0.0, 0.5, 1.0])
    assert vecs["vg#branch"] == pytest.approx([0.0, -0.25e-3, -0.5e-3])


def test_empty_circuit_is_refused_and_the_worker_goes_on(worker):
    for netlist in ["t\n.end\n", "t\n* only a comment\n.options temp=30\n.end\n"]:
        hdr, vecs = worker.request("e", netlist, ["op"])
        assert hdr["success"] is False and vecs == {}
        assert hdr["error"] == "the circuit has no elements"
    hdr, vecs = worker.request("n", DIVIDER, ["op"])
    assert hdr["success"] and vecs["out"] == [0.5]


def test_non_utf8_line_is_answered_and_the_next_served(worker):
    worker.proc.stdin.write(b'{"id":"\xff","netlist":"x","commands":[]}\n')
    worker.proc.stdin.flush()
    hdr, _ = read_frame(worker.proc.stdout)
    assert hdr["id"] == "unknown" and hdr["success"] is False
    assert hdr["error"] == "parse error: request line is not valid UTF-8"
    hdr, vecs = worker.request("n", DIVIDER, ["op"])
    assert hdr["id"] == "n" and vecs["out"] == [0.5]


@pytest.mark.parametrize("commands, control", [
    (["op", "quit", "tran 1u 1m"], None),
    (["op", "EXIT"], None),
    (["tran 1u 1m"], "op\nquit\nprint v(out)"),  # the commands would run after the block
])
def test_quit_ends_the_request_with_its_results_then_the_worker(commands, control):
    netlist = DIVIDER
    if control:
        netlist = netlist.replace(".end\n", f".control\n{control}\n.endc\n.end\n")
    w = Worker()
    # A second request already waiting behind the quitting one is not served.
    req = {"id": "q", "netlist": netlist, "commands": commands}
    nxt = {"id": "after", "netlist": DIVIDER, "commands": ["op"]}
    w.proc.stdin.write((json.dumps(req) + "\n" + json.dumps(nxt) + "\n").encode())
    w.proc.stdin.flush()
    hdr, vecs = read_frame(w.proc.stdout)
    assert hdr["id"] == "q" and hdr["worker_exits"] is True
    assert hdr["success"] is True, hdr.get("error")
    assert vecs["out"] == [0.5]
    code, rest, err = w.close()
    assert (code, rest) == (0, b""), err


@pytest.mark.parametrize("commands, control, lasting", [
    (["set filetype=ascii", "op"], None, "set filetype=ascii"),
    (["op"], "  Alias pv print v(out)\npv", "Alias pv print v(out)"),
    (["op"], "if 0\nquit 1\nend\nsetseed 3", "setseed 3"),  # a quit that does not run
])
def test_a_request_that_changes_ngspice_beyond_its_circuit_ends_its_worker(commands, control, lasting):
    netlist = DIVIDER
    if control:
        netlist = netlist.replace(".end\n", f".control\n{control}\n.endc\n.end\n")
    w = Worker()
    hdr, vecs = w.request("s", netlist, commands)
    assert hdr["success"] is True and hdr["worker_exits"] is True, hdr.get("error")
    assert vecs["out"] == [0.5]
    assert hdr["log"][-1] == f"'{lasting}' outlasts the request in ngspice: this worker ends after it"
    code, rest, err = w.close()
    assert (code, rest) == (0, b""), err
    # alter changes the circuit only, which the next request removes: the worker stays.
    w = Worker()
    hdr, vecs = w.request("a", DIVIDER, ["alter R2 3k", "op"])
    assert "worker_exits" not in hdr and vecs["out"] == [0.75]
    hdr, vecs = w.request("b", DIVIDER, ["op"])
    assert vecs["out"] == [0.5]
    w.close()


def test_pipelined_requests_are_answered_in_order(worker):
    lines = [json.dumps({"id": f"p{k}", "netlist": DIVIDER.replace("R2 out 0 1k", f"R2 out 0 {k + 1}k"),
                         "commands": ["op"]}) for k in range(6)]
    lines.insert(3, "{broken")
    worker.proc.stdin.write(("\n".join(lines) + "\n").encode())
    worker.proc.stdin.flush()
    got = [read_frame(worker.proc.stdout) for _ in range(7)]
    assert [h["id"] for h, _ in got] == ["p0", "p1", "p2", "unknown", "p3", "p4", "p5"]
    for k, (h, v) in enumerate(g for g in got if g[0]["id"] != "unknown"):
        assert "worker_exits" not in h
        assert v["out"] == [pytest.approx((k + 1) / (k + 2), rel=1e-12)]


def test_quit_from_a_sourced_file_ends_the_worker_cleanly(tmp_path):
    # The worker cannot see this quit coming: ngspice runs it and frees its plots, so the
    # worker answers with the log alone and calls ngspice no more.
    sub = tmp_path / "sub.cir"
    sub.write_text("sub\nV1 a 0 1\nR1 a 0 1k\n.control\nop\nquit\n.endc\n.end\n")
    w = Worker()
    hdr, vecs = w.request("s", DIVIDER, ["op", f"source {sub}", "op"])
    assert hdr["worker_exits"] is True and vecs == {}
    assert hdr["log"][-1] == "ngspice was asked to quit; this worker ends after the request"
    code, rest, err = w.close()
    assert (code, rest) == (0, b""), err
