"""ngspice's own regression decks through the pool, against the ngspice program.

Every deck under ngspice's tests/ that the program completes in batch mode
(`ngspice -b -r out.raw deck`, run in the deck's directory, exit status 0 within the time
limit) is run unchanged through SimulationPool with the command batch mode runs after
loading ("run"), in the same directory. Every vector of the program's raw file must come
back bit for bit, every measure the program prints (`ngspice -b deck`) must come back, in
its order and with the same printed value, and the pool's log must print what the program printed (less the
lines ngspice's own regression check leaves out): decks that end in `quit` leave no raw
file, and what they print is their result. The decks run on a copy of the tree: some
write files.

By default a representative subset runs; VALKO_NGSPICE_DECKS=all runs the whole corpus
and prints the count and every deck that differs with the reason.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np
import pytest

import valko
from spice_raw import RawPlot, read_raw

SOURCE = Path(__file__).resolve().parents[2] / "third_party" / "ngspice"
TESTS = SOURCE / "tests"
NGSPICE = shutil.which("ngspice") or "ngspice"
PROGRAM_LIMIT = 60.0  # seconds for one program run; a deck that takes longer is not counted
FULL = os.environ.get("VALKO_NGSPICE_DECKS", "") == "all"

# A few decks of each kind: dot analyses only (one and several plots, real and complex),
# measures, .control blocks ending in quit, a .control block after .end, no .end at all,
# relative .include and .lib files, decks that make ngspice fault outside batch mode.
SUBSET = ["tests/" + d for d in [
    "filters/lowpass.cir", "general/rc.cir", "general/mosamp.cir", "resistance/res_array.cir",
    "polezero/simplepz.cir", "transient/fourbitadder.cir", "bsim3soipd/t3.cir",
    "regression/lib-processing/ex1a.cir", "regression/lib-processing/ex3a.cir",
    "regression/misc/alter-vec.cir", "regression/misc/asrc-tc-1.cir", "regression/parser/minus-minus.cir",
    "regression/temper/temper-1.cir", "regression/func/func-1.cir", "regression/sens/sens-dc-1.cir",
    "regression/subckt-processing/global-1.cir", "sensitivity/diffpair.cir", "general/diffpair.cir",
    "transmission/txl1_1_line.cir",
]] + ["examples/measure/" + d for d in [
    "simple-meas-tran.sp", "rc-meas-ac.sp", "mos-meas-dc.sp", "mos-meas-dc-control.sp", "inv-meas-tran-control.sp",
]]

pytestmark = [
    pytest.mark.skipif(not TESTS.is_dir(), reason="ngspice's source tree is not unpacked under third_party"),
    pytest.mark.skipif(shutil.which("ngspice") is None, reason="the ngspice program is the oracle"),
]


# ------------------------------------------------------------------ the program

@dataclass
class ProgramRun:
    completed: bool
    why: str = ""
    plots: List[RawPlot] = field(default_factory=list)
    measures: List[Tuple[str, str]] = field(default_factory=list)  # name, printed value
    stdout: str = ""
    stderr: str = ""
    printed: List[str] = field(default_factory=list)  # what the -r run printed, as compared


TAKES_MEASURES = re.compile(r"^\s*\.?meas", re.I | re.M)
MEASURE_CARDS = re.compile(r"^\s*\.meas", re.I | re.M)
MEASURE_COMMANDS = re.compile(r"^\s*meas(?:ure)?\s+\S+\s+(\S+)", re.I | re.M)
NUMBER = r"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)(?:\s|$)"
MEASURE_LINE = re.compile(r"^(\S+)\s*=\s+" + NUMBER)
# What a meas command prints ("%-20s=  value"); `print` writes "name = value".
COMMAND_LINE = re.compile(r"^(\S+?)\s*=\s\s+" + NUMBER)


def printed_measures(out: str, commands: Optional[List[str]] = None) -> List[Tuple[str, str]]:
    """The measures ngspice printed, in its order: the lines under each "Measurements for"
    heading, and those of the `meas` commands measuring a name of `commands`."""
    asked = {n.lower() for n in commands or []}
    found: List[Tuple[str, str]] = []
    lines = out.splitlines()
    k = 0
    while k < len(lines):
        line = lines[k].strip()
        if line.startswith("Measurements for"):
            k += 2
            while k < len(lines) and lines[k].strip():
                m = MEASURE_LINE.match(lines[k].strip())
                if m:
                    found.append((m.group(1), m.group(2)))
                k += 1
            continue
        m = COMMAND_LINE.match(line)
        if m and m.group(1).lower() in asked:
            found.append((m.group(1), m.group(2)))
        k += 1
    return found


# Printed lines that change from run to run or machine to machine (times, sizes, dates,
# progress), or that only one side prints: the program's batch-mode notes and its
# messages about the raw file.
VOLATILE = re.compile(r"CPU|[Ee]lapsed|time \(seconds\)| time = |Dynamic|memory|program size|pages|^Stack|"
                      r"Reference value|Trying|^Note:|^Warning|^binary raw file|rawfile|^ngspice.*done|"
                      r"Total DRAM|DRAM currently|\d\d:\d\d:\d\d\s+\d{4}")


def comparable_lines(lines: List[str]) -> List[str]:
    # With -r the program says what it does with the raw file (skips .print and .plot
    # cards, adds operating-point data); interactive runs (the pool's) have none.
    return [" ".join(line.split()) for line in lines if line.strip() and not VOLATILE.search(line)
            and "rawfile" not in line]


def run_program(deck: Path, scratch: Path, key: str) -> ProgramRun:
    raw = scratch / (key.replace("/", "_") + ".raw")  # decks of one name live in several directories
    try:
        p = subprocess.run([NGSPICE, "-b", "-r", str(raw), deck.name], cwd=deck.parent, capture_output=True,
                           timeout=PROGRAM_LIMIT, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return ProgramRun(False, f"over {PROGRAM_LIMIT:.0f} s")
    if p.returncode != 0:
        return ProgramRun(False, f"exit status {p.returncode}")
    out = p.stdout.decode(errors="replace").splitlines()
    # What follows the raw file's announcement is the run that writes it, compared by its
    # vectors. Without a raw file that run made nothing (libngspice's "run" then finds no
    # job where the program starts one that writes nothing).
    cut = next((k for k, line in enumerate(out) if re.match(r"(binary|ASCII) raw file", line, re.I)), len(out))
    run = ProgramRun(True, stderr=p.stderr.decode(errors="replace"), printed=comparable_lines(out[:cut]))
    if raw.exists() and raw.stat().st_size > 0:
        run.plots = read_raw(raw)
    # With -r ngspice leaves out .meas cards; without it, it prints them. A .control
    # block's meas commands print in the first run already.
    text = deck.read_text(errors="replace")
    # A deck that asks whether it runs in the shared library (`if $?sharedmode`) takes
    # another way there: its meas commands are the program's only.
    commands = [] if "sharedmode" in text.lower() else MEASURE_COMMANDS.findall(text)
    run.measures = printed_measures(p.stdout.decode(errors="replace"), commands)
    if MEASURE_CARDS.search(text):
        try:
            q = subprocess.run([NGSPICE, "-b", deck.name], cwd=deck.parent, capture_output=True,
                               timeout=PROGRAM_LIMIT, stdin=subprocess.DEVNULL)
            if b"no simulations run" in q.stderr:
                # Batch mode without output cards or a raw file simulates nothing; run
                # interactively, the program loads the deck and runs it as the pool does.
                q = subprocess.run([NGSPICE, "-i", deck.name], cwd=deck.parent, capture_output=True,
                                   timeout=PROGRAM_LIMIT, input=b"run\nquit\n")
            run.stdout = q.stdout.decode(errors="replace")
            run.measures = printed_measures(run.stdout, commands)
        except subprocess.TimeoutExpired:
            pass
    return run


# ------------------------------------------------------------------ comparison

def plots_of(res) -> List[Tuple[Optional[str], List[str]]]:
    """(plot, vector names in it) of a result, newest plot first."""
    plots = res.plots()
    if not plots:
        return [(None, res.vector_names())]
    # A single-plot result's names carry no plot prefix: each plot's own names come from
    # the plot itself.
    return [(p, list(res.vectors(plot=p))) for p in plots]


def pool_vector(res, plot: Optional[str], name: str, complex_: bool) -> Optional[np.ndarray]:
    # The raw file wraps names by the vector's type: i(...) around a current that is not a
    # source's branch (@m1[id], a code model's output), v(...) around a voltage, and it
    # loses the closing parenthesis of a name with '#' in it (v(mq3#body).
    names = [name]
    m = re.fullmatch(r"([iv])\((.*?)\)?", name)
    if m:
        names.append(m.group(2))
    for n in names:
        try:
            if complex_:
                try:
                    return res.complex_vector(n, plot=plot)
                except ValueError:  # a real vector of a complex plot: the raw file adds 0.0
                    return res.vector(n, plot=plot) + np.zeros(1, dtype=np.complex128)
            return res.vector(n, plot=plot)
        except KeyError:
            continue
    return None


def raw_form(name: str) -> str:
    """A vector's name as ngspice writes it into a raw file."""
    low = name.lower()
    if "#branch" in low:
        return "i(" + low.split("#branch")[0] + ")"
    return low


