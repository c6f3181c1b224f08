"""Helpers of the viewer and export tests: PSFXL fixtures with known waveforms, a viewer
process on a free loopback port, raw HTTP over sockets, and the local Plotly.js copy."""

from __future__ import annotations

import os
import select
import signal
import socket
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np

import psf_writers as w

T100 = np.linspace(0.0, 99e-9, 100)
V100 = np.sin(np.linspace(0.0, 6.0, 100))


def fmt9(v: float) -> str:
    """The documents' number form, from Python's own formatting: "{:.9e}" with the
    exponent unpadded and without '+'; non-finite as null."""
    if not np.isfinite(v):
        return "null"
    mant, exp = f"{v:.9e}".split("e")
    return f"{mant}e{int(exp)}"


def pair(rid: int, t, v) -> tuple[str, bytes]:
    """A standalone record carrying (t, v) as two Blosc frames."""
    return ("3:%x:x:%x:0:22" % (rid, len(t)), b"\0" * 4 + w.blosc_frame(t) + w.blosc_frame(v, shuffle=False))


def backref(rid: int, v) -> tuple[str, bytes]:
    return ("3:%x:x:%x:0:a2" % (rid, len(v)), w.blosc_frame(v, shuffle=False))


def inline(rid: int) -> tuple[str, bytes]:
    return ("3:%x:x:0:0:10" % rid, b"\1\2\3\4")


def write_ngpsf(path: Path, records) -> Path:
    path.write_bytes(w.ngpsf([(tag, payload + b"\0") for tag, payload in records]))
    return path


# A companion naming records 1..4 and 10 (trace ids), and the PSFXL file beside it:
# record 77 has no id entry and takes the 2nd listed signal name ("a"), record 99
# (inline) is past the list and stays unnamed.
NAMED_RECORDS = [
    pair(1, T100, V100),
    backref(77, V100 * 2),
    backref(2, V100 + 1),
    backref(3, -V100),
    backref(4, V100 * 0.5),
    backref(10, V100 * 3),
    inline(99),
]


def companion_bytes(extra_traces=()) -> bytes:
    """The companion naming NAMED_RECORDS, with `extra_traces` after its own."""
    traces = [
        w.typeref(1, "vout", 1),
        w.group(20, "xbus", [w.typeref(2, "a", 1), w.typeref(3, "b", 1)]),
        w.typeref(4, "I\\<0\\>.q", 1),
        w.group(10, "g1", [w.typeref(11, "lone", 1)]),
        w.group(12, "nobody", []),
        *extra_traces,
    ]
    return w.build_psf([("PSFversion", "1.00")], types=[w.typedef(1, "V", 11, properties=[("units", "V")])],
                       traces=traces,
                       signature=0x300)


def sine_with_spikes(n: int, spikes: dict[int, float]) -> tuple[np.ndarray, np.ndarray]:
    """n samples 1 ns apart: a slow sine with a fast ripple, and a spike at each given index."""
    t = np.arange(n) * 1e-9
    v = np.sin(t * 2 * np.pi * 1e5) + 0.1 * np.sin(t * 2 * np.pi * 3.7e7)
    for i, x in spikes.items():
        v[i] = x
    return t, v


def named_files(tmp_path: Path) -> tuple[Path, Path]:
    xl = write_ngpsf(tmp_path / "tran.tran.tran.psfxl", NAMED_RECORDS)
    comp = tmp_path / "tran.tran.tran"
    comp.write_bytes(companion_bytes())
    return xl, comp


def plotly_js_path() -> Path:
    """plotly 5.24.1 ships exactly plotly.js 2.35.2 as package data."""
    import plotly

    p = Path(plotly.__file__).parent / "package_data" / "plotly.min.js"
    with p.open("rb") as f:
        assert b"plotly.js v2.35.2\n" in f.read(200), "installed plotly does not ship plotly.js 2.35.2"
    return p


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Viewer:
    def __init__(self, proc, port, banner):
        self.proc, self.port, self.banner = proc, port, banner

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"


@contextmanager
def viewer(path, companion=None, local_plotly=True, timeout=30.0):
    """A viewer process on a free port; yields once its banner line is out."""
    env = dict(os.environ)
    env.pop("VALKO_PLOTLY_JS", None)
    if local_plotly:
        env["VALKO_PLOTLY_JS"] = str(plotly_js_path())
    port = free_port()
    code = ("import sys, valko; valko.NgpsfFile(sys.argv[1]).serve(int(sys.argv[2]), "
            "companion=sys.argv[3] or None)")
    proc = subprocess.Popen([sys.executable, "-c", code, str(path), str(port), str(companion or "")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    try:
        banner = read_line(proc, timeout)
        if "PSFXL viewer" not in banner:
            raise AssertionError("viewer did not start: " + banner + proc.stderr.read().decode(errors="replace"))
        yield Viewer(proc, port, banner)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        proc.stderr.close()


def read_line(proc, timeout) -> str:
    deadline = time.monotonic() + timeout
    buf = b""
    fd = proc.stderr.fileno()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        buf += chunk
    return buf.decode(errors="replace")


def interrupt(proc, timeout=15.0):
    proc.send_signal(signal.SIGINT)
    return proc.wait(timeout=timeout)


def raw(port: int, data: bytes, timeout=15.0) -> bytes:
    """Sends bytes, reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out


def parse(resp: bytes):
    head, _, body = resp.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = dict(line.split(": ", 1) for line in lines[1:])
    assert int(headers["Content-Length"]) == len(body)
    return status, headers, body


def get(port: int, target: str, method="GET", host=None):
    host = f"127.0.0.1:{port}" if host is None else host
    return parse(raw(port, f"{method} {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()))
