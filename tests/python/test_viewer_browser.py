"""The viewer page and an exported page in a real browser: Debian's Chromium, headless,
driven by Selenium through chromedriver, with Plotly.js from the local copy (no network).
Screenshots go to artifacts/ at the repository root."""

from pathlib import Path

import numpy as np
import pytest
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

import psf_writers as w
import viewer_support as vs
from valko import NgpsfFile

ARTIFACTS = Path(__file__).resolve().parents[2] / "artifacts"
HOSTILE = "<img src=x onerror=alert(1)><b id=pwn>bold</b>"


@pytest.fixture(scope="module")
def driver():
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,900",
              # software WebGL for the scattergl traces
              "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"]:
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    d.set_page_load_timeout(60)
    d.set_script_timeout(30)
    yield d
    d.quit()


def wait(d, cond, what, timeout=30):
    try:
        return WebDriverWait(d, timeout, poll_frequency=0.05).until(lambda _: cond())
    except TimeoutException:
        raise AssertionError("timed out waiting for " + what) from None


def top_rows(d):
    """Labels of the tree's top level (or the search results), read in one go since the
    tree is rebuilt while we look."""
    return d.execute_script(
        "return Array.from(document.querySelectorAll('#tree > .row, #tree > .group-wrap > .row, #tree > .message'))"
        ".map(r => { const l = r.querySelector('.label'); return l ? l.textContent : r.textContent; });")


def label(row):
    return row.find_element(By.CSS_SELECTOR, ".label").text


def row_by_label(d, text):
    for r in d.find_elements(By.CSS_SELECTOR, "#tree .row"):
        if label(r) == text:
            return r
    raise AssertionError("no tree row " + text)


def pane_ids(d):
    return [p.get_attribute("data-id") for p in d.find_elements(By.CSS_SELECTOR, "#plots .pane")]


def drawn_points(d, rid):
    return d.execute_script(
        "const p = document.querySelector('.pane[data-id=\"' + arguments[0] + '\"] .plot');"
        "if (!p || !p._fullData || !p._fullData.length) return null;"
        "return [p._fullData[0].type, p.data[0].x.length, p.data[0].y.length,"
        "        p.querySelectorAll('canvas').length];", str(rid))


@pytest.fixture
def files(tmp_path):
    """The named fixture plus one record whose name is markup."""
    comp = tmp_path / "tran.tran.tran"
    comp.write_bytes(vs.companion_bytes([w.typeref(5, HOSTILE, 1)]))
    xl = vs.write_ngpsf(tmp_path / "tran.tran.tran.psfxl", vs.NAMED_RECORDS + [vs.backref(5, vs.V100 * -3)])
    return xl, comp


