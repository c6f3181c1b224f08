"""The waveform viewer over real sockets on 127.0.0.1, one server process per test on a
free port: routes, the tree and wave documents, record id parsing, URL decoding, request
bounds, concurrency, start-up and shutdown."""

import json
import os
import select
import socket
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import psf_writers as w
import viewer_support as vs
from conftest import shared_dir, wait_for
from valko import NgpsfFile, PsfFile


@pytest.fixture
def named(tmp_path):
    xl, comp = vs.named_files(tmp_path)
    with vs.viewer(xl, comp) as v:
        yield v


@pytest.fixture
def unnamed(tmp_path):
    xl = vs.write_ngpsf(tmp_path / "x.psfxl", vs.NAMED_RECORDS)
    with vs.viewer(xl, local_plotly=False) as v:
        yield v


def test_banner_counts_records(named):
    assert named.banner == f"PSFXL viewer → http://127.0.0.1:{named.port}/  (7 records, 6 named, 6 decodable)\n"


@pytest.mark.parametrize("request_line,status,ctype,body", [
    ("GET / HTTP/1.1", 200, "text/html; charset=utf-8", None),
    ("GET /index.html?x=1 HTTP/1.1", 200, "text/html; charset=utf-8", None),
    ("GET", 200, "text/html; charset=utf-8", None),  # no target: "/"
    ("GET /api/Tree HTTP/1.1", 404, "text/plain", b"not found"),
    ("GET /index.htm HTTP/1.1", 404, "text/plain", b"not found"),
    ("GET /api/tree/ HTTP/1.1", 404, "text/plain", b"not found"),
    ("POST / HTTP/1.1", 405, "text/plain", b"method not allowed"),
    ("HEAD / HTTP/1.1", 405, "text/plain", b"method not allowed"),
    ("get / HTTP/1.1", 405, "text/plain", b"method not allowed"),
    ("", 405, "text/plain", b"method not allowed"),
])
def test_routes(unnamed, request_line, status, ctype, body):
    resp = vs.raw(unnamed.port, (request_line + f"\r\nHost: 127.0.0.1:{unnamed.port}\r\n\r\n").encode())
    reason = {200: "OK", 404: "Not Found", 405: "Method Not Allowed"}[status]
    assert resp.startswith(f"HTTP/1.1 {status} {reason}\r\n".encode())
    st, headers, got = vs.parse(resp)
    assert list(headers) == ["Content-Type", "Content-Length", "Cache-Control", "Connection"]
    assert headers["Content-Type"] == ctype
    assert headers["Cache-Control"] == "no-store" and headers["Connection"] == "close"
    if body is not None:
        assert got == body
    else:
        assert got.startswith(b"<!DOCTYPE html>") and b"<title>PSFXL viewer</title>" in got


def test_page_loads_plotly_from_cdn_or_from_the_server(tmp_path, unnamed):
    _, _, page = vs.get(unnamed.port, "/")
    assert b'<script src="https://cdn.plot.ly/plotly-2.35.2.min.js"></script>' in page
    assert vs.get(unnamed.port, "/plotly-2.35.2.min.js")[0] == 404
    with vs.viewer(vs.write_ngpsf(tmp_path / "y.psfxl", vs.NAMED_RECORDS)) as v:
        _, _, page = vs.get(v.port, "/")
        assert b'<script src="/plotly-2.35.2.min.js"></script>' in page and b"cdn.plot.ly" not in page
        st, headers, js = vs.get(v.port, "/plotly-2.35.2.min.js")
        assert st == 200 and headers["Content-Type"] == "text/javascript; charset=utf-8"
        assert js == vs.plotly_js_path().read_bytes()


def leaf(label, path, rid, samples, codec="back-ref", decodable=True, units="V"):
    return {"label": label, "path": path, "leaf": True, "id": rid, "samples": samples, "codec": codec,
            "decodable": decodable, "units": units}


def group(label, path, children):
    return {"label": label, "path": path, "leaf": False, "children": children}


def test_tree_of_named_records(named, tmp_path):
    st, headers, body = vs.get(named.port, "/api/tree")
    assert st == 200 and headers["Content-Type"] == "application/json"
    assert b" " not in body.replace(b"(records without names)", b"")
    doc = json.loads(body)
    assert list(doc) == ["path", "total_signals", "decodable", "file_size_mb", "root"]
    size = (tmp_path / "tran.tran.tran.psfxl").stat().st_size
    assert doc["path"] == str(tmp_path / "tran.tran.tran.psfxl")
    assert (doc["total_signals"], doc["decodable"]) == (7, 6)
    assert body.decode().count('"file_size_mb":' + vs.fmt9(size / 1048576) + ",") == 1
    # Groups before leaves, each kind by label; "\<" and "\>" cleaned; the one-member group
    # is named by its member; the unnamed inline record sits in the orphan group.
    assert doc["root"] == group("/", "", [
        group("(records without names)", "__orphan__", [
            leaf("record_0x63", "__orphan__.record_0x63", 99, 0, "inline", False, units="")]),
        group("I<0>", "I<0>", [leaf("q", "I<0>.q", 4, 100)]),
        group("xbus", "xbus", [leaf("a", "xbus.a", 2, 100), leaf("b", "xbus.b", 3, 100)]),
        leaf("a", "a", 77, 100),
        leaf("lone", "lone", 10, 100),
        leaf("vout", "vout", 1, 100, "standalone-pair"),
    ])


