"""Worker protocol overhead and frame throughput.

Prints the time per request of a tiny netlist through tarpex (one request line in, one
frame out, over pipes) against the same netlist run by direct libngspice calls in one
process, and the frame throughput for a transient result of one million samples.
"""

import json
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from ngspice_direct import time_direct  # noqa: E402

TARPEX = Path(sys.executable).parent / "tarpex"
TINY = "tiny\nV1 in 0 DC 1\nR1 in out 1k\nR2 out 0 1k\n.end\n"
# 1,000,000 time points exactly: a fixed step with no breakpoints from the sources.
BIG = "big\nV1 in 0 DC 1\nR1 in out 1k\nC1 out 0 1n\n.options interp\n.end\n"


def read_frame(stream):
    (h,) = struct.unpack("<I", stream.read(4))
    header = json.loads(stream.read(h))
    payload = 0
    for m in header["vecs"]:
        n = m["len"] * (16 if m["is_complex"] else 8)
        stream.read(n)
        payload += n
    return header, 4 + h + payload


def main():
    n = 2000
    w = subprocess.Popen([str(TARPEX)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = (json.dumps({"id": "b", "netlist": TINY, "commands": ["op"]}) + "\n").encode()

    def one():
        w.stdin.write(line)
        w.stdin.flush()
        return read_frame(w.stdout)

    for _ in range(20):
        one()
    t0 = time.perf_counter()
    for _ in range(n):
        one()
    per_worker = (time.perf_counter() - t0) / n
    per_direct = time_direct(TINY, ["op"], n)
    print(f"tiny op, {n} requests")
    print(f"  through tarpex (pipes + frames): {per_worker * 1e6:8.1f} us/request")
    print(f"  direct libngspice, in process:   {per_direct * 1e6:8.1f} us/request")
    print(f"  ratio tarpex/direct: {per_worker / per_direct:.2f}  "
          f"(protocol overhead {max(0.0, per_worker - per_direct) * 1e6:.1f} us/request)")

    big = (json.dumps({"id": "big", "netlist": BIG, "commands": ["tran 1n 999.999u 0 1n"],
                       "return_vectors": ["time", "out"]}) + "\n").encode()
    w.stdin.write(big)
    w.stdin.flush()
    hdr, size = read_frame(w.stdout)
    samples = [m["len"] for m in hdr["vecs"]]
    # The frame's own share of the exchange: everything the worker did not spend simulating.
    transfer = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        w.stdin.write(big)
        w.stdin.flush()
        hdr, size = read_frame(w.stdout)
        elapsed = time.perf_counter() - t0
        worker_ns = sum(hdr["timing"][k] for k in ("parse_ns", "precmd_ns", "circ_ns", "cmd_ns",
                                                    "harvest_ns", "destroy_ns"))
        transfer = min(transfer, elapsed - worker_ns / 1e9)
    print(f"transient frame: vectors {[m['name'] for m in hdr['vecs']]} with {samples} samples, "
          f"{size / 1e6:.1f} MB per frame")
    print(f"  frame transfer (write + pipe + read, simulation excluded): {transfer * 1e3:.1f} ms "
          f"= {size / transfer / 1e6:.0f} MB/s")
    w.stdin.close()
    w.wait()


if __name__ == "__main__":
    main()
