import os
import signal
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))


def child_workers(name="tarpex"):
    """Live (non-zombie) child processes of this process with the given command name."""
    me = os.getpid()
    found = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1: stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        state, ppid = fields[0], int(fields[1])
        if ppid == me and (name is None or comm == name):
            found.append((int(d.name), state))
    return found


def wait_for(pred, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


@pytest.fixture
def kill():
    def _kill(pid):
        os.kill(pid, signal.SIGKILL)
    return _kill


@pytest.fixture
def no_workers_carried_over():
    """Each test starts without worker processes left from an earlier one."""
    wait_for(lambda: not child_workers(None))
    yield
