"""SimulationResult accessors on results of real simulations."""

import numpy as np
import pytest

import valko

NUMBERED = "numbered\nV1 1 0 DC 2 AC 1\nR1 1 2 1k\nC1 2 0 1u\nR2 2 0 1k\n.end\n"
NAMED = """named
V1 in 0 DC 1 PULSE(0 1 0 1u 1u 1 2)
R1 in out 1k
C1 out 0 1u
.meas tran vend find v(out) at=1m
.meas tran vend find v(out) at=2m
.end
"""


@pytest.fixture(scope="module")
def pool():
    with valko.SimulationPool(workers=2) as p:
        yield p


@pytest.fixture(scope="module")
def tran(pool):
    return pool.run_simulation(NAMED, ["tran 10u 3m"], id="tran-1")


def test_properties_and_repr(tran, pool):
    assert tran.id == "tran-1" and tran.success is True and tran.error is None
    assert isinstance(tran.log, list) and all(isinstance(x, str) for x in tran.log)
    assert repr(tran) == f"SimulationResult(id='tran-1', success=True, vectors={len(tran.vector_names())})"
    bad = pool.run_simulation("x\n* no elements\n.end\n", ["op"], id="bad")
    assert repr(bad) == "SimulationResult(id='bad', success=False, vectors=0)"
    assert bad.error == "the circuit has no elements"
    with pytest.raises(TypeError):
        valko.SimulationResult()


def test_measures_keep_every_result_of_a_name(tran):
    # Both .meas lines are named vend: the first under the name, the second as vend#2.
    assert list(tran.measures) == ["vend", "vend#2"]
    assert tran.measures["vend"] == pytest.approx(1 - np.exp(-1), rel=1e-3)
    assert tran.measures["vend#2"] == pytest.approx(1 - np.exp(-2), rel=1e-3)


def test_vector_lookup_rules(pool, tran):
    out = tran.vector("out")
    assert out.dtype == np.float64 and out.ndim == 1
    np.testing.assert_array_equal(tran.vector("OUT"), out)
    np.testing.assert_array_equal(tran.vector("v(out)"), out)  # named node, asked as v(...)
    res = pool.run_simulation(NUMBERED, ["op"])
    assert "V(2)" in res.vector_names() or "2" in res.vector_names()
    v2 = res.vector("2")  # numbered node, asked bare
    np.testing.assert_array_equal(res.vector("v(2)"), v2)
    assert v2[0] == pytest.approx(1.0)


def test_missing_vector_message(tran):
    with pytest.raises(KeyError) as exc:
        tran.vector("nope")
    names = ", ".join(f'"{n}"' for n in tran.vector_names())
    assert exc.value.args[0] == f"vector 'nope' not found; available: [{names}]"
    with pytest.raises(KeyError):
        tran.complex_vector("nope")


def test_complex_vectors(pool, tran):
    with pytest.raises(ValueError) as exc:
        tran.complex_vector("out")
    assert str(exc.value) == "vector 'out' has no complex data (not an AC analysis result)"
    ac = pool.run_simulation(NUMBERED, ["ac dec 10 1 1meg"])
    h = ac.complex_vector("v(2)")
    assert h.dtype == np.complex128
    np.testing.assert_array_equal(h.real, ac.vector("v(2)"))
    f = ac.frequency_vector()
    # R1 into C1 || R2: H = R2 / (R1 + R2 + j w R1 R2 C1)
    expected = 1e3 / (2e3 + 1j * 2 * np.pi * f * 1e3 * 1e3 * 1e-6)
    np.testing.assert_allclose(h, expected, rtol=1e-9)
    assert f[0] == pytest.approx(1.0) and f[-1] == pytest.approx(1e6)


def test_axis_vectors(pool, tran):
    t = tran.time_vector()
    assert t[0] == 0 and t[-1] == pytest.approx(3e-3)
    op = pool.run_simulation(NUMBERED, ["op"])
    assert op.time_vector().size == 0 and op.frequency_vector().size == 0
    np.testing.assert_array_equal(op.sweep_vector(), op.vector(op.vector_names()[0]))
    dc = pool.run_simulation(NUMBERED, ["dc v1 0 1 0.25"])
    np.testing.assert_allclose(dc.sweep_vector(), [0, 0.25, 0.5, 0.75, 1.0])
    two = pool.run_simulation(NAMED, ["op", "tran 10u 3m"])
    assert two.time_vector().size == t.size  # plot-qualified "tran1.time"


