"""valko demo: an RC step response and a small resistor sweep, simulated by tarpex."""

import json
import struct
import subprocess
import sys
from pathlib import Path

RC = """rc step
V1 in 0 DC 0 PULSE(0 1 0 1u 1u 1 2)
R1 in out {r}
C1 out 0 1u
.meas tran t63 when v(out)=0.632 rise=1
.end
"""


def read_frame(stream):
    (h,) = struct.unpack("<I", stream.read(4))
    header = json.loads(stream.read(h))
    vecs = {}
    for m in header["vecs"]:
        width = 16 if m["is_complex"] else 8
        vecs[m["name"]] = struct.unpack(f"<{m['len'] * width // 8}d", stream.read(m["len"] * width))
    return header, vecs


def main():
    tarpex = Path(sys.executable).parent / "tarpex"
    worker = subprocess.Popen([str(tarpex)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def simulate(id, netlist, commands):
        worker.stdin.write(json.dumps({"id": id, "netlist": netlist, "commands": commands}).encode() + b"\n")
        worker.stdin.flush()
        return read_frame(worker.stdout)

    hdr, vecs = simulate("rc", RC.format(r="1k"), ["tran 10u 5m"])
    t, out = vecs["time"], vecs["out"]
    print(f"RC step (R=1k, C=1u): success={hdr['success']}, {len(t)} time points, "
          f"v(out) at {t[-1] * 1e3:.1f} ms = {out[-1]:.4f} V, measures={dict(hdr['measures'])}")
    print(f"  worker phases (us): " + ", ".join(f"{k[:-3]}={v / 1e3:.0f}" for k, v in hdr["timing"].items()))

    print("R sweep: time constant from .meas t63 (expected R*C)")
    for r in ("500", "1k", "2k", "4k"):
        hdr, _ = simulate(f"sweep-{r}", RC.format(r=r), ["tran 10u 20m"])
        t63 = dict(hdr["measures"]).get("t63", float("nan"))
        print(f"  R={r:>4}: t63 = {t63 * 1e3:.4f} ms  success={hdr['success']}")

    worker.stdin.close()
    worker.wait()


if __name__ == "__main__":
    main()
