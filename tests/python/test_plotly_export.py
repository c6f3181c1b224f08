"""NgpsfFile.plot_records_html: the page layout numbers, names and titles, the number
form, script-safe strings, errors, and the local Plotly.js copy."""

import json
import re

import numpy as np
import pytest

import viewer_support as vs
from valko import NgpsfFile

X_KEYS = ["anchor", "domain", "showticklabels", "showspikes", "spikemode", "spikesnap", "spikecolor",
          "spikethickness", "spikedash", "gridcolor", "linecolor", "tickcolor", "color", "title"]
Y_KEYS = ["anchor", "domain", "title", "gridcolor", "linecolor", "tickcolor", "color", "zeroline", "automargin"]


@pytest.fixture
def xl(tmp_path, monkeypatch):
    monkeypatch.delenv("VALKO_PLOTLY_JS", raising=False)
    return NgpsfFile(str(vs.write_ngpsf(tmp_path / "x.psfxl", vs.NAMED_RECORDS)))


def export(f, tmp_path, ids, **kw):
    out = tmp_path / "plot.html"
    assert f.plot_records_html(ids, out, **kw) == str(out)
    return out.read_text(encoding="utf-8")


def parts(page):
    """The traces document and the axis entries, as written."""
    traces = re.search(r"\nconst traces = (.*);\nconst layout = \{\n", page).group(1)
    axes = re.search(r'\n  dragmode: "zoom",\n  (.*)\n\};\nconst config = ', page).group(1)
    return traces, axes


def test_one_pane_layout(xl, tmp_path):
    page = export(xl, tmp_path, [1])
    assert "#plot{width:100vw;height:420px;}" in page
    traces, axes = parts(page)
    tr = json.loads(traces)
    assert len(tr) == 1
    assert list(tr[0]) == ["type", "mode", "name", "xaxis", "yaxis", "line", "hovertemplate", "x", "y"]
    assert (tr[0]["type"], tr[0]["mode"], tr[0]["name"], tr[0]["xaxis"], tr[0]["yaxis"], tr[0]["line"],
            tr[0]["hovertemplate"]) == ("scattergl", "lines", "record_0x1", "x", "y", {"width": 1.1},
                                        "%{y:.6g}<extra></extra>")
    lay = json.loads("{" + axes + "}")
    assert list(lay) == ["xaxis", "yaxis"]
    assert list(lay["xaxis"]) == X_KEYS and list(lay["yaxis"]) == Y_KEYS
    assert lay["xaxis"]["showticklabels"] is True
    assert lay["xaxis"]["title"] == {"text": "time [s]", "font": {"color": "#cccccc"}}
    assert '"domain":[0.0800,0.9600]' in axes
    assert lay["yaxis"]["title"] == {"text": "record_0x1", "font": {"color": "#cccccc", "size": 11}, "standoff": 4}


def test_three_pane_layout(xl, tmp_path):
    page = export(xl, tmp_path, [1, 2, 3], names=["v", "a", "b"])
    assert "#plot{width:100vw;height:510px;}" in page
    traces, axes = parts(page)
    assert [(t["xaxis"], t["yaxis"], t["name"]) for t in json.loads(traces)] == [
        ("x", "y", "v"), ("x2", "y2", "a"), ("x3", "y3", "b")]
    lay = json.loads("{" + axes + "}")
    assert list(lay) == ["xaxis", "yaxis", "xaxis2", "yaxis2", "xaxis3", "yaxis3"]
    for ax, domain in [("yaxis", "[0.6787,0.9600]"), ("yaxis2", "[0.3793,0.6607]"), ("yaxis3", "[0.0800,0.3613]")]:
        assert f'"{ax}":{{"anchor":"x{ax[5:]}","domain":{domain},' in axes
    assert [lay[a]["showticklabels"] for a in ("xaxis", "xaxis2", "xaxis3")] == [False, False, True]
    assert [lay[a]["title"] for a in ("xaxis", "xaxis2")] == ["", ""]
    assert lay["xaxis3"]["title"]["text"] == "time [s]"
    assert "matches" not in lay["xaxis"]
    assert list(lay["xaxis2"]) == X_KEYS + ["matches"] and lay["xaxis2"]["matches"] == lay["xaxis3"]["matches"] == "x"