def test_tree_without_companion_puts_every_record_in_the_orphan_group(unnamed):
    doc = json.loads(vs.get(unnamed.port, "/api/tree")[2])
    orphans = doc["root"]["children"]
    assert len(orphans) == 1 and orphans[0]["label"] == "(records without names)"
    ids = [c["id"] for c in orphans[0]["children"]]
    # leaves sort by label bytes, so "record_0xa" comes after "record_0x63"
    assert [c["label"] for c in orphans[0]["children"]] == [
        "record_0x1", "record_0x2", "record_0x3", "record_0x4", "record_0x4d", "record_0x63", "record_0xa"]
    assert ids == [1, 2, 3, 4, 77, 99, 10]


def test_tree_sorts_by_bytes_and_nests_dotted_names(tmp_path):
    comp = tmp_path / "c"
    comp.write_bytes(vs.w.build_psf([("h", 1)], types=[vs.w.typedef(1, "V", 11)], traces=[
        vs.w.typeref(1, "top.mid.z", 1), vs.w.typeref(2, "top.mid.a", 1), vs.w.typeref(3, "top.B", 1),
        vs.w.typeref(4, "top.mid", 1), vs.w.typeref(5, "Zed", 1), vs.w.typeref(6, "ärger", 1)],
        signature=0x300))
    xl = vs.write_ngpsf(tmp_path / "x.psfxl", [vs.pair(i, vs.T100, vs.V100) for i in range(1, 7)])
    with vs.viewer(xl, comp, local_plotly=False) as v:
        root = json.loads(vs.get(v.port, "/api/tree")[2])["root"]
    assert [(c["label"], c["leaf"]) for c in root["children"]] == [("top", False), ("Zed", True), ("ärger", True)]
    top = root["children"][0]
    # the group "mid" and the leaf "mid" are different nodes; groups come first
    assert [(c["label"], c["path"], c["leaf"]) for c in top["children"]] == [
        ("mid", "top.mid", False), ("B", "top.B", True), ("mid", "top.mid", True)]
    assert [c["label"] for c in top["children"][0]["children"]] == ["a", "z"]


def test_wave_document_numbers_and_nulls(tmp_path):
    t = np.array([0.0, 1.5e-9, 2e-9, 3e-9, 4e-9, 5e-9, 6e-9, 7e-9])
    y = np.array([1.5e-9, -2e3, 0.0, np.nan, np.inf, -np.inf, -0.0, 123456789.123456789])
    xl = vs.write_ngpsf(tmp_path / "x.psfxl", [
        vs.pair(1, t, y), vs.pair(2, t[:3], np.full(3, np.nan)), vs.pair(3, np.array([]), np.array([]))])
    with vs.viewer(xl, local_plotly=False) as v:
        st, headers, body = vs.get(v.port, "/api/wave?id=1")
        assert st == 200 and headers["Content-Type"] == "application/json"
        assert body.decode() == (
            '{"x":[' + ",".join(map(vs.fmt9, t)) + '],"y":[' + ",".join(map(vs.fmt9, y)) + "]"
            ',"total":8,"shown":8,"x_total_min":0.000000000e0,"x_total_max":7.000000000e-9'
            ',"y_min":-2.000000000e3,"y_max":1.234567891e8}')
        assert "-0.000000000e0" in body.decode() and "1.500000000e-9" in body.decode()
        nan = json.loads(vs.get(v.port, "/api/wave?id=2")[2])
        assert (nan["y"], nan["y_min"], nan["y_max"]) == ([None] * 3, None, None)
        empty = vs.get(v.port, "/api/wave?id=3")[2].decode()
        assert empty == ('{"x":[],"y":[],"total":0,"shown":0,"x_total_min":0.000000000e0,'
                         '"x_total_max":0.000000000e0,"y_min":null,"y_max":null}')


def test_wave_of_a_back_referenced_record_matches_the_reader(unnamed, tmp_path):
    doc = json.loads(vs.get(unnamed.port, "/api/wave?id=3")[2])
    t, y = NgpsfFile(str(tmp_path / "x.psfxl")).decode_waveform(3)
    assert doc["x"] == [float(vs.fmt9(v)) for v in t] and doc["y"] == [float(vs.fmt9(v)) for v in y]
    assert doc["total"] == doc["shown"] == 100
    assert doc["x_total_max"] == float(vs.fmt9(99e-9))


