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
    assert repr(tran) == f"SimulationResult(id='tran-1', success=true, vectors={len(tran.vector_names())})"
    bad = pool.run_simulation("x\nR1 1 0 1k\n", ["op"], id="bad")
    assert repr(bad) == "SimulationResult(id='bad', success=false, vectors=0)"
    assert bad.error == "netlist does not end with .end"
    with pytest.raises(TypeError):
        valko.SimulationResult()


def test_measures_keep_the_last_of_a_name(tran):
    # Both .meas lines are named vend: the later one (t = 2 ms) wins in the dict.
    assert list(tran.measures) == ["vend"]
    assert tran.measures["vend"] == pytest.approx(1 - np.exp(-2), rel=1e-3)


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