@pytest.mark.parametrize("n,height", [(2, 420), (4, 640), (50, 6620)])
def test_heights_and_many_panes(xl, tmp_path, n, height):
    page = export(xl, tmp_path, [1] * n)
    assert f"#plot{{width:100vw;height:{height}px;}}" in page
    h = ((n - 1) * -0.018 + 0.88) / n
    top = 0.96 - (n - 1) * (0.018 + h)
    assert f'"domain":[{top - h:.4f},{top:.4f}]' in parts(page)[1]


def test_samples_are_written_in_full_with_null_for_non_finite(tmp_path, monkeypatch):
    monkeypatch.delenv("VALKO_PLOTLY_JS", raising=False)
    t = np.array([0.0, 1.5e-9, 2e-9, 3e-9, 4e-9, 5e-9])
    y = np.array([-0.0, np.nan, np.inf, -np.inf, -2e3, 1 / 3])
    f = NgpsfFile(str(vs.write_ngpsf(tmp_path / "x.psfxl", [vs.pair(5, t, y)])))
    traces, _ = parts(export(f, tmp_path, [5]))
    assert ('"x":[' + ",".join(map(vs.fmt9, t)) + '],"y":[' + ",".join(map(vs.fmt9, y)) + "]}") in traces
    assert '"y":[-0.000000000e0,null,null,null,-2.000000000e3,3.333333333e-1]' in traces


def test_every_sample_of_a_back_referenced_record(xl, tmp_path):
    tr = json.loads(parts(export(xl, tmp_path, [3]))[0])[0]
    t, y = xl.decode_waveform(3)
    assert len(tr["x"]) == len(tr["y"]) == 100
    np.testing.assert_allclose(tr["x"], t, rtol=1e-9, atol=0)
    np.testing.assert_allclose(tr["y"], y, rtol=1e-9, atol=1e-300)


@pytest.mark.parametrize("names,expected", [
    (None, ["record_0x1", "record_0x4d", "record_0x2"]),
    ([], ["record_0x1", "record_0x4d", "record_0x2"]),
    (["one"], ["one", "record_0x4d", "record_0x2"]),
    (("p", "q", "r", "extra"), ["p", "q", "r"]),
])
def test_pane_names(xl, tmp_path, names, expected):
    traces, axes = parts(export(xl, tmp_path, [1, 77, 2], names=names))
    assert [t["name"] for t in json.loads(traces)] == expected
    lay = json.loads("{" + axes + "}")
    assert [lay[a]["title"]["text"] for a in ("yaxis", "yaxis2", "yaxis3")] == expected


def test_titles(xl, tmp_path):
    page = export(xl, tmp_path, [1])
    assert "<title>PSFXL waveforms</title>" in page and "<h1>PSFXL waveforms</h1>" in page
    page = export(xl, tmp_path, [1], title="<b>Run 7</b> & co")
    assert "<title><b>Run 7</b> & co</title>" in page and "<h1><b>Run 7</b> & co</h1>" in page


def test_names_are_escaped_and_cannot_close_the_script(xl, tmp_path):
    hostile = 'q"\\\n\t\x01</script><script>alert(1)</script><!--'
    page = export(xl, tmp_path, [1, 1], names=[hostile, "ok"])
    traces, axes = parts(page)
    tr = json.loads(traces)
    same = ("name", "xaxis", "yaxis")
    assert tr[0]["name"] == hostile  # same id twice: the same samples in both panes
    assert {k: v for k, v in tr[0].items() if k not in same} == {k: v for k, v in tr[1].items() if k not in same}
    assert json.loads("{" + axes + "}")["yaxis"]["title"]["text"] == hostile
    quoted = '"q\\"\\\\\\n\\t\\u0001\\u003c/script>\\u003cscript>alert(1)\\u003c/script>\\u003c!--"'
    assert traces.count(quoted) == 1 and axes.count(quoted) == 1
    assert '"hovertemplate":"%{y:.6g}\\u003cextra>\\u003c/extra>"' in traces
    script = page.split("<div id=\"plot\"></div>\n<script>\n", 1)[1]
    assert "<" not in script.split("\n</script>\n</body>", 1)[0]
    assert page.count("</script>") == 2 and page.endswith("</script>\n</body>\n</html>\n")