@pytest.mark.parametrize("query,error", [
    ("", "missing 'id' query parameter."),
    ("?ID=1", "missing 'id' query parameter."),
    ("?id", "missing 'id' query parameter."),  # a part without '=' is dropped
    ("?id=", "invalid record id: "),
    ("?id=abc", "invalid record id: abc"),
    ("?id=-1", "invalid record id: -1"),
    ("?id=0x1", "invalid record id: 0x1"),
    ("?id=1+2", "invalid record id: 1 2"),
    ("?id=%3", "invalid record id: %3"),
    ("?id=%zz1", "invalid record id: %zz1"),
    ("?id=%E2%82%AC", "invalid record id: €"),
    ("?id=%FF", "invalid record id: \ufffd"),
    ("?id=%22%5C%0A", 'invalid record id: "\\\n'),
    ("?id=18446744073709551616", "invalid record id: 18446744073709551616"),
    ("?id=18446744073709551615", "record 0xffffffffffffffff not found"),
    ("?id=%31%32", "record 0xc not found"),   # read as 12
    ("?id=%2B5", "record 0x5 not found"),
    ("?id=+5", "invalid record id:  5"),
    ("?id=1234", "record 0x4d2 not found"),
    ("?id=99", "inline record has no Blosc stream to decode"),
])
def test_wave_errors(unnamed, query, error):
    st, headers, body = vs.get(unnamed.port, "/api/wave" + query)
    assert st == 200 and headers["Content-Type"] == "application/json"
    assert json.loads(body) == {"error": error}
    assert body.decode() == '{"error":' + json.dumps(error, ensure_ascii=False) + "}"


def test_query_parsing_later_duplicate_wins_and_other_names_are_ignored(unnamed):
    assert json.loads(vs.get(unnamed.port, "/api/wave?id=abc&x=1&id=1")[2])["total"] == 100
    assert "error" in json.loads(vs.get(unnamed.port, "/api/wave?id=1&id=abc")[2])
    assert json.loads(vs.get(unnamed.port, "/api/wave?x&%69%64=1")[2])["total"] == 100


def test_concurrent_requests_for_one_uncached_record(unnamed):
    n = 12
    barrier = threading.Barrier(n)
    bodies = [None] * n

    def fetch(i):
        barrier.wait(timeout=20)
        bodies[i] = vs.get(unnamed.port, "/api/wave?id=%d" % (1 if i % 3 else 77))[2]

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    ones = {bodies[i] for i in range(n) if i % 3}
    others = {bodies[i] for i in range(n) if not i % 3}
    assert len(ones) == 1 and len(others) == 1
    assert vs.get(unnamed.port, "/api/wave?id=1")[2] in ones  # cached copy is the same text
    d1, d77 = json.loads(ones.pop()), json.loads(others.pop())
    assert d1["total"] == d77["total"] == 100
    assert np.allclose(d77["y"], 2 * np.array(d1["y"]), rtol=1e-8)


