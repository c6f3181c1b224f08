"""Waveform viewer and Plotly export on a one-million-sample record.

Writes a PSFXL file whose record 1 holds 1,000,000 time and value samples as two Blosc1
frames (made by the `blosc` package), starts the viewer in a child process on a free
loopback port and times GET /api/wave?id=1 end to end over a socket: the first request
(decode, then JSON) and the cached ones (JSON only). Then times plot_records_html on the
same record and reports its write throughput in MB/s. Baselines measured in the same run:
decode_waveform alone in this process, Python formatting the same samples into the same
number text, and Python writing a file of the export's size.

    .venv/bin/python bench/bench_viewer.py [samples]
"""

import os
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import valko  # noqa: E402
import viewer_support as vs  # noqa: E402


def fetch(port: int, target: str) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        chunks = []
        while chunk := s.recv(1 << 20):
            chunks.append(chunk)
    return b"".join(chunks)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    t = np.linspace(0.0, 1e-3, n)
    y = np.sin(2 * np.pi * 1e4 * t) + 1e-3 * np.random.default_rng(1).standard_normal(n)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        xl = vs.write_ngpsf(tmp / "big.psfxl", [vs.pair(1, t, y)])
        print(f"record: {n} samples, companion file {xl.stat().st_size / 1e6:.1f} MB")

        f = valko.NgpsfFile(str(xl))
        t0 = time.perf_counter()
        tt, yy = f.decode_waveform(1)
        decode = time.perf_counter() - t0
        assert len(tt) == n

        t0 = time.perf_counter()
        text = ",".join(vs.fmt9(v) for v in tt) + "," + ",".join(vs.fmt9(v) for v in yy)
        py_format = time.perf_counter() - t0

        with vs.viewer(xl, local_plotly=False) as v:
            t0 = time.perf_counter()
            first_body = fetch(v.port, "/api/wave?id=1")
            first = time.perf_counter() - t0
            cached = []
            for _ in range(5):
                t0 = time.perf_counter()
                body = fetch(v.port, "/api/wave?id=1")
                cached.append(time.perf_counter() - t0)
                assert body == first_body
        size_mb = len(first_body) / 1e6
        cached_med = statistics.median(cached)
        print(f"/api/wave response: {size_mb:.1f} MB")
        print(f"  first request (decode + JSON): {first * 1e3:8.1f} ms")
        print(f"  cached request (JSON only):    {cached_med * 1e3:8.1f} ms  (median of {len(cached)})")
        print(f"  baseline decode_waveform in process: {decode * 1e3:8.1f} ms")
        print(f"  baseline Python number text of the same samples: {py_format * 1e3:8.1f} ms "
              f"({len(text) / 1e6:.1f} MB)")
        print(f"  ratio Python text / cached request: {py_format / cached_med:.1f}x")
        print(f"  ratio first / cached: {first / cached_med:.2f}x")

        os.environ.pop("VALKO_PLOTLY_JS", None)
        out = tmp / "export.html"
        runs = []
        for _ in range(3):
            t0 = time.perf_counter()
            f.plot_records_html([1], out)
            runs.append(time.perf_counter() - t0)
        export = statistics.median(runs)
        size = out.stat().st_size
        page = out.read_bytes()
        t0 = time.perf_counter()
        with open(tmp / "copy.html", "wb") as g:
            g.write(page)
        raw_write = time.perf_counter() - t0
        print(f"export of the record: {size / 1e6:.1f} MB in {export * 1e3:.1f} ms "
              f"(median of {len(runs)}, decode included)")
        print(f"  write throughput: {size / 1e6 / export:8.1f} MB/s")
        print(f"  baseline Python writing the same bytes: {size / 1e6 / raw_write:8.1f} MB/s")
        print(f"  baseline Python formatting the samples: {len(text) / 1e6 / py_format:8.1f} MB/s "
              f"(export is {py_format / export * len(page) / len(text):.1f}x faster per byte)")


if __name__ == "__main__":
    main()
