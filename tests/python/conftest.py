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


def shared_dir() -> Path:
    """The workplace's shared folder of real inputs (realistic BSIM4 cards, real PSF files),
    read in place: VALKO_SHARED_DIR, else a `shared` folder beside the checkout or one of
    its parents. Missing is an error, not a skip: these tests are the real-world proof."""
    env = os.environ.get("VALKO_SHARED_DIR")
    if env:
        return Path(env)
    here = Path(__file__).resolve()
    for parent in [*here.parents, Path("/work")]:  # /work: where this workplace keeps it
        candidate = parent / "shared" / "models"
        if candidate.is_dir():
            return candidate.parent
    raise RuntimeError("the shared folder of real inputs (shared/models, shared/psf-samples) was not "
                       "found beside the checkout; set VALKO_SHARED_DIR")


def ngspice_drain_current(models: str, model: str, w: float, l: float, vgs: float, vds: float,
                          terminal: bool = False) -> float:
    """A table's id of one grounded-source device as the ngspice program prints it: the
    channel current @m1[id], with gmin = 0 as tables are made; with `terminal`, the drain
    terminal current -i(vd) (a table's id_terminal). `models` holds the lines that bring the
    model in (`.include`, `.lib`, `.temp`)."""
    import re
    import subprocess
    quantity = "-i(vd)" if terminal else "@m1[id]"
    deck = f"""op point
{models}
.options gmin=0
M1 d g 0 0 {model} W={w:.9e} L={l:.9e}
Vd d 0 {vds:.9e}
Vg g 0 {vgs:.9e}
.control
set numdgt=12
op
print {quantity}
.endc
.end
"""
    out = subprocess.run(["ngspice", "-b"], input=deck, capture_output=True, text=True, timeout=60).stdout
    found = re.search(re.escape(quantity) + r"\s*=\s*(\S+)", out)
    assert found, out
    return float(found.group(1))
