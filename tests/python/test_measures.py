"""Measures and vectors of real runs through a real pool, against the ngspice program's own
output: the values it holds (printed with NGSPICE_MEAS_PRECISION=16 through param cards, or
read from its raw files), not the digits it prints by default."""

import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import valko
from spice_raw import read_raw

pytestmark = pytest.mark.skipif(shutil.which("ngspice") is None, reason="needs the ngspice program")

RC = """rc step
V1 in 0 PULSE(0 1 0.1m 0.2m 0.2m 0.3m 1m)
R1 in out 1k
C1 out 0 0.1u
.tran 5u 3m
"""
# One card of each kind ngspice measures; several print only seven digits.
CARDS = """.meas tran vmax max v(out)
.meas tran vmin min v(out) from=0.5m to=2m
.meas tran vpp pp v(out)
.meas tran vavg avg v(out)
.meas tran vrms rms v(out)
.meas tran q integ i(v1) from=0.1m to=1m
.meas tran trise when v(out)=0.5 rise=1
.meas tran tdel trig v(in) val=0.5 rise=1 targ v(out) val=0.5 rise=1
.meas tran vat find v(out) at=0.77m
.meas tran vwhen find v(out) when v(in)=0.3 fall=1
.meas tran ratio param='vmax/vpp'
"""
NAMES = re.findall(r"^\.meas tran (\w+)", CARDS, re.M)


def ngspice_batch(deck: str, tmp_path, name="deck.cir") -> str:
    path = tmp_path / name
    path.write_text(deck)
    env = dict(os.environ, NGSPICE_MEAS_PRECISION="16")
    run = subprocess.run(["ngspice", "-b", str(path)], capture_output=True, text=True, timeout=120,
                         cwd=tmp_path, env=env)
    return run.stdout + run.stderr


def printed(out: str, name: str):
    """Every value ngspice printed for `name` on its measurement lines, in order."""
    return [float(v) for v in re.findall(rf"^{re.escape(name)}\s*=\s+(\S+)", out, re.M)]


def exact_values(cards: str, tmp_path, names=NAMES):
    """What the program holds under each of `names`. A param card evaluated after all others
    prints with 17 significant digits, but reads a parameter as 16: a second card prints
    the difference, which makes up the rest."""
    probes = "".join(f".meas tran probe_{n} param='{n}'\n.meas tran rest_{n} param='{n}-probe_{n}'\n"
                     for n in names)
    out = ngspice_batch(RC + cards + probes + ".end\n", tmp_path, "probes.cir")
    return {n: printed(out, f"probe_{n}")[0] + printed(out, f"rest_{n}")[0] for n in names}, out


@pytest.fixture(scope="module")
def exact(tmp_path_factory):
    """exact_values of CARDS, and what the program printed."""
    return exact_values(CARDS, tmp_path_factory.mktemp("exact"))


@pytest.fixture(scope="module")
def pool():
    with valko.SimulationPool(workers=2) as p:
        yield p


def test_measures_are_the_programs_own_values(pool, exact, tmp_path):
    expect, out = exact
    res = pool.run_simulation(RC + CARDS + ".end\n", ["run"])
    assert res.success, res.error
    assert list(res.measures) == NAMES
    assert res.measures == expect
    # when, rms, integ and param results print with every digit asked for: the same values.
    for name in ("trise", "vrms", "q", "ratio"):
        assert res.measures[name] == printed(out, name)[0], name
    # The extremes are samples of the waveform itself: the raw file has them bit for bit.
    (plot,) = read_raw(_raw_of(RC + ".end\n", tmp_path))
    raw = plot.vectors
    assert res.measures["vmax"] == raw["v(out)"].max()
    assert res.measures["vpp"] == raw["v(out)"].max() - raw["v(out)"].min()
    # More than the printed digits: most values do not survive rounding to seven.
    rounded = [n for n, v in res.measures.items() if float(f"{v:.6e}") == v]
    assert len(rounded) <= 2, rounded
    with pytest.raises(KeyError) as exc:
        res.vector("VMAX")
    assert "; 'vmax' is a measure: see measures; available: [" in exc.value.args[0]
    # Nothing of the worker's own cards shows in the log.
    assert not [line for line in res.log if "exact" in line]
    assert [line.split()[1] for line in res.log if re.match(r"stdout \w+ +=  ", line)] == NAMES