def test_arrays_are_fresh_copies(tran):
    d = tran.vectors_dict()
    assert list(d) == tran.vector_names()
    d["out"][:] = -1
    tran.vector("out")[:] = -1
    assert tran.vector("out")[-1] > 0.9


@pytest.fixture(scope="module")
def three(pool):
    """One run of three analyses: ngspice keeps a plot for each."""
    res = pool.run_simulation(NUMBERED, ["op", "dc v1 0 1 0.5", "ac lin 3 1 1k"])
    assert res.success, res.error
    return res


def test_several_analyses_name_the_newest_plot_by_default(three):
    assert three.plots() == ["ac1", "dc1", "op1"]
    assert all("." in n for n in three.vector_names())
    # v(2) in each plot: ac at three frequencies, dc at three source values, op at one point.
    assert three.vector("v(2)").size == 3
    np.testing.assert_array_equal(three.vector("v(2)"), three.vector("ac1.V(2)"))
    np.testing.assert_allclose(three.vector("2", plot="dc1"), [0.0, 0.25, 0.5])
    np.testing.assert_allclose(three.vector("op1.v(2)"), [1.0])
    np.testing.assert_allclose(three.vector("v(2)", plot="OP1"), [1.0])
    assert three.complex_vector("v(2)").dtype == np.complex128
    with pytest.raises(ValueError, match="no complex data"):
        three.complex_vector("v(2)", plot="op1")


@pytest.mark.parametrize("commands, name, plot, expect", [
    # ngspice's own name for the current through a source, and i(...) for it
    (["op"], "i(v1)", None, [-1e-3]),
    (["op"], "I(V1)", None, [-1e-3]),
    (["op"], "v1#branch", None, [-1e-3]),
    (["op", "dc v1 0 1 0.5"], "i(v1)", "op1", [-1e-3]),
    (["op", "dc v1 0 1 0.5"], "i(v1)", None, [0.0, -0.25e-3, -0.5e-3]),
    # differences of two nodes, node 0 being ground
    (["op"], "v(1,2)", None, [1.0]),
    (["op"], "v( 2 , 1 )", None, [-1.0]),
    (["op"], "v(2,0)", None, [1.0]),
    (["op"], "v(0,2)", None, [-1.0]),
    (["op", "dc v1 0 1 0.5"], "v(1,2)", None, [0.0, 0.25, 0.5]),
    (["op", "dc v1 0 1 0.5"], "v(1,2)", "op1", [1.0]),
])
def test_current_and_difference_names(pool, commands, name, plot, expect):
    res = pool.run_simulation(NUMBERED, commands)
    np.testing.assert_allclose(res.vector(name, plot=plot), expect, rtol=1e-9, atol=1e-15)


def test_difference_of_complex_vectors(pool, tran):
    ac = pool.run_simulation(NUMBERED, ["ac dec 5 1 1k"])
    d = ac.complex_vector("v(1,2)")
    np.testing.assert_array_equal(d, ac.complex_vector("v(1)") - ac.complex_vector("v(2)"))
    np.testing.assert_array_equal(ac.vector("v(1,2)"), d.real)
    np.testing.assert_array_equal(tran.vector("v(in, out)"), tran.vector("in") - tran.vector("out"))


@pytest.mark.parametrize("name, plot, message", [
    ("v(1,nope)", None, "vector 'v(1,nope)' not found in the newest plot 'dc1'; available: ["),
    ("i(r1)", None, "vector 'i(r1)' not found in the newest plot 'dc1'; available: ["),
    ("v(0,0)", None, "vector 'v(0,0)' not found in the newest plot 'dc1'; available: ["),
    ("v(1,2,3)", None, "vector 'v(1,2,3)' not found in the newest plot 'dc1'; available: ["),
    ("time", "dc1", "vector 'time' not found in plot 'dc1'; available: ["),
    ("v(2)", "tran1", 'plot \'tran1\' not found; plots: ["dc1", "op1"]'),
])
def test_lookup_failures_name_where_they_looked(pool, name, plot, message):
    res = pool.run_simulation(NUMBERED, ["op", "dc v1 0 1 0.5"])
    with pytest.raises(KeyError) as exc:
        res.vector(name, plot=plot)
    assert exc.value.args[0].startswith(message)


