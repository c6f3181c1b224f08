"""The viewer page and an exported page in a real browser: Debian's Chromium, headless,
driven by Selenium through chromedriver, with Plotly.js from the local copy (no network).
Screenshots go to artifacts/ at the repository root."""

from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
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
    traces = [w.typeref(1, "vout", 1), w.group(20, "xbus", [w.typeref(2, "a", 1), w.typeref(3, "b", 1)]),
              w.typeref(4, "I\\<0\\>.q", 1), w.group(10, "g1", [w.typeref(11, "lone", 1)]),
              w.typeref(5, HOSTILE, 1)]
    comp = tmp_path / "tran.tran.tran"
    comp.write_bytes(w.build_psf([("PSFversion", "1.00")], types=[w.typedef(1, "V", 11)], traces=traces,
                                 signature=0x300))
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
        assert (kind, nx, ny) == ("scattergl", 100, 100) and canvases >= 1
        assert not d.find_elements(By.ID, "empty")
        stats = d.find_element(By.CSS_SELECTOR, '.pane[data-id="1"] .pane-stats')
        assert stats.text == "100 pts · 0 ns → 99 ns · min -1 · max 1 · every sample shown"
        assert d.find_element(By.CSS_SELECTOR, '.pane[data-id="1"] .pane-title').text == "vout"

        # lazy group expansion, second pane
        row_by_label(d, "xbus").click()
        row_by_label(d, "b").click()
        wait(d, lambda: drawn_points(d, 3) is not None, "the second plot")
        assert drawn_points(d, 3)[1:3] == [100, 100]
        row_by_label(d, HOSTILE).click()
        wait(d, lambda: drawn_points(d, 5) is not None, "the third plot")
        ytitle = d.execute_script("return document.querySelector('.pane[data-id=\"5\"] .ytitle').textContent")
        assert ytitle == HOSTILE and d.execute_script("return document.getElementById('pwn') === null")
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