def _raw_of(deck: str, tmp_path):
    path = tmp_path / "plain.cir"
    path.write_text(deck)
    subprocess.run(["ngspice", "-b", "-r", str(tmp_path / "plain.raw"), str(path)], capture_output=True,
                   timeout=120, cwd=tmp_path, check=True)
    return tmp_path / "plain.raw"



@pytest.mark.parametrize("digits", [None, "8", "20"])
def test_the_log_prints_measures_as_the_program_does(exact, tmp_path, monkeypatch, digits):
    # The worker asks ngspice for every digit, but its log shows the measurement lines the
    # program prints in the same environment (NGSPICE_MEAS_PRECISION or its default).
    if digits is None:
        monkeypatch.delenv("NGSPICE_MEAS_PRECISION", raising=False)
    else:
        monkeypatch.setenv("NGSPICE_MEAS_PRECISION", digits)
    expect, _ = exact
    deck = tmp_path / "shown.cir"
    deck.write_text(RC + CARDS + ".end\n")
    out = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True, timeout=120,
                         cwd=tmp_path).stdout

    def measure_lines(lines):
        return [line.strip() for line in lines if re.match(r"(\w+) +=  ", line) and line.split()[0] in NAMES]

    program = measure_lines(out.splitlines())
    assert len(program) == len(NAMES)
    with valko.SimulationPool(workers=1) as pool:
        res = pool.run_simulation(RC + CARDS + ".end\n", ["run"])
    assert res.success, res.error
    assert measure_lines(line[len("stdout "):] for line in res.log if line.startswith("stdout ")) == program
    assert res.measures == expect

NOISE = """noise source
V1 in 0 DC 0 AC 1
R1 in out 1k
R2 out 0 1k
.meas ac gmax max vm(out)
.end
"""


@pytest.mark.parametrize("netlist, commands, printed_line, measures", [
    # rusage prints "Stack = 0 bytes.", print and echo lines of name = number
    (RC + ".meas tran vmax max v(out)\n.end\n",
     ["run", "rusage", "print mean(v(out))", "echo Time = 1e-9", "echo vmax = 7", "print vmax"],
     "Stack = 0 bytes", ["vmax"]),
    (NOISE, ["noise v(out) v1 dec 5 1 1k", "setplot noise2", "print inoise_total onoise_total"],
     "inoise_total = ", []),
    (NOISE, ["ac dec 5 1 1k", "print vm(out)[0]", "rusage"], "Stack = 0 bytes", ["gmax"]),
])
def test_printed_lines_are_not_measures(pool, netlist, commands, printed_line, measures):
    res = pool.run_simulation(netlist, commands)
    assert any(printed_line in line for line in res.log), res.log
    assert list(res.measures) == measures


def test_repeated_names_keep_every_result(pool, tmp_path):
    cards = (".meas tran vat find v(out) at=0.5m\n"
             ".meas tran vat find v(out) at=1.5m\n"
             ".meas tran tw when v(out)=0.3 rise=1\n"
             ".meas tran tw when v(out)=0.3 fall=1\n")
    control = ".control\nrun\nmeas tran pk max v(out)\nmeas tran pk min v(out)\n.endc\n"
    out = ngspice_batch(RC + cards + control + ".end\n", tmp_path)
    held, _ = exact_values(cards, tmp_path, ("vat", "tw"))
    res = pool.run_simulation(RC + cards + ".end\n", ["run", "meas tran pk max v(out)", "meas tran pk min v(out)"])
    assert res.success, res.error
    assert list(res.measures) == ["vat", "vat#2", "tw", "tw#2", "pk", "pk#2"]
    vat, tw, pk = printed(out, "vat"), printed(out, "tw"), printed(out, "pk")
    # ngspice keeps only the last result of a name: earlier ones are what it printed
    # (seven digits for find, all of them for when), the last one is exact.
    assert res.measures["vat"] == vat[0] and res.measures["tw"] == tw[0]
    assert res.measures["vat#2"] == held["vat"] != vat[1]
    assert res.measures["tw#2"] == held["tw"] == tw[1]
    # Interactive meas results are vectors holding the printed value.
    assert [res.measures["pk"], res.measures["pk#2"]] == pk
    np.testing.assert_array_equal(res.vector("pk"), [pk[1]])