def raw_names_in_pool(raw_names: List[str], pool_names: List[str]) -> List[str]:
    """The names to ask the pool for. A raw file names a branch current i(device) (an
    "aint#branch_1_0" is "i(aint)"), several branches of one device alike ("i(y1)" for
    y1#branch1 and y1#branch2); those are taken in the plot's order (the raw file's is the
    reverse of the pool's). Other names go to the result's own lookup."""
    seen: Dict[str, int] = {}
    out = []
    for n in raw_names:
        same = [p for p in reversed(pool_names) if raw_form(p) == n.lower()]
        k = seen.get(n, 0)
        seen[n] = k + 1
        out.append(same[k] if k < len(same) else n)
    return out


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def same_printed(value: float, text: str) -> bool:
    """`value` printed with as many digits as `text` has reads the same."""
    mantissa = text.lower().split("e")[0].lstrip("+-")
    digits = len(mantissa.split(".")[1]) if "." in mantissa else 0
    return float(f"{value:.{digits}e}") == float(text)


@dataclass
class Checked:
    vectors: int = 0
    measures: int = 0
    lines: int = 0


def compare(program: ProgramRun, res, checked: Checked) -> List[str]:
    """Why the pool's result differs from the program's, or nothing; counts what was compared."""
    if not res.success and "error" not in program.stderr.lower():
        return [f"pool failed where the program did not: {res.error}"]
    why: List[str] = []
    # Raw plots are oldest first, the pool's newest first: the program's last plots are the
    # newest of the pool's with the same vectors.
    pool_plots = plots_of(res)
    used: set = set()
    for raw in reversed(program.plots):
        match: Optional[Tuple[int, List[np.ndarray]]] = None
        first_miss = ""
        for k, (plot, names) in enumerate(pool_plots):
            if k in used:
                continue
            complex_ = raw.values[0].dtype == np.complex128
            looked = [pool_vector(res, plot, n, complex_) for n in raw_names_in_pool(raw.names, names)]
            missing = [n for n, g in zip(raw.names, looked) if g is None]
            if missing:
                first_miss = first_miss or f"{missing[:4]} not in the pool's plot {plot or ''}".rstrip()
                continue
            got = [g for g in looked if g is not None]
            if any(len(g) != len(v) for g, v in zip(got, raw.values)):
                continue
            match = (k, got)
            break
        if match is None:
            why.append(f"plot '{raw.name}': no pool plot with its vectors ({first_miss or 'lengths differ'})")
            continue
        used.add(match[0])
        checked.vectors += len(raw.names)
        for n, g, v, texts in zip(raw.names, match[1], raw.values, raw.texts or [[]] * len(raw.names)):
            if raw.ascii:
                if g.dtype == np.complex128:
                    ok = all(same_printed(z.real, t.split(",")[0]) and same_printed(z.imag, t.split(",")[1])
                             for z, t in zip(g, texts))
                else:
                    ok = all(same_printed(float(x), t) for x, t in zip(g, texts))
            elif n == raw.names[0] and v.dtype == np.complex128:
                # ngspice leaves the imaginary part of a complex scale (frequency) unset: the
                # program's raw file holds whatever was in its memory.
                ok = same_bits(np.asarray(g).real.copy(), v.real.copy())
            else:
                ok = same_bits(np.asarray(g, dtype=v.dtype), v)
            if not ok:
                d = np.max(np.abs(np.asarray(g) - v)) if len(v) else 0.0
                why.append(f"plot '{raw.name}' vector {n}: values differ (max |diff| {d:.3g})")
    # Without a raw file what the deck printed is its result (a deck that ends in quit).
    # With one, the program's batch run prints what an interactive run does not (.print
    # tables, the initial transient solution), and the vectors say it all.
    printed = comparable_lines([line[7:] for line in res.log if line.startswith("stdout ")])
    if not program.plots:
        checked.lines += len(program.printed)
    if not program.plots and printed != program.printed:
        k = next((i for i, (a, b) in enumerate(zip(printed, program.printed)) if a != b),
                 min(len(printed), len(program.printed)))
        mine = printed[k] if k < len(printed) else "(nothing)"
        theirs = program.printed[k] if k < len(program.printed) else "(nothing)"
        why.append(f"printed output differs at line {k + 1}: {mine!r}, program: {theirs!r}")
    # Every measurement is kept, a repeated name as name, name#2, ... in the program's order.
    measures = res.measures
    seen: Dict[str, int] = {}
    expected: List[Tuple[str, str]] = []
    for name, text in program.measures:
        seen[name] = seen.get(name, 0) + 1
        expected.append((name if seen[name] == 1 else f"{name}#{seen[name]}", text))
    checked.measures += len(expected)
    keys = [k for k, _ in expected]
    if list(measures) != keys:
        k = next((i for i, (a, b) in enumerate(zip(measures, keys)) if a != b), min(len(measures), len(keys)))
        mine = list(measures)[k] if k < len(measures) else "(nothing)"
        theirs = keys[k] if k < len(keys) else "(nothing)"
        why.append(f"measures differ at {k + 1} of {len(keys)}: {mine}, program: {theirs}")
    for key, text in expected:
        if key in measures and not same_printed(measures[key], text):
            why.append(f"measure {key}: {measures[key]!r}, program printed {text}")
    return why


