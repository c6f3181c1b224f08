"""Running a reproducer in a child process under limits the harness enforces: an address
space a little larger than the interpreter needs after importing valko, and a time-out.
Reading a device to its end, inflating a zip bomb, expanding an include diamond or
overflowing the stack then ends the child (MemoryError, a signal, the time-out) and fails
the test, instead of exhausting the machine."""

import json
import signal
import subprocess
import sys

import pytest

_CHILD = r"""
import json, os, resource, sys
import numpy, valko
budget = int(sys.argv[1])
with open("/proc/self/status") as f:
    vm = int(f.read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + budget, vm + budget))
code = sys.stdin.read()
try:
    exec(compile(code, "<case>", "exec"), {"valko": valko, "os": os})
    out = {"raised": None}
except BaseException as e:
    out = {"raised": type(e).__name__, "classes": [c.__name__ for c in type(e).__mro__],
           "valko": isinstance(e, valko.Error), "message": str(e)}
print("\n" + json.dumps(out))
"""


def run_bounded(code: str, cwd, memory_mb: int = 256, timeout: float = 120, env=None) -> dict:
    """Runs ``code`` (with ``valko`` and ``os`` imported) in a child allowed ``memory_mb``
    MiB of address space beyond what it holds once valko is imported, and ``timeout``
    seconds. Returns what it raised: {"raised": None} or the exception's class name, its
    classes, whether it is a valko.Error and its text. A child that runs out of time, is
    killed by a signal or fails otherwise fails the test."""
    try:
        run = subprocess.run([sys.executable, "-c", _CHILD, str(memory_mb << 20)], input=code, cwd=cwd,
                             capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"did not finish within {timeout} s (a read that blocks or never ends?)")
    if run.returncode < 0:
        pytest.fail(f"the child was killed by {signal.Signals(-run.returncode).name}\n{run.stderr[-2000:]}")
    if run.returncode != 0 or not run.stdout.strip():
        pytest.fail(f"the child failed (exit {run.returncode})\n{run.stderr[-2000:]}")
    return json.loads(run.stdout.strip().splitlines()[-1])