NUMBERED = """numbered
V1 1 0 DC 2 AC 1 PULSE(0 2 0 0.1m 0.1m 1 2)
R1 1 2 1k
C1 2 0 0.1u
R2 2 0 1k
.end
"""


def test_let_and_meas_vectors_of_a_single_plot(pool, tmp_path):
    control = (".control\ntran 10u 1m\nlet g = v(2)*2 - v(1)\nmeas tran imax max i(v1)\n"
               f"write {tmp_path}/tran.raw time v(1) v(2) i(v1) g\nset numdgt=17\nprint imax\n.endc\n")
    out = ngspice_batch(NUMBERED.replace(".end\n", control + ".end\n"), tmp_path)
    (plot,) = read_raw(tmp_path / "tran.raw")
    raw = plot.vectors
    res = pool.run_simulation(NUMBERED, ["tran 10u 1m", "let g = v(2)*2 - v(1)", "meas tran imax max i(v1)"])
    assert res.success, res.error
    assert res.plots() == ["tran1"]
    assert {"g", "imax"} <= set(res.vector_names())
    for name, samples in raw.items():  # the program's names: time, v(1), v(2), i(v1), g
        assert res.vector(name).tobytes() == samples.tobytes(), name
    imax = float(re.search(r"^imax = (\S+)", out, re.M).group(1))
    np.testing.assert_array_equal(res.vector("IMAX"), [imax])
    assert res.measures == {"imax": imax}
    assert list(res.vectors()) == res.vector_names()


def test_every_plot_of_a_run_by_the_names_users_type(pool, tmp_path):
    control = "".join(f"{cmd}\nwrite {tmp_path}/{i}.raw\n"
                      for i, cmd in enumerate(["op", "ac dec 5 1 1k", "tran 10u 1m"]))
    ngspice_batch(NUMBERED.replace(".end\n", f".control\n{control}.endc\n.end\n"), tmp_path)
    plots = [read_raw(tmp_path / f"{i}.raw")[0].vectors for i in range(3)]
    res = pool.run_simulation(NUMBERED, ["op", "ac dec 5 1 1k", "tran 10u 1m"])
    assert res.success, res.error
    assert res.plots() == ["tran1", "ac1", "op1"]
    for plot, raw in zip(["op1", "ac1", "tran1"], plots):
        assert len(res.vectors(plot=plot)) == len(raw)
        for name, samples in raw.items():  # v(1), i(v1): ngspice stores V(1), v1#branch
            for asked in (name, name.upper()):
                got = (res.complex_vector(asked, plot=plot) if samples.dtype == np.complex128
                       else res.vector(asked, plot=plot))
                assert got.tobytes() == samples.tobytes(), (plot, asked)
    # A plot's vectors come whole: complex ones with their imaginary parts.
    assert res.vectors(plot="ac1")["V(2)"].tobytes() == plots[1]["v(2)"].tobytes()
    # The newest plot answers by default.
    assert res.vector("v(2)").tobytes() == plots[2]["v(2)"].tobytes()
    assert res.vectors()["V(2)"].tobytes() == plots[2]["v(2)"].tobytes()
    with pytest.raises(KeyError) as exc:
        res.vectors(plot="dc1")
    assert exc.value.args[0] == 'plot \'dc1\' not found; plots: ["tran1", "ac1", "op1"]'



def test_a_control_block_gives_what_the_same_commands_give(pool):
    commands = ["tran 10u 1m", "let g = v(2)*2 - v(1)", "meas tran imax max i(v1)", "meas tran t1 when v(2)=0.5"]
    deck = NUMBERED.replace(".end\n", ".meas tran vmax max v(2)\n.control\n" + "\n".join(commands) + "\n.endc\n.end\n")
    by_commands = pool.run_simulation(NUMBERED.replace(".end\n", ".meas tran vmax max v(2)\n.end\n"), commands)
    by_block = pool.run_simulation(deck, [])
    for res in (by_commands, by_block):
        assert res.success, res.error
        assert list(res.measures) == ["vmax", "imax", "t1"]
        assert {"g", "imax", "t1"} <= set(res.vector_names())
    assert by_block.measures == by_commands.measures
    assert by_block.vector_names() == by_commands.vector_names()
    for name in by_block.vector_names():
        assert by_block.vector(name).tobytes() == by_commands.vector(name).tobytes(), name