@dataclass
class Outcome:
    deck: str
    completed: bool
    differs: List[str]
    skipped_why: str = ""
    checked: Checked = field(default_factory=Checked)
    # The program disagrees with itself on this deck (random sources seeded per process):
    # there is nothing to hold the pool to.
    unstable: bool = False


def same_runs(a: ProgramRun, b: ProgramRun) -> bool:
    if [(p.name, p.names) for p in a.plots] != [(p.name, p.names) for p in b.plots]:
        return False
    for pa, pb in zip(a.plots, b.plots):
        for k, (va, vb) in enumerate(zip(pa.values, pb.values)):
            if k == 0 and va.dtype == np.complex128:  # an unset imaginary part of the scale
                va, vb = va.real.copy(), vb.real.copy()
            if not same_bits(va, vb):
                return False
    return a.printed == b.printed


def decks() -> List[str]:
    """The decks under tests/, and those under examples/ that take measures (none of the
    tests/ decks does), as paths below the source tree."""
    every = sorted(str(p.relative_to(SOURCE)) for p in TESTS.rglob("*.cir"))
    examples = SOURCE / "examples"
    if examples.is_dir():
        every += sorted(str(p.relative_to(SOURCE)) for p in examples.rglob("*")
                        if p.suffix in (".cir", ".sp") and p.is_file()
                        and TAKES_MEASURES.search(p.read_text(errors="replace")))
    return every if FULL else [d for d in SUBSET if d in every]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory) -> List[Outcome]:
    tree = tmp_path_factory.mktemp("ngspice-decks")
    names = decks()
    for top in sorted({d.split("/")[0] for d in names}):
        shutil.copytree(SOURCE / top, tree / top, symlinks=True)
    scratch = tree / "raw"
    scratch.mkdir()
    with ThreadPoolExecutor(max_workers=2) as ex:
        programs = list(ex.map(lambda d: run_program(tree / d, scratch, d), names))
    outcomes: List[Outcome] = []
    # The pool sees the decks as they stand, after the program has run them there (some
    # read what an earlier line of theirs wrote).
    with valko.SimulationPool(workers=2, timeout_secs=2 * PROGRAM_LIMIT, allow_shell=True) as pool:
        def through_pool(d: str, prog: ProgramRun) -> Outcome:
            if not prog.completed:
                return Outcome(d, False, [], prog.why)
            deck = tree / d
            try:
                res = pool.run_simulation(deck.read_text(errors="replace"), ["run"], cwd=deck.parent)
            except valko.SimulationError as e:
                return Outcome(d, True, [f"pool raised {type(e).__name__}: {e}"])
            checked = Checked()
            differs = compare(prog, res, checked)
            if differs and not same_runs(prog, run_program(deck, scratch, d + "-again")):
                return Outcome(d, True, differs, checked=checked, unstable=True)
            return Outcome(d, True, differs, checked=checked)
        with ThreadPoolExecutor(max_workers=2) as ex:
            outcomes = list(ex.map(through_pool, names, programs))
    completed = [o for o in outcomes if o.completed]
    same = [o for o in completed if not o.differs]
    unstable = [o for o in completed if o.unstable]
    print(f"\nngspice decks: {len(outcomes)} run, {len(completed)} completed by the program, "
          f"{len(same)} the same through the pool, {len(unstable)} where the program differs from itself")
    print(f"compared: {sum(o.checked.vectors for o in completed)} vectors of "
          f"{sum(o.checked.vectors > 0 for o in completed)} decks, {sum(o.checked.measures for o in completed)} "
          f"measures of {sum(o.checked.measures > 0 for o in completed)} decks, "
          f"{sum(o.checked.lines for o in completed)} printed lines of "
          f"{sum(o.checked.lines > 0 for o in completed)} decks; "
          f"{sum(not (o.checked.vectors or o.checked.measures or o.checked.lines) for o in same)} "
          "decks the same for want of anything to compare")
    blind = [o.deck for o in same if not (o.checked.vectors or o.checked.measures or o.checked.lines)]
    if blind:
        print("  nothing to compare (no raw file, nothing printed): " + ", ".join(blind))
    for o in outcomes:
        if not o.completed:
            print(f"  not completed by the program: {o.deck} ({o.skipped_why})")
    for o in unstable:
        print(f"  the program differs from run to run: {o.deck} (pool: {o.differs[0]})")
    for o in completed:
        if o.differs and not o.unstable:
            print(f"  DIFFERS {o.deck}: " + " | ".join(o.differs[:3]) + (" ..." if len(o.differs) > 3 else ""))
    return outcomes