def test_viewer_page(driver, files):
    d = driver
    xl, comp = files
    with vs.viewer(xl, comp) as v:
        d.get(v.url)
        meta = d.find_element(By.ID, "file-meta")
        wait(d, lambda: meta.text != "loading…", "the tree document")
        assert meta.text == "tran.tran.tran.psfxl · 8 signals · 7 decodable · 0.0 MB"
        assert d.find_element(By.ID, "stats-count").text == "8 signals"
        assert d.find_element(By.ID, "stats-decodable").text == "7 decodable"
        assert d.execute_script("return typeof Plotly !== 'undefined' && Plotly.version") == "2.35.2"

        # groups first, then leaves; names shown as text, never as markup
        assert top_rows(d) == ["(records without names)", "I<0>", "xbus", HOSTILE, "a", "lone", "vout"]
        counts = d.find_elements(By.CSS_SELECTOR, "#tree > .group-wrap > .row .count")
        assert [c.text for c in counts] == ["0", "1", "2"]
        assert d.execute_script("return document.getElementById('pwn') === null && "
                                "document.querySelectorAll('#tree img').length === 0")
        assert row_by_label(d, "vout").get_attribute("title") == (
            "vout\nrecord 0x1\nsamples: 100\ncodec: standalone-pair")

        # search: 80 ms after typing, matching leaves by path; Escape restores the tree
        search = d.find_element(By.ID, "search")
        search.send_keys("XBUS")
        wait(d, lambda: top_rows(d) == ["xbus.a", "xbus.b"], "search results")
        search.send_keys(Keys.BACKSPACE * 4 + "zzz")
        wait(d, lambda: top_rows(d) == ["no matches"], "no matches")
        search.send_keys(Keys.ESCAPE)
        wait(d, lambda: len(top_rows(d)) == 7, "the tree back")
        assert search.get_attribute("value") == ""

        # a decodable leaf opens a pane with every point drawn
        row_by_label(d, "vout").click()
        wait(d, lambda: drawn_points(d, 1) is not None, "the first plot")
        kind, nx, ny, canvases = drawn_points(d, 1)
        assert (kind, nx, ny) == ("scatter", 100, 100)
        assert not d.find_elements(By.ID, "empty")
        stats = d.find_element(By.CSS_SELECTOR, '.pane[data-id="1"] .pane-stats')
        assert stats.text == "100 pts · 0 ns → 99 ns · min -1 · max 1 · every sample shown"
        assert d.find_element(By.CSS_SELECTOR, '.pane[data-id="1"] .pane-title').text == "vout [V]"

        # lazy group expansion, second pane
        row_by_label(d, "xbus").click()
        row_by_label(d, "b").click()
        wait(d, lambda: drawn_points(d, 3) is not None, "the second plot")
        assert drawn_points(d, 3)[1:3] == [100, 100]
        row_by_label(d, HOSTILE).click()
        wait(d, lambda: drawn_points(d, 5) is not None, "the third plot")
        ytitle = d.execute_script("return document.querySelector('.pane[data-id=\"5\"] .ytitle').textContent")
        assert ytitle == HOSTILE + " [V]" and d.execute_script("return document.getElementById('pwn') === null")
        assert pane_ids(d) == ["1", "3", "5"]

        # an undecodable leaf shows the toast and opens nothing
        row_by_label(d, "(records without names)").click()
        row_by_label(d, "record_0x63").click()
        toast = d.find_element(By.ID, "toast")
        wait(d, lambda: "show" in toast.get_attribute("class"), "the toast")
        assert toast.get_attribute("textContent") == "this signal has no decodable waveform"
        assert pane_ids(d) == ["1", "3", "5"]

        ARTIFACTS.mkdir(exist_ok=True)
        d.save_screenshot(str(ARTIFACTS / "viewer.png"))
        wait(d, lambda: "show" not in toast.get_attribute("class"), "the toast to go", timeout=10)

        # clicking an open leaf closes its pane; Clear closes the rest
        row_by_label(d, "vout").click()
        assert pane_ids(d) == ["3", "5"]
        d.find_element(By.ID, "btn-clear").click()
        assert pane_ids(d) == []
        assert d.find_element(By.ID, "empty").text.startswith("Click a signal on the left to add a pane.")


def test_failed_wave_shows_its_error_in_the_pane(driver, tmp_path):
    # a record that claims a standalone codec but holds no Blosc frame: listed as decodable,
    # its wave request answers with an error
    xl = vs.write_ngpsf(tmp_path / "x.psfxl", [vs.pair(1, vs.T100, vs.V100), ("3:2:x:64:0:22", b"\0" * 40)])
    with vs.viewer(xl) as v:
        driver.get(v.url)
        wait(driver, lambda: len(driver.find_elements(By.CSS_SELECTOR, "#tree .row")) == 1, "the tree")
        row_by_label(driver, "(records without names)").click()
        row_by_label(driver, "record_0x2").click()
        pane = driver.find_element(By.CSS_SELECTOR, '.pane[data-id="2"]')
        wait(driver, lambda: "failed" in pane.get_attribute("class"), "the failed pane")
        assert pane.find_element(By.CSS_SELECTOR, ".pane-stats").text == (
            "0x22: missing secondary (values) Blosc frame")


