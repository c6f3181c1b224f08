"""A worker that forwards requests to a real tarpex, logging them and failing the ones
that match rules given in the environment. Used to drive table generation through its
fall-backs with real ngspice answering everything that is not made to fail.

PROXY_LOG: file that receives one JSON line per request (id, commands, return_vectors).
PROXY_RULES: JSON object; a request fails when every condition given holds:
  "command_contains": text found in one of its commands,
  "vector_contains": text found in one of its return vectors,
  "id_contains": text found in its id.
  "error" sets the error text of the failure.
"""

import json
import os
import struct
import subprocess
import sys
from pathlib import Path

TARPEX = Path(sys.executable).parent / "tarpex"


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def relay_frame(src, dst):
    head = read_exact(src, 4)
    (h,) = struct.unpack("<I", head)
    header = read_exact(src, h)
    payload = sum(v["len"] * (16 if v.get("is_complex") else 8) for v in json.loads(header)["vecs"])
    dst.write(head + header + read_exact(src, payload))
    dst.flush()


def failure_frame(req, error):
    header = json.dumps({"id": req.get("id", "unknown"), "success": False, "vecs": [],
                         "log": [error], "error": error, "measures": []}).encode()
    return struct.pack("<I", len(header)) + header


def main():
    rules = json.loads(os.environ.get("PROXY_RULES", "{}"))
    log = open(os.environ["PROXY_LOG"], "a")
    real = subprocess.Popen([str(TARPEX)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        if not line.strip():
            continue
        req = json.loads(line)
        entry = {k: req.get(k) for k in ("id", "commands", "return_vectors")}
        entry["dc_line"] = next((l for l in req["netlist"].split("\n") if l.startswith(".dc")), None)
        log.write(json.dumps(entry) + "\n")
        log.flush()
        # The checks run in this iteration only: binding `req` late is what is meant.
        checks = {
            "command_contains": lambda t: any(t in c for c in req.get("commands", [])),  # noqa: B023
            "vector_contains": lambda t: any(t in v for v in req.get("return_vectors") or []),  # noqa: B023
            "id_contains": lambda t: t in req.get("id", ""),  # noqa: B023
        }
        given = [(checks[k], v) for k, v in rules.items() if k in checks]
        fail = bool(given) and all(check(v) for check, v in given)
        if fail:
            out.write(failure_frame(req, rules.get("error", "stderr Error: refused by the test")))
            out.flush()
            continue
        real.stdin.write(line)
        real.stdin.flush()
        relay_frame(real.stdout, out)
    real.stdin.close()
    real.wait()


if __name__ == "__main__":
    main()
