"""Waveform viewer and Plotly export on a one-million-sample record, the pane-sized view
of a ten-million-sample record, and the server under many slow clients.

Writes a PSFXL file whose record 1 holds 1,000,000 time and value samples as two Blosc1
frames (made by the `blosc` package), starts the viewer in a child process on a free
loopback port and times GET /api/wave?id=1 end to end over a socket: the first request
(decode, then JSON) and the cached ones (JSON only). Then times plot_records_html on the
same record and reports its write throughput in MB/s. Baselines measured in the same run:
decode_waveform alone in this process, Python formatting the same samples into the same
number text, and Python writing a file of the export's size.

Then the views a pane asks for (GET /api/wave?id=1&px=1200, the whole record and a zoomed
range) on the same record and on a 10,000,000-sample one, against sending every sample;
the time the page takes to draw the 10M record in headless Chromium (when Chromium and
chromedriver are installed), clicked as soon as the page shows the tree; each with the
record decoded when first asked for and with it decoded ahead from the viewer's start (the
first view request then waits for what is left of that); and 3,000 idle connections held
open while one request is answered, with the server's thread count.

    .venv/bin/python bench/bench_viewer.py [samples] [long_samples]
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

DECODE_AHEAD = "VALKO_VIEWER_DECODE_AHEAD_MB"


def fetch(port: int, target: str) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        chunks = []
        while chunk := s.recv(1 << 20):
            chunks.append(chunk)
    return b"".join(chunks)


def timed(port: int, target: str, runs: int = 5) -> tuple[float, float, int]:
    """First request, median of the next `runs`, and the body size."""
    t0 = time.perf_counter()
    body = fetch(port, target)
    first = time.perf_counter() - t0
    rest = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fetch(port, target)
        rest.append(time.perf_counter() - t0)
    return first, statistics.median(rest), len(body.partition(b"\r\n\r\n")[2])


def views(port: int, t0: float, t1: float) -> None:
    span = t1 - t0
    mid, third = t0 + span / 2, t0 + span / 3
    for what, target in (
            ("whole record, 1200 px", "/api/wave?id=1&px=1200"),
            ("zoomed to 1/1000, 1200 px", f"/api/wave?id=1&px=1200&x0={mid!r}&x1={mid + span / 1000!r}"),
            ("zoomed to 1/1e6, 1200 px", f"/api/wave?id=1&px=1200&x0={third!r}&x1={third + span / 1e6!r}")):
        first, warm, size = timed(port, target)
        print(f"  view {what:28s}: {size / 1e3:9.1f} kB, first {first * 1e3:7.1f} ms, then {warm * 1e3:6.1f} ms")


def browser_draw(port: int) -> str | None:
    """Milliseconds from the click to the drawn 10M pane (and to its view fetched), as the
    page measures them, with what the server had decoded when the click came."""
    if not (Path("/usr/bin/chromium").exists() and Path("/usr/bin/chromedriver").exists()):
        return None
    import json

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,900"]:
        opts.add_argument(a)
    started = time.perf_counter()
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        d.get(f"http://127.0.0.1:{port}/")
        WebDriverWait(d, 60).until(lambda _: d.execute_script("return document.querySelectorAll('#tree .row').length"))
        cache = json.loads(fetch(port, "/api/cache").partition(b"\r\n\r\n")[2])
        state = "decoded" if 1 in cache["decoded"] else "decoding" if 1 in cache["decoding"] else "not decoded"
        clicked = time.perf_counter() - started
        times = []
        for _ in range(2):
            d.execute_script("document.querySelector('#tree .row.group').click();"
                             "document.querySelector('#tree .row.leaf').click();")
            WebDriverWait(d, 120).until(lambda _: d.execute_script(
                "const n = document.querySelector('.pane'); return n && n.dataset.drawMs"))
            times.append(d.execute_script("const n = document.querySelector('.pane');"
                                          "return [n.dataset.drawMs, n.dataset.fetchMs]"))
            d.execute_script("document.getElementById('btn-clear').click();"
                             "document.querySelector('#tree .row.group').click();")
        return (f"{times[0][0]} ms first (view fetched in {times[0][1]} ms), {times[1][0]} ms again "
                f"(fetched in {times[1][1]} ms); clicked {clicked:.2f} s after the viewer was up, "
                f"record {state} then")
    finally:
        d.quit()


def slow_clients(port: int, pid: int, count: int = 3000) -> None:
    socks = []
    try:
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            if i % 2:
                s.sendall(b"GET /api/wave?id=1 HT")
            socks.append(s)
        time.sleep(0.5)
        threads = len(os.listdir(f"/proc/{pid}/task"))
        t0 = time.perf_counter()
        ok = fetch(port, "/api/tree").startswith(b"HTTP/1.1 200")
        took = time.perf_counter() - t0
        print(f"{count} slow clients open: server has {threads} threads, "
              f"{len(os.listdir(f'/proc/{pid}/fd'))} open descriptors; "
              f"a normal request {'answered' if ok else 'FAILED'} in {took * 1e3:.1f} ms")
    finally:
        for s in socks:
            s.close()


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

        os.environ[DECODE_AHEAD] = "0"  # the first request decodes, as timed here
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

        with vs.viewer(xl, local_plotly=False) as v:
            print("the same record as views sized to a pane (first request decodes):")
            views(v.port, float(t[0]), float(t[-1]))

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


    long_n = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        t = np.arange(long_n) * 1e-9
        y = np.sin(t * 2 * np.pi * 1e5) + 0.1 * np.sin(t * 2 * np.pi * 3.7e7)
        xl = vs.write_ngpsf(tmp / "long.psfxl", [vs.pair(1, t, y)])
        del t, y
        print(f"record: {long_n} samples, companion file {xl.stat().st_size / 1e6:.1f} MB")
        for how, budget in (("decoded when first asked for", "0"), ("decoded ahead from the start", None)):
            print(f" {how}:")
            if budget is None:
                os.environ.pop(DECODE_AHEAD, None)
            else:
                os.environ[DECODE_AHEAD] = budget
            with vs.viewer(xl, local_plotly=True, timeout=120) as v:
                views(v.port, 0.0, (long_n - 1) * 1e-9)
                if budget is None:
                    first, warm, size = timed(v.port, "/api/wave?id=1", runs=1)
                    print(f"  every sample (no px):           {size / 1e6:9.1f} MB, {warm * 1e3:7.1f} ms (decoded)")
            with vs.viewer(xl, local_plotly=True, timeout=120) as v:
                drawn = browser_draw(v.port)
                print(f"  page draws the record in headless Chromium: {drawn or 'not measured (no chromium)'}")
                if budget is None:
                    slow_clients(v.port, v.proc.pid)
        os.environ.pop(DECODE_AHEAD, None)


if __name__ == "__main__":
    main()