def test_every_deck_the_program_completes_gives_the_same_vectors_and_measures(corpus):
    completed = [o for o in corpus if o.completed]
    assert completed, "the program completed none of the decks"
    differing = {o.deck: o.differs for o in completed if o.differs and not o.unstable}
    assert not differing, f"{len(differing)} of {len(completed)} decks differ: {differing}"


def test_the_raw_reader_reads_both_forms(tmp_path):
    # The same plots written by the program in binary and in ascii read alike.
    deck = tmp_path / "rc.cir"
    deck.write_text("rc\nV1 in 0 DC 0 AC 1 PULSE(0 1 0 1u 1u 1 2)\nR1 in out 1k\nC1 out 0 1u\n"
                    ".tran 0.1m 1m\n.ac dec 3 1 1k\n.end\n")
    forms = {}
    for form in ("binary", "ascii"):
        env = dict(os.environ, SPICE_ASCIIRAWFILE="1" if form == "ascii" else "0")
        subprocess.run([NGSPICE, "-b", "-r", f"{form}.raw", deck.name], cwd=tmp_path, env=env,
                       capture_output=True, check=True, timeout=60)
        forms[form] = read_raw(tmp_path / f"{form}.raw")
    binary, ascii_ = forms["binary"], forms["ascii"]
    # ngspice runs .ac before .tran, whatever the order of the cards.
    assert [p.name for p in binary] == [p.name for p in ascii_] == ["AC Analysis", "Transient Analysis"]
    assert [p.ascii for p in ascii_] == [True, True] and [p.ascii for p in binary] == [False, False]
    assert [p.names[0] for p in binary] == ["frequency", "time"]
    for b, a in zip(binary, ascii_):
        assert b.names == a.names and "v(out)" in b.names
        for k, (vb, va) in enumerate(zip(b.values, a.values)):
            assert vb.dtype == va.dtype and len(vb) == len(va) > 3
            if k == 0:  # the scale: a complex frequency's imaginary part is left unset
                vb, va = vb.real, va.real
            assert np.allclose(vb, va, rtol=1e-12, atol=0)
    assert binary[0].values[0].dtype == np.complex128 and binary[1].values[0].dtype == np.float64