def test_page_text_and_cdn(xl, tmp_path):
    page = export(xl, tmp_path, [1])
    assert page.startswith('<!DOCTYPE html>\n<html>\n<head>\n<meta charset="utf-8">\n<title>')
    assert '\n<script src="https://cdn.plot.ly/plotly-2.35.2.min.js"></script>\n<style>\n' in page
    assert ('<div id="hdr"><h1>PSFXL waveforms</h1><span class="hint">drag to zoom · double-click to reset · '
            'cursor tracks every pane</span></div>\n<div id="plot"></div>\n') in page
    assert ('const config = {responsive: true, scrollZoom: true, displaylogo: false, '
            'modeBarButtonsToRemove: ["select2d", "lasso2d", "toggleSpikelines"]};\n'
            'Plotly.newPlot("plot", traces, layout, config);\n</script>\n</body>\n</html>\n') in page
    assert ('const layout = {\n  paper_bgcolor: "#111",\n  plot_bgcolor: "#181818",\n'
            '  font: {color: "#cccccc", size: 11},\n  showlegend: false,\n'
            '  margin: {l: 80, r: 20, t: 20, b: 50},\n  hovermode: "x unified",\n'
            '  hoverlabel: {bgcolor: "#202020", bordercolor: "#505050", font: {color: "#eeeeee", size: 11}},\n'
            '  dragmode: "zoom",\n  "xaxis":') in page


def test_local_plotly_copy_is_inlined(xl, tmp_path, monkeypatch):
    js = vs.plotly_js_path()
    monkeypatch.setenv("VALKO_PLOTLY_JS", str(js))
    page = export(xl, tmp_path, [1])
    assert '<script src="https://cdn.plot.ly' not in page
    assert ("</title>\n<script>" + js.read_text(encoding="utf-8") + "</script>\n<style>\n") in page


@pytest.mark.parametrize("content,message", [
    ("/**\n* plotly.js v2.35.1\n*/", "is not plotly.js v2.35.2"),
    ("/**\n* plotly.js v2.35.20\n*/", "is not plotly.js v2.35.2"),
    ("/**\n* plotly.js v2.35.2\n*/ var s = '</SCRIPT>';", 'cannot be inlined: it contains "</script"'),
    (None, "No such file or directory"),
])
def test_bad_local_plotly_copy_fails_without_writing(xl, tmp_path, monkeypatch, content, message):
    js = tmp_path / "p.js"
    if content is not None:
        js.write_text(content)
    monkeypatch.setenv("VALKO_PLOTLY_JS", str(js))
    with pytest.raises(ValueError, match="^VALKO_PLOTLY_JS: " + re.escape(str(js)) + ".*" + re.escape(message)):
        xl.plot_records_html([1], tmp_path / "out.html")
    assert not (tmp_path / "out.html").exists()


@pytest.mark.parametrize("ids,exc,message", [
    ([], ValueError, "no records to plot"),
    ([1, 0x1234, 99], ValueError, "record 0x1234 not found"),
    ([1, 99, 0x1234], ValueError, "inline record has no Blosc stream to decode"),
])
def test_errors_write_nothing(xl, tmp_path, ids, exc, message):
    out = tmp_path / "out.html"
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        xl.plot_records_html(ids, out)
    assert not out.exists()


def test_write_errors_and_truncation(xl, tmp_path):
    with pytest.raises(FileNotFoundError):
        xl.plot_records_html([1], tmp_path / "missing" / "out.html")
    out = tmp_path / "out.html"
    out.write_text("x" * 10_000_000)
    xl.plot_records_html((1,), str(out), title="t")
    assert out.read_text(encoding="utf-8").endswith("</html>\n") and out.stat().st_size < 100_000