def test_exported_page_draws_every_pane(driver, tmp_path, monkeypatch):
    monkeypatch.setenv("VALKO_PLOTLY_JS", str(vs.plotly_js_path()))
    f = NgpsfFile(str(vs.write_ngpsf(tmp_path / "x.psfxl", vs.NAMED_RECORDS)))
    out = f.plot_records_html([1, 2, 3], tmp_path / "export.html", names=["vout", "xbus.a", HOSTILE],
                              title="Three panes")
    driver.get(Path(out).as_uri())
    got = wait(driver, lambda: driver.execute_script(
        "const p = document.getElementById('plot');"
        "if (!p || !p._fullLayout || !p._fullData) return null;"
        "return {n: p._fullData.length, pts: p.data.map(t => [t.x.length, t.y.length]),"
        "        subplots: p._fullLayout._subplots.cartesian,"
        "        gl: document.querySelectorAll('#plot canvas').length,"
        "        ytitles: Array.from(document.querySelectorAll('#plot .ytitle, #plot .y2title, #plot .y3title'))"
        ".map(e => e.textContent),"
        "        pwn: document.getElementById('pwn') !== null || document.querySelector('#plot img') !== null};"),
        "the exported plot")
    assert got["n"] == 3 and got["pts"] == [[100, 100]] * 3
    assert got["subplots"] == ["xy", "x2y2", "x3y3"] and got["gl"] >= 1
    # the name reaches Plotly's own text renderer unchanged (which styles <b>), never the DOM
    assert got["pwn"] is False and got["ytitles"][:2] == ["vout", "xbus.a"] and len(got["ytitles"]) == 3
    assert driver.title == "Three panes"
    ARTIFACTS.mkdir(exist_ok=True)
    driver.save_screenshot(str(ARTIFACTS / "export.png"))


def pane_state(d, rid):
    """What a pane shows now: its data attributes and the drawn trace, read in one go."""
    return d.execute_script(
        "const n = document.querySelector('.pane[data-id=\"' + arguments[0] + '\"]');"
        "if (!n) return null; const p = n.querySelector('.plot');"
        "const drawn = p && p.data && p.data.length ? [p.data[0].x, p.data[0].y] : null;"
        "return {ds: Object.assign({}, n.dataset), drawn: drawn,"
        "        cursors: n.querySelector('.pane-cursors').textContent,"
        "        stats: n.querySelector('.pane-stats').textContent,"
        "        width: p ? p.clientWidth : 0};", str(rid))


def zoom(d, rid, x0, x1):
    """A zoom as the mouse makes it: Plotly sets the range and emits plotly_relayout."""
    d.execute_script(
        "const p = document.querySelector('.pane[data-id=\"' + arguments[0] + '\"] .plot');"
        "Plotly.relayout(p, {'xaxis.range[0]': arguments[1], 'xaxis.range[1]': arguments[2]});", str(rid), x0, x1)


@pytest.fixture(scope="module")
def long_record(tmp_path_factory):
    """One record of 10 million samples: a slow sine with a fast ripple and one spike."""
    t, v = vs.sine_with_spikes(10_000_000, {6_543_210: 5.0})
    xl = vs.write_ngpsf(tmp_path_factory.mktemp("long") / "long.psfxl", [vs.pair(1, t, v)])
    return xl, t, v


def test_ten_million_samples_draw_as_a_view_and_zoom_down_to_the_samples(driver, long_record):
    d = driver
    xl, t, v = long_record
    n = len(t)
    with vs.viewer(xl) as srv:
        d.get(srv.url)
        wait(d, lambda: len(d.find_elements(By.CSS_SELECTOR, "#tree .row")) == 1, "the tree")
        row_by_label(d, "(records without names)").click()
        draws = []
        for attempt in ("first (decoded ahead since the viewer started)", "again"):
            row_by_label(d, "record_0x1").click()
            wait(d, lambda: (pane_state(d, 1) or {}).get("ds", {}).get("drawMs") is not None, "the 10M plot",
                 timeout=120)
            s = pane_state(d, 1)
            draws.append(float(s["ds"]["drawMs"]))
            print(f"\n[viewer] 10M-sample record drawn {attempt}: {s['ds']['drawMs']} ms "
                  f"(view fetched in {s['ds']['fetchMs']} ms), "
                  f"{s['ds']['shown']} points for a {s['width']} px pane")
            assert s["ds"]["points"] == str(n) and s["ds"]["exact"] == "false"
            x, y = s["drawn"]
            # a few points per pixel column, the ends of the record, and the spike kept
            assert len(x) == int(s["ds"]["shown"]) <= 4 * s["width"] + 2
            assert (x[0], x[-1]) == (t[0], t[-1]) and max(y) == 5.0 and min(y) == v.min()
            assert "10000000 pts" in s["stats"] and "min/max per pixel" in s["stats"]
            if attempt.startswith("first"):
                row_by_label(d, "record_0x1").click()  # close, then open again
                wait(d, lambda: pane_state(d, 1) is None, "the pane to close")

        # zoomed to 200,000 samples: still a view, whose extremes are the range's own
        lo, hi = 3_000_000, 3_200_000
        zoom(d, 1, t[lo], t[hi])
        wait(d, lambda: pane_state(d, 1)["ds"].get("view") == f"{float(t[lo])!r},{float(t[hi])!r}",
             "the refined view")
        s = pane_state(d, 1)
        x, y = np.array(s["drawn"][0], dtype=float), np.array(s["drawn"][1], dtype=float)
        assert s["ds"]["exact"] == "false" and len(x) <= 4 * s["width"] + 2
        inside = v[lo - 1:hi + 2]
        assert y.max() == inside.max() and y.min() == inside.min()
        assert set(x) <= set(t[lo - 1:hi + 2])  # every point is a sample of the record

        # zoomed to 60 samples: exactly the record's samples (and one past each end)
        lo, hi = 6_543_180, 6_543_240
        zoom(d, 1, t[lo], t[hi])
        wait(d, lambda: pane_state(d, 1)["ds"].get("exact") == "true", "the exact samples")
        s = pane_state(d, 1)
        assert s["drawn"][0] == list(t[lo - 1:hi + 2]) and s["drawn"][1] == list(v[lo - 1:hi + 2])
        assert "every sample shown" in s["stats"]

        # back to the whole record (what a double-click does)
        d.execute_script("Plotly.relayout(document.querySelector('.pane[data-id=\"1\"] .plot'), "
                         "{'xaxis.autorange': true});")
        wait(d, lambda: pane_state(d, 1)["ds"].get("exact") == "false", "the whole record again")
        ARTIFACTS.mkdir(exist_ok=True)
        d.save_screenshot(str(ARTIFACTS / "viewer-10M.png"))