def test_request_line_and_headers_are_bounded(unnamed):
    host = b"Host: localhost:%d\r\n" % unnamed.port
    # a long but allowed request line and header block still get answers
    assert vs.raw(unnamed.port, b"GET /" + b"a" * 8000 + b" HTTP/1.1\r\n" + host + b"\r\n").startswith(
        b"HTTP/1.1 404")
    headers = b"".join(b"X-%d: %s\r\n" % (i, b"v" * 500) for i in range(99)) + host  # ~51 KB
    assert vs.raw(unnamed.port, b"GET / HTTP/1.1\r\n" + headers + b"\r\n").startswith(b"HTTP/1.1 200")
    # past the bounds the connection is closed without an answer
    assert vs.raw(unnamed.port, b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n") == b""
    assert vs.raw(unnamed.port, b"GET /" + b"a" * 20000) == b""
    many = b"".join(b"X-%d: %s\r\n" % (i, b"v" * 500) for i in range(140))  # ~71 KB
    assert vs.raw(unnamed.port, b"GET / HTTP/1.1\r\n" + many + b"\r\n") == b""
    # a request line that is not UTF-8 is not answered either
    assert vs.raw(unnamed.port, b"GET /\xff HTTP/1.1\r\n\r\n") == b""
    # and the server still serves afterwards
    assert vs.get(unnamed.port, "/api/tree")[0] == 200


def test_end_of_input_before_the_empty_line_still_gets_an_answer(unnamed):
    with socket.create_connection(("127.0.0.1", unnamed.port), timeout=15) as s:
        s.sendall(b"GET /api/wave?id=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % unnamed.port)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert json.loads(vs.parse(data)[2])["total"] == 100


def test_silent_connection_is_closed_after_the_read_timeout(unnamed):
    with socket.create_connection(("127.0.0.1", unnamed.port), timeout=20) as s:
        start = time.monotonic()
        assert s.recv(100) == b""
        assert time.monotonic() - start < 15
    assert vs.get(unnamed.port, "/")[0] == 200


def test_bind_failure_is_raised(tmp_path):
    xl = vs.write_ngpsf(tmp_path / "x.psfxl", vs.NAMED_RECORDS)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        with pytest.raises(ValueError,
                           match=rf"^bind 127\.0\.0\.1:{port} failed: Address already in use \(os error 98\)$"):
            NgpsfFile(str(xl)).serve(port)


def test_serve_argument_errors(tmp_path, monkeypatch):
    xl = vs.write_ngpsf(tmp_path / "x.psfxl", vs.NAMED_RECORDS)
    f = NgpsfFile(str(xl))
    with pytest.raises(FileNotFoundError):
        f.serve(vs.free_port(), companion=tmp_path / "missing")
    (tmp_path / "bad").write_bytes(b"not a psf file at all")
    with pytest.raises(ValueError):
        f.serve(vs.free_port(), companion=tmp_path / "bad")
    with pytest.raises(TypeError):
        f.serve(70000)
    (tmp_path / "fake.js").write_text("/**\n* plotly.js v2.35.20\n*/\n")
    monkeypatch.setenv("VALKO_PLOTLY_JS", str(tmp_path / "fake.js"))
    with pytest.raises(ValueError, match=r"VALKO_PLOTLY_JS: .*fake\.js is not plotly\.js v2\.35\.2$"):
        f.serve(vs.free_port())
    monkeypatch.setenv("VALKO_PLOTLY_JS", str(tmp_path / "nope.js"))
    with pytest.raises(ValueError, match=r"VALKO_PLOTLY_JS: .*nope\.js: No such file or directory"):
        f.serve(vs.free_port())


def test_ctrl_c_stops_the_viewer(unnamed):
    assert vs.get(unnamed.port, "/")[0] == 200
    rc = vs.interrupt(unnamed.proc)
    assert rc != 0
    assert "KeyboardInterrupt" in unnamed.proc.stderr.read().decode()


def test_serve_releases_the_gil(tmp_path):
    """Another Python thread keeps running while serve blocks."""
    xl = vs.write_ngpsf(tmp_path / "x.psfxl", vs.NAMED_RECORDS)
    code = (
        "import sys, threading, time, urllib.request, valko\n"
        "port = int(sys.argv[2])\n"
        "def probe():\n"
        "    for _ in range(200):\n"
        "        try:\n"
        "            body = urllib.request.urlopen(f'http://127.0.0.1:{port}/api/wave?id=1', timeout=5).read()\n"
        "            print(len(body), flush=True); return\n"
        "        except OSError: time.sleep(0.05)\n"
        "threading.Thread(target=probe, daemon=True).start()\n"
        "valko.NgpsfFile(sys.argv[1]).serve(port)\n")
    import subprocess
    proc = subprocess.Popen([sys.executable, "-c", code, str(xl), str(vs.free_port())],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        line = vs.read_line(type("P", (), {"stderr": proc.stdout})(), 30)
        assert int(line) > 1000
    finally:
        proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()


@pytest.mark.parametrize("host,allowed", [
    ("127.0.0.1:{port}", True),
    ("localhost:{port}", True),
    ("LocalHost:{port}", True),
    ("[::1]:{port}", True),
    ("evil.example:{port}", False),         # a page of another site whose name now resolves to 127.0.0.1
    ("evil.example", False),
    ("127.0.0.1", False),                   # that is port 80
    ("localhost:{other}", False),
    ("127.0.0.1.evil.example:{port}", False),
    ("localhost.evil.example:{port}", False),
    ("127.0.0.1:{port}0", False),
    ("[::1]", False),
    ("", False),
    (None, False),                          # no Host header at all
    ("two", False),                         # two Host headers
])
def test_host_header_must_name_this_server(unnamed, host, allowed):
    port = unnamed.port
    if host is None:
        head = b""
    elif host == "two":
        head = b"Host: 127.0.0.1:%d\r\nHost: evil.example\r\n" % port
    else:
        head = b"Host: " + host.format(port=port, other=port + 1).encode() + b"\r\n"
    for target in ("/", "/api/wave?id=1", "/api/tree"):
        status, headers, body = vs.parse(vs.raw(port, b"GET " + target.encode() + b" HTTP/1.1\r\n" + head + b"\r\n"))
        if allowed:
            assert status == 200 and b"forbidden" not in body
        else:
            assert (status, headers["Content-Type"]) == (403, "text/plain")
            assert body.startswith(b"forbidden: ") and b"127.0.0.1:%d, localhost:%d or [::1]:%d" % (
                port, port, port) in body
            assert b'"x":' not in body and b"<html" not in body


def test_host_refusal_says_what_it_saw(unnamed):
    status, _, body = vs.get(unnamed.port, "/", host="evil.example:1234")
    assert status == 403
    assert body.decode() == (
        'forbidden: the request is addressed to Host "evil.example:1234"; this viewer answers only requests '
        f"addressed to 127.0.0.1:{unnamed.port}, localhost:{unnamed.port} or [::1]:{unnamed.port} "
        "(a guard against pages of other sites reaching it)\n")
    r = vs.raw(unnamed.port, b"GET / HTTP/1.1\r\n\r\n")
    assert r.startswith(b"HTTP/1.1 403 Forbidden\r\n") and b"the request names no Host" in r


def tasks(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_many_slow_clients_hold_neither_threads_nor_the_server(unnamed):
    pid = unnamed.proc.pid
    assert vs.get(unnamed.port, "/api/wave?id=1")[0] == 200
    base_threads = tasks(pid)
    socks = []
    try:
        # 500 clients: half silent, half stuck in the middle of their request line
        for i in range(500):
            s = socket.create_connection(("127.0.0.1", unnamed.port), timeout=15)
            if i % 2:
                s.sendall(b"GET /api/wave?id=1 HT")
            socks.append(s)
        time.sleep(0.5)
        # a normal request is still answered while they hang on
        st, _, body = vs.get(unnamed.port, "/api/wave?id=3")
        assert st == 200 and json.loads(body)["total"] == 100
        threads, fds = tasks(pid), open_fds(pid)
        print(f"\n[viewer] 500 slow clients: {threads} threads (idle server {base_threads}), {fds} open fds")
        # no thread per connection, and no more connections open than the cap
        assert threads <= base_threads + 2
        assert fds < 256 + 64
        # the oldest ones were dropped to make room: the server closed them
        s0 = socks[0]
        s0.settimeout(15)
        try:
            assert s0.recv(100) == b""
        except ConnectionResetError:
            pass
    finally:
        for s in socks:
            s.close()
    assert vs.get(unnamed.port, "/api/tree")[0] == 200


def test_a_trickling_request_head_is_cut_off(unnamed):
    """Bytes that keep coming, each within the read time-out, still meet the deadline of the
    whole head: the connection is closed without an answer."""
    with socket.create_connection(("127.0.0.1", unnamed.port), timeout=30) as s:
        s.sendall(b"GET / HTTP/1.1\r\n")
        start = time.monotonic()
        closed = False
        for _ in range(40):
            try:
                s.sendall(b"X-Slow: 1\r\n")
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            if select.select([s], [], [], 1.0)[0]:
                try:
                    closed = s.recv(100) == b""
                except ConnectionResetError:
                    closed = True
                break
        assert closed and time.monotonic() - start < 30


# ---------------------------------------------------------------------------- views

def view(port, query):
    st, headers, body = vs.get(port, "/api/wave?" + query)
    assert st == 200 and headers["Content-Type"] == "application/json"
    return json.loads(body)


@pytest.fixture(scope="module")
def long_wave(tmp_path_factory):
    """20,000 samples on an uneven time axis, with a spike, a NaN run and a dip."""
    rng = np.random.default_rng(7)
    t = np.cumsum(rng.uniform(0.5e-9, 1.5e-9, 20_000))
    v = np.sin(t * 3e7) + 0.01 * rng.standard_normal(len(t))
    v[12_345] = 9.0
    v[15_000:15_010] = np.nan
    v[17_777] = -7.0
    xl = vs.write_ngpsf(tmp_path_factory.mktemp("views") / "v.psfxl", [vs.pair(1, t, v)])
    with vs.viewer(xl, local_plotly=False) as srv:
        yield srv, t, v


@pytest.mark.parametrize("px", [1, 7, 100, 640, 9999])
def test_a_view_keeps_every_columns_extremes(long_wave, px):
    srv, t, v = long_wave
    d = view(srv.port, f"id=1&px={px}")
    assert list(d)[:5] == ["x", "y", "total", "shown", "exact"]
    x = np.array(d["x"], dtype=float)
    y = np.array([np.nan if e is None else e for e in d["y"]], dtype=float)
    assert d["total"] == 20_000 and d["shown"] == len(x) and (d["x0"], d["x1"]) == (t[0], t[-1])
    assert (d["x_total_min"], d["x_total_max"]) == (t[0], t[-1])
    assert (d["y_min"], d["y_max"]) == (np.nanmin(v), np.nanmax(v))
    if 2 * px >= len(t):
        assert d["exact"] and np.array_equal(x, t) and np.array_equal(y, v, equal_nan=True)
        return
    assert not d["exact"] and len(x) <= 4 * px + 2 * (px + 1)
    assert (x[0], x[-1]) == (t[0], t[-1]) and np.all(np.diff(x) >= 0)
    # every point drawn is one of the record's samples (the NaN gap markers too)
    idx = np.searchsorted(t, x)
    assert np.array_equal(t[idx], x)
    finite = ~np.isnan(y)
    assert np.array_equal(y[finite], v[idx[finite]])
    # and each pixel column shows the smallest and largest sample that falls in it
    edges = t[0] + (t[-1] - t[0]) * np.arange(px + 1) / px
    col_of_sample = np.clip(np.searchsorted(edges, t, side="right") - 1, 0, px - 1)
    col_of_point = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, px - 1)
    for c in np.unique(col_of_sample):
        want = v[col_of_sample == c]
        got = y[(col_of_point == c) & finite]
        if np.all(np.isnan(want)):
            continue
        assert np.nanmax(want) == got.max() and np.nanmin(want) == got.min(), c
    assert 9.0 in y and -7.0 in y
    if px >= 100:  # the NaN run leaves a break in the line
        assert np.isnan(y).any()


def test_a_zoomed_view_holds_the_range_and_one_sample_past_each_end(long_wave):
    srv, t, v = long_wave
    lo, hi = 12_300, 12_400
    d = view(srv.port, f"id=1&px=30&x0={float(t[lo])!r}&x1={float(t[hi])!r}")
    assert d["exact"] is False and (d["x0"], d["x1"]) == (t[lo], t[hi])
    assert d["x"][0] == t[lo - 1] and d["x"][-1] == t[hi + 1] and 9.0 in d["y"]
    # wide enough for every sample: exactly the samples, bit for bit
    d = view(srv.port, f"id=1&px=60&x0={float(t[lo] + t[lo + 1]) / 2!r}&x1={float(t[lo + 50])!r}")
    assert d["exact"] is True and d["shown"] == 52
    assert d["x"] == list(t[lo:lo + 52]) and d["y"] == list(v[lo:lo + 52])
    # a range between two samples still shows the line through it
    d = view(srv.port, f"id=1&px=60&x0={float(t[lo]) + 1e-13!r}&x1={float(t[lo]) + 2e-13!r}")
    assert d["x"] == [t[lo], t[lo + 1]]
    # past the end of the record
    d = view(srv.port, f"id=1&px=60&x0={float(t[-1]) + 1!r}&x1={float(t[-1]) + 2!r}")
    assert d["x"] == [t[-1]] and d["exact"] is True


@pytest.mark.parametrize("x,index", [("0", 0), ("1", 19_999), ("mid", 9_999), ("mid+", 10_000)])
def test_sample_at_a_time_is_the_nearest_sample(long_wave, x, index):
    srv, t, v = long_wave
    at = {"0": -1.0, "1": 1.0, "mid": t[9_999] + (t[10_000] - t[9_999]) * 0.49,
          "mid+": t[9_999] + (t[10_000] - t[9_999]) * 0.51}[x]
    st, _, body = vs.get(srv.port, f"/api/at?id=1&x={float(at)!r}")
    assert st == 200 and json.loads(body) == {"i": index, "x": t[index], "y": v[index]}


@pytest.mark.parametrize("query,error", [
    ("/api/wave?id=1&px=0", "invalid px: 0 (1 to 20000 columns)"),
    ("/api/wave?id=1&px=20001", "invalid px: 20001 (1 to 20000 columns)"),
    ("/api/wave?id=1&px=-5", "invalid px: -5 (1 to 20000 columns)"),
    ("/api/wave?id=1&px=1e3", "invalid px: 1e3 (1 to 20000 columns)"),
    ("/api/wave?id=1&x0=0&x1=1", "x0 and x1 need px, the pane width in pixels"),
    ("/api/wave?id=1&px=10&x0=2&x1=1", "x0 must be below x1"),
    ("/api/wave?id=1&px=10&x0=1&x1=1", "x0 must be below x1"),
    ("/api/wave?id=1&px=10&x0=nan", "invalid x0: nan"),
    ("/api/wave?id=1&px=10&x1=inf", "invalid x1: inf"),
    ("/api/wave?id=1&px=10&x1=1s", "invalid x1: 1s"),
    ("/api/wave?id=1&px=10&x0=", "invalid x0: "),
    ("/api/wave?id=7&px=10", "record 0x7 not found"),
    ("/api/at?id=1", "missing 'x' query parameter."),
    ("/api/at?id=1&x=abc", "invalid x: abc"),
    ("/api/at?x=1", "missing 'id' query parameter."),
])
def test_view_and_sample_errors(long_wave, query, error):
    st, _, body = vs.get(long_wave[0].port, query)
    assert st == 200 and json.loads(body) == {"error": error}


def test_views_of_a_record_out_of_time_order_are_cut_by_position(tmp_path):
    t = np.array([0.0, 3.0, 1.0, 2.0, 5.0, 4.0] * 10)
    v = np.arange(60.0)
    xl = vs.write_ngpsf(tmp_path / "u.psfxl", [vs.pair(1, t, v)])
    with vs.viewer(xl, local_plotly=False) as srv:
        d = view(srv.port, "id=1&px=5&x0=1&x1=2")
        assert d["exact"] is False and d["total"] == 60
        assert d["y"] == [0.0, 11.0, 12.0, 23.0, 24.0, 35.0, 36.0, 47.0, 48.0, 59.0]
        st, _, body = vs.get(srv.port, "/api/at?id=1&x=4.2")
        assert json.loads(body) == {"i": 5, "x": 4.0, "y": 5.0}


# ---------------------------------------------------------------------------- a real run

RUN = shared_dir() / "psf-samples" / "psf-parser" / "tran1.tran.tran"


def test_a_real_run_shows_its_signal_names_and_units(tmp_path):
    # the metadata file beside the companion names the records; no companion argument needed
    with vs.viewer(str(RUN) + ".psfxl", local_plotly=False) as srv:
        assert srv.banner.endswith("(2 records, 2 named, 2 decodable)\n")
        doc = json.loads(vs.get(srv.port, "/api/tree")[2])
        assert doc["root"]["children"] == [
            {"label": "group", "path": "group", "leaf": False, "children": [
                {"label": "in", "path": "group.in", "leaf": True, "id": 0, "samples": 65,
                 "codec": "standalone-pair", "decodable": True, "units": "V"},
                {"label": "out", "path": "group.out", "leaf": True, "id": 1, "samples": 65,
                 "codec": "back-ref", "decodable": True, "units": "V"}]}]
        t, vout = PsfFile(str(RUN)).waveform("out")
        d = view(srv.port, "id=1&px=500")
        assert d["exact"] and d["x"] == list(t) and d["y"] == list(vout)
        # and against the blosc package's own decoding of the companion: the time frame
        # opens record 0, the values of "out" open record 1
        data = Path(str(RUN) + ".psfxl").read_bytes()
        recs = NgpsfFile(str(RUN) + ".psfxl").parse_data_records()
        assert [r["record_id"] for r in recs] == [0, 1]
        assert d["x"] == list(w.blosc_values(data, recs[0]["stream_start"]))
        assert d["y"] == list(w.blosc_values(data, recs[1]["stream_start"]))
    page = Path(NgpsfFile(str(RUN) + ".psfxl").plot_records_html([0, 1], tmp_path / "run.html")).read_text()
    assert '"name":"group.in [V]"' in page and '"name":"group.out [V]"' in page and "record_0x" not in page


def cache(port: int) -> dict:
    st, _, body = vs.get(port, "/api/cache")
    assert st == 200
    return json.loads(body)


def wave_bytes(samples: int) -> int:
    """Samples and the per-256-sample summary (three bytes a block)."""
    return samples * 16 + samples // 256 * 3


def test_records_are_decoded_ahead_without_being_asked_for(unnamed):
    decodable = [1, 2, 3, 4, 10, 77]  # 99 is inline
    wait_for(lambda: cache(unnamed.port)["decoded"] == decodable, timeout=30, step=0.05)
    c = cache(unnamed.port)
    assert c == {"decoded": decodable, "decoding": [], "bytes": len(decodable) * wave_bytes(100)}
    d = json.loads(vs.get(unnamed.port, "/api/wave?id=77&px=1200")[2])
    assert d["exact"] and d["x"] == list(vs.T100) and d["y"] == list(2 * vs.V100)


@pytest.mark.parametrize("budget_mb,decoded", [
    ("0", []),                    # off: nothing until asked for
    ("1", [2, 3]),                # the 100,000-sample record (1.6 MB) does not fit, the small ones do
    ("3", [1, 2, 3]),
])
def test_decoding_ahead_stays_within_its_budget(tmp_path, monkeypatch, budget_mb, decoded):
    t = np.arange(100_000) * 1e-9
    xl = vs.write_ngpsf(tmp_path / "b.psfxl", [vs.pair(1, t, np.sin(t * 1e7)),
                                              vs.pair(2, vs.T100, vs.V100), vs.backref(3, -vs.V100)])
    monkeypatch.setenv("VALKO_VIEWER_DECODE_AHEAD_MB", budget_mb)
    with vs.viewer(xl, local_plotly=False) as v:
        wait_for(lambda: cache(v.port)["decoded"] == decoded, timeout=30, step=0.05)
        time.sleep(0.3)  # nothing more follows
        c = cache(v.port)
        assert c["decoded"] == decoded and c["decoding"] == []
        assert c["bytes"] == sum(wave_bytes(100_000 if i == 1 else 100) for i in decoded)
        # a record asked for is decoded whatever the budget
        assert json.loads(vs.get(v.port, "/api/wave?id=1&px=10")[2])["total"] == 100_000
        assert 1 in cache(v.port)["decoded"]


@pytest.mark.parametrize("value", ["x", "-1", "1.5", "99999999999999"])
def test_decoding_ahead_budget_must_be_a_number_of_mebibytes(tmp_path, monkeypatch, value):
    xl = vs.write_ngpsf(tmp_path / "x.psfxl", vs.NAMED_RECORDS)
    monkeypatch.setenv("VALKO_VIEWER_DECODE_AHEAD_MB", value)
    with pytest.raises(ValueError, match=f'VALKO_VIEWER_DECODE_AHEAD_MB: "{value}" is not a number of mebibytes'):
        NgpsfFile(str(xl)).serve(vs.free_port())


@pytest.fixture(scope="module")
def big_record(tmp_path_factory):
    """4,000,000 samples: long enough to be still decoding when the first requests come."""
    t, v = vs.sine_with_spikes(4_000_000, {2_345_678: 5.0, 3_000_000: -4.0})
    xl = vs.write_ngpsf(tmp_path_factory.mktemp("big") / "big.psfxl",
                        [vs.pair(1, t, v), vs.pair(2, vs.T100, vs.V100)])
    return xl, t, v


def test_requests_while_a_record_is_decoded_ahead_get_exact_answers(big_record):
    xl, t, v = big_record
    span = float(t[-1] - t[0])
    targets = ["/api/wave?id=1&px=1200",
               f"/api/wave?id=1&px=1200&x0={float(t[1_000_000])!r}&x1={float(t[1_000_100])!r}",
               f"/api/at?id=1&x={float(t[2_345_678]) + 1e-10!r}", f"/api/at?id=1&x={float(t[0]) + span!r}",
               "/api/wave?id=2&px=1200"]
    with vs.viewer(xl, local_plotly=False, timeout=60) as srv:
        first = cache(srv.port)
        bodies = {}

        def fetch(i):
            bodies[i] = vs.get(srv.port, targets[i % len(targets)])[2]

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(2 * len(targets))]
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=120)
        # the long record was not decoded yet when the requests came
        assert 1 not in first["decoded"], first
        assert cache(srv.port) == {"decoded": [1, 2], "decoding": [], "bytes": wave_bytes(n := len(t)) +
                                   wave_bytes(100)}
        for i, body in bodies.items():
            assert body == vs.get(srv.port, targets[i % len(targets)])[2], targets[i % len(targets)]
    whole, zoom, spike, end = (json.loads(bodies[i]) for i in range(4))
    assert whole["total"] == n and (whole["y_min"], whole["y_max"]) == (v.min(), v.max())
    assert 5.0 in whole["y"] and -4.0 in whole["y"]
    assert zoom["exact"] and zoom["x"] == list(t[999_999:1_000_102]) and zoom["y"] == list(v[999_999:1_000_102])
    assert spike == {"i": 2_345_678, "x": t[2_345_678], "y": 5.0}
    assert end == {"i": n - 1, "x": t[-1], "y": v[-1]}


def test_ctrl_c_while_decoding_ahead_stops_cleanly(big_record):
    with vs.viewer(big_record[0], local_plotly=False, timeout=60) as srv:
        assert 1 not in cache(srv.port)["decoded"]
        rc = vs.interrupt(srv.proc, timeout=60)
        err = srv.proc.stderr.read().decode()
    assert rc != 0 and "KeyboardInterrupt" in err
    assert "terminate" not in err and "Abort" not in err and "Sanitizer" not in err, err


# ---------------------------------------------------------------------------- clients that do not read

def fetch(port: int, target: str) -> tuple[int, dict, bytes]:
    """One request, read to the end in large chunks."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        chunks = []
        while chunk := s.recv(1 << 20):
            chunks.append(chunk)
    return vs.parse(b"".join(chunks))


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def non_reader(port: int, target: str) -> socket.socket:
    """A client that asks for `target` and never reads: its small receive buffer fills at once."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return s


@pytest.fixture(scope="module")
def long_doc(tmp_path_factory):
    """250,000 samples: a whole-wave document of 7.6 MB, more than a socket's buffers hold."""
    t, v = vs.sine_with_spikes(250_000, {123_456: 3.0})
    return vs.write_ngpsf(tmp_path_factory.mktemp("long") / "long.psfxl",
                          [vs.pair(1, t, v), vs.pair(2, vs.T100, vs.V100)])


def test_a_slow_reader_holds_a_piece_of_the_answer_not_all_of_it(long_doc):
    with vs.viewer(long_doc, local_plotly=False, timeout=60) as srv:
        st, _, body = fetch(srv.port, "/api/wave?id=1")  # decoded and measured once
        whole = json.loads(body)
        assert st == 200 and whole["total"] == 250_000 and whole["y_max"] == 3.0 and len(body) > 7_000_000
        del body, whole
        base = rss_mb(srv.proc.pid)
        socks = [non_reader(srv.port, "/api/wave?id=1") for _ in range(16)]
        try:
            # Each has its status line: its answer is being sent, as far as it reads.
            for s in socks:
                assert select.select([s], [], [], 30)[0]
                assert s.recv(15, socket.MSG_PEEK) == b"HTTP/1.1 200 OK"
            time.sleep(0.5)
            grown = rss_mb(srv.proc.pid) - base
            print(f"\n[viewer] 16 clients not reading a 7.6 MB answer: {grown:.1f} MB more "
                  f"({grown / 16:.2f} MB each)")
            # A piece of 64 KiB at a time, not the 7.6 MB document, per connection.
            assert grown < 16 * 0.25 + 8
        finally:
            for s in socks:
                s.close()


def test_clients_that_never_read_do_not_keep_others_out(long_doc):
    with vs.viewer(long_doc, local_plotly=False, timeout=60) as srv:
        assert fetch(srv.port, "/api/wave?id=1")[0] == 200
        base = rss_mb(srv.proc.pid)
        socks = []
        try:
            socks = [non_reader(srv.port, "/api/wave?id=1") for _ in range(300)]
            # More than the server keeps open, all stuck: the oldest that made no progress
            # for a second make room for a legitimate request, answered while they hang on.
            st, _, body = fetch(srv.port, "/api/wave?id=2")
            assert st == 200 and json.loads(body)["total"] == 100
            grown = rss_mb(srv.proc.pid) - base
            print(f"\n[viewer] 300 clients not reading: {grown:.1f} MB more, {open_fds(srv.proc.pid)} open fds")
            # At most 256 connections, each holding at most a quarter MiB of its answer.
            assert grown < 256 * 0.25 + 16
        finally:
            for s in socks:
                s.close()
        assert fetch(srv.port, "/api/tree")[0] == 200
