"""An independent reader of the worker's response frames, for tests."""

import json
import struct
import subprocess
import sys
from pathlib import Path

TARPEX = Path(sys.executable).parent / "tarpex"
PY_WORKER = [sys.executable, "-c", "import valko._main; valko._main.run_worker()"]


def read_exact(stream, n):
    data = stream.read(n)
    if data is None or len(data) != n:
        raise EOFError(f"wanted {n} bytes, got {0 if data is None else len(data)}")
    return data


def read_frame(stream):
    """One frame: (header dict, {name: list of floats or complex})."""
    (h,) = struct.unpack("<I", read_exact(stream, 4))
    header = json.loads(read_exact(stream, h).decode("utf-8"))
    vectors = {}
    for meta in header["vecs"]:
        n = meta["len"]
        if meta.get("is_complex", False):
            raw = struct.unpack(f"<{2 * n}d", read_exact(stream, 16 * n))
            vectors[meta["name"]] = [complex(raw[2 * i], raw[2 * i + 1]) for i in range(n)]
        else:
            vectors[meta["name"]] = list(struct.unpack(f"<{n}d", read_exact(stream, 8 * n)))
    return header, vectors


class Worker:
    """A real worker process driven over its pipes."""

    def __init__(self, argv=None, env=None):
        self.proc = subprocess.Popen(
            argv or [str(TARPEX)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env)

    def send_line(self, line: str):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def request(self, id, netlist, commands, pre_commands=None, return_vectors=None):
        req = {"id": id, "netlist": netlist, "commands": commands}
        if pre_commands:
            req["pre_commands"] = pre_commands
        if return_vectors is not None:
            req["return_vectors"] = return_vectors
        self.send_line(json.dumps(req))
        return read_frame(self.proc.stdout)

    def close(self, timeout=30):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        err = self.proc.stderr.read().decode(errors="replace")
        code = self.proc.wait(timeout)
        return code, rest, err