def test_two_cursors_show_their_samples_and_time_difference(driver, files):
    d = driver
    xl, comp = files
    with vs.viewer(xl, comp) as srv:
        d.get(srv.url)
        wait(d, lambda: len(top_rows(d)) == 7, "the tree")
        row_by_label(d, "vout").click()
        wait(d, lambda: drawn_points(d, 1) is not None, "the plot")
        plot = d.find_element(By.CSS_SELECTOR, '.pane[data-id="1"] .plot')
        area = d.execute_script(
            "const l = arguments[0]._fullLayout; return [l.xaxis._offset, l.xaxis._length, l.yaxis._offset,"
            " l.yaxis._length, arguments[0].clientWidth, arguments[0].clientHeight];", plot)
        xoff, xlen, yoff, ylen, width, height = area

        def click_at(frac):
            # offsets from the element's centre, as Selenium takes them
            px = xoff + frac * xlen - width / 2
            py = yoff + ylen / 2 - height / 2
            ActionChains(d).move_to_element_with_offset(plot, int(px), int(py)).pause(0.2).click().perform()

        click_at(0.2)
        wait(d, lambda: pane_state(d, 1)["ds"].get("cursorA"), "cursor A")
        click_at(0.7)
        wait(d, lambda: pane_state(d, 1)["ds"].get("cursorB"), "cursor B")
        s = pane_state(d, 1)
        (ax, ay), (bx, by) = ([float(p) for p in s["ds"][k].split(",")] for k in ("cursorA", "cursorB"))
        # each cursor sits on a sample of the record, near where it was clicked
        ia, ib = int(np.argmin(abs(vs.T100 - ax))), int(np.argmin(abs(vs.T100 - bx)))
        assert (vs.T100[ia], vs.V100[ia], vs.T100[ib], vs.V100[ib]) == (ax, ay, bx, by)
        assert abs(ia - 20) <= 3 and abs(ib - 70) <= 3
        assert float(s["ds"]["cursorDt"]) == bx - ax
        text = s["cursors"]
        assert text.startswith(f"A {ax * 1e9:.6g} ns = {ay:.6g} V · B {bx * 1e9:.6g} ns = {by:.6g} V · Δt ")
        assert f"Δt {(bx - ax) * 1e9:.6g} ns" in text and f"Δ {by - ay:.6g} V" in text
        # a third click moves cursor A
        click_at(0.5)
        wait(d, lambda: pane_state(d, 1)["ds"].get("cursorA") != f"{ax!r},{ay!r}", "cursor A to move")
        ax2 = float(pane_state(d, 1)["ds"]["cursorA"].split(",")[0])
        assert abs(int(np.argmin(abs(vs.T100 - ax2))) - 50) <= 3
        d.save_screenshot(str(ARTIFACTS / "viewer-cursors.png"))