def test_plot_of_a_one_analysis_result(pool, tran):
    assert tran.plots() == ["tran1"]
    np.testing.assert_array_equal(tran.vector("out", plot="TRAN1"), tran.vector("out"))
    assert list(tran.vectors(plot="tran1")) == list(tran.vectors()) == tran.vector_names()
    with pytest.raises(KeyError) as exc:
        tran.vector("out", plot="op1")
    assert exc.value.args[0] == 'plot \'op1\' not found; plots: ["tran1"]'


@pytest.mark.parametrize("netlist, commands, cause", [
    ("x\n* no elements\n.end\n", ["op"], "the circuit has no elements"),
    (NUMBERED, ["source /nonexistent/x.cir", "op"], "/nonexistent/x.cir"),
])
def test_missing_vector_after_a_failed_run_says_the_run_failed(pool, netlist, commands, cause):
    res = pool.run_simulation(netlist, commands)
    assert not res.success
    for lookup in (res.vector, res.complex_vector):
        with pytest.raises(KeyError) as exc:
            lookup("v(2)")
        msg = exc.value.args[0]
        assert msg.startswith("vector 'v(2)' not found; the simulation failed: ")
        assert cause in msg and msg.endswith("; available: []")


def test_results_pickle_bit_identically(pool, tran, three):
    import pickle
    ac = pool.run_simulation(NUMBERED, ["ac dec 5 1 1k"])
    bad = pool.run_simulation(NUMBERED, ["source /nonexistent/x.cir"])
    for res in (tran, three, ac, bad):
        copy = pickle.loads(pickle.dumps(res))
        assert (copy.id, copy.success, copy.error, copy.log, repr(copy)) == (res.id, res.success, res.error,
                                                                          res.log, repr(res))
        assert list(copy.measures.items()) == list(res.measures.items())
        assert copy.vector_names() == res.vector_names() and copy.plots() == res.plots()
        for name in res.vector_names():
            assert copy.vector(name).tobytes() == res.vector(name).tobytes()
        np.testing.assert_array_equal(copy.time_vector(), res.time_vector())
    c = pickle.loads(pickle.dumps(ac))
    assert c.complex_vector("v(2)").tobytes() == ac.complex_vector("v(2)").tobytes()
    assert list(tran.measures) == ["vend", "vend#2"]


def test_result_crosses_to_another_process(tran):
    import pickle
    import subprocess
    import sys
    code = ("import pickle, sys, valko\n"
            "res = pickle.loads(sys.stdin.buffer.read())\n"
            "sys.stdout.buffer.write(pickle.dumps((repr(res), res.vector('v(out)').tobytes(), res)))\n")
    run = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(tran), capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr.decode()
    text, samples, back = pickle.loads(run.stdout)
    assert text == repr(tran) and samples == tran.vector("out").tobytes()
    assert back.vector("out").tobytes() == samples and back.measures == tran.measures


def test_state_without_a_plot_list_still_reads(three, tran):
    # Results pickled before results listed their plots: the plots show in the names.
    for res, plots in ((three, ["ac1", "dc1", "op1"]), (tran, [])):
        state = res.__getstate__()
        assert state[0] == 2 and state[8] == (plots or ["tran1"])
        old = valko.SimulationResult.__new__(valko.SimulationResult)
        old.__setstate__((1,) + state[1:8])
        assert old.plots() == plots and old.vector_names() == res.vector_names()
        np.testing.assert_array_equal(old.vector("v(2)" if plots else "out"), res.vector("v(2)" if plots else "out"))
    with pytest.raises(ValueError, match="unknown pickled state"):
        valko.SimulationResult.__new__(valko.SimulationResult).__setstate__((3,) + state[1:])
