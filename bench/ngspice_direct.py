"""Baseline for the benchmarks: the same netlist run by direct libngspice calls in one
process (a small C++ program built with the tests, using the worker's own ngspice binding
and output capture, without any protocol)."""

import subprocess
import tempfile
from pathlib import Path

DIRECT = Path(__file__).resolve().parent.parent / "build" / "skb" / "valko_bench_direct"


def time_direct(netlist, commands, n):
    """Seconds per simulation."""
    if not DIRECT.exists():
        raise SystemExit(f"{DIRECT} is missing: run scripts/setup.sh first")
    with tempfile.NamedTemporaryFile("w", suffix=".cir") as f:
        f.write(netlist)
        f.flush()
        out = subprocess.run([str(DIRECT), f.name, str(n), *commands], capture_output=True, text=True, check=True)
    return float(out.stdout) * 1e-6
