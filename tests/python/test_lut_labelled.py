"""Tables as labelled arrays, as files the user names, and as charts of any two quantities."""

import json
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

import valko

SQUARE = ".model nch nmos level=1 vto=0.4 kp=200u lambda=0.1\n" \
         ".model pch pmos level=1 vto=-0.4 kp=100u lambda=0.1"


CARDS = Path(__file__).resolve().parents[2] / "examples" / "models" / "ptm45.lib"


@pytest.fixture(scope="module")
def lut():
    cfg = valko.LutConfig(model_file=str(CARDS), model_name="nch", widths_values=[1e-6, 2e-6],
                          vbs_values=[-0.2, 0.0], lengths_values=[100e-9, 200e-9, 400e-9], vgs=(0.0, 1.0, 0.05),
                          vds=(0.0, 1.0, 0.1), op_params=["cgg"], temp=50.0)
    with valko.SimulationPool(workers=2) as pool:
        return pool.generate_lut(cfg, progress=False)


def test_to_xarray_labels_every_axis_in_si_units(lut):
    xr = pytest.importorskip("xarray")
    ds = lut.to_xarray()
    assert isinstance(ds, xr.Dataset)
    assert tuple(ds["id"].dims) == ("w", "vbs", "l", "vgs", "vds")
    np.testing.assert_array_equal(ds["w"].values, [1e-6, 2e-6])
    np.testing.assert_array_equal(ds["l"].values, [100e-9, 200e-9, 400e-9])
    np.testing.assert_array_equal(ds["vbs"].values, [-0.2, 0.0])
    np.testing.assert_array_equal(ds["vgs"].values, lut.vgs)
    assert ds["l"].attrs["units"] == "m" and ds["vgs"].attrs["units"] == "V" and ds["id"].attrs["units"] == "A"
    np.testing.assert_array_equal(ds["id"].values, lut.id)
    np.testing.assert_array_equal(ds["cgg"].values, lut.cgg)
    assert "ft" in ds and ds["ft"].attrs["units"] == "Hz"
    assert ds.attrs["model_name"] == "nch" and ds.attrs["device_type"] == "nmos" and ds.attrs["temp_celsius"] == 50.0
    # labelled selection gives the same number as the look-up at that grid point
    point = ds["gm"].sel(w=2e-6, vbs=0.0, l=200e-9, vgs=lut.vgs[12], vds=lut.vds[8]).item()
    assert point == lut.lookup("gm", w=2e-6, vbs=0.0, l=200e-9, vgs=lut.vgs[12], vds=lut.vds[8])


def test_to_xarray_without_xarray_says_what_to_install(lut, monkeypatch):
    monkeypatch.setitem(sys.modules, "xarray", None)
    with pytest.raises(ImportError, match="pip install xarray"):
        lut.to_xarray()


def test_save_and_load_give_back_an_equal_table(lut, tmp_path):
    path = tmp_path / "my nmos table.vlut"
    lut.save(path)
    back = valko.Lut.load(path)
    for name in ("id", "gm", "gds", "cgg", "vgs", "vds", "widths", "lengths", "vbs_values"):
        np.testing.assert_array_equal(getattr(back, name), getattr(lut, name))
    assert back.extracted_op_params == lut.extracted_op_params and back.device_type == lut.device_type
    assert back.temp == 50.0
    assert valko.lut_cache_key(back.config) == valko.lut_cache_key(lut.config)
    assert back.design(gm_id=10, ids=1e-5, vds=0.6, width=1e-6, vbs=0.0).w == \
        lut.design(gm_id=10, ids=1e-5, vds=0.6, width=1e-6, vbs=0.0).w
    # nothing went to the disk cache, and no temporary file is left behind
    assert sorted(p.name for p in tmp_path.iterdir()) == ["my nmos table.vlut"]


@pytest.mark.parametrize("damage, message", [
    (lambda p: p.write_bytes(b"not a zip"), "not a table"),
    (lambda p: zipfile.ZipFile(p, "w").writestr("meta.json", '{"format": "other"}'), "unknown table file format"),
])
def test_a_file_that_is_not_a_table_is_refused(tmp_path, damage, message):
    p = tmp_path / "x.vlut"
    damage(p)
    with pytest.raises(valko.ParseError, match=message):
        valko.Lut.load(p)


def test_a_damaged_table_inside_the_file_is_refused(lut, tmp_path):
    good = tmp_path / "good.vlut"
    lut.save(good)
    bad = tmp_path / "bad.vlut"
    with zipfile.ZipFile(good) as zin, zipfile.ZipFile(bad, "w") as zout:
        for item in zin.infolist():
            data = zin.read(item)
            if item.filename == "table.bin":
                data = data[:-9] + bytes([data[-9] ^ 1]) + data[-8:]
            zout.writestr(item, data)
    with pytest.raises(valko.ParseError, match="not a table"):
        valko.Lut.load(bad)


def test_any_quantity_against_any_other_is_one_call(lut, tmp_path):
    png = tmp_path / "gain.png"
    fig = lut.plot(png, x="gm_id", y="gm_gds", vds=0.6, w=1e-6, vbs=0.0)
    assert png.stat().st_size > 1000
    ax = fig.axes[0]
    assert len(ax.lines) == 3                                 # one curve per length
    assert ax.get_xlabel() == "gm/Id (1/V)" and ax.get_ylabel() == "gm/gds (V/V)"
    # against gm/Id, each curve is the falling branch: strictly decreasing in x along Vgs
    for line in ax.lines:
        assert np.all(np.diff(line.get_xdata()) < 0)
    # current density spans decades: log y; Vgs does not: linear x
    fig = lut.plot(x="vgs", y="id_w", l=[200e-9], vds=0.6, w=1e-6, vbs=0.0)
    assert len(fig.axes[0].lines) == 1
    assert fig.axes[0].get_yscale() == "log" and fig.axes[0].get_xscale() == "linear"
    # the four standard charts remain one call
    assert len(lut.plot(tmp_path / "four.png", vds=0.6).axes) == 4


def test_a_family_is_labelled_saved_and_drawn(tmp_path):
    cfg = valko.LutConfig(model_card=SQUARE, width=1e-6, lengths_values=[1e-6, 2e-6], vgs=(0.0, 1.2, 0.1),
                          vds=(0.0, 1.2, 0.2))
    with valko.SimulationPool(workers=2) as pool:
        fam = pool.generate_lut(cfg, temps=[-40, 125], progress=False)
    path = tmp_path / "fam.vlut"
    fam.save(path)
    back = valko.LutFamily.load(path)
    assert back.keys() == fam.keys()
    for k in fam.keys():
        np.testing.assert_array_equal(back[k].id, fam[k].id)
    with pytest.raises(ValueError, match="LutFamily.load"):
        valko.Lut.load(path)
    fig = fam.plot(tmp_path / "fam.png", x="gm_id", y="id_w", l=1e-6, vds=0.6)
    assert [line.get_label() for line in fig.axes[0].lines] == ["default, -40 °C", "default, 125 °C"]
    pytest.importorskip("xarray")
    ds = fam.to_xarray()
    assert tuple(ds["id"].dims) == ("section", "temp", "w", "vbs", "l", "vgs", "vds")
    np.testing.assert_array_equal(ds["temp"].values, [-40.0, 125.0])
    np.testing.assert_array_equal(ds["id"].sel(temp=125.0).values[0],
                                  np.reshape(fam[(None, 125.0)].id, ds["id"].shape[2:]))


def rewrite(src, dst, members):
    """A copy of the archive `src` with the members named in `members` replaced (bytes or
    str) or, given None, left out."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            if item.filename not in members:
                zout.writestr(item, zin.read(item))
        for name, data in members.items():
            if data is not None:
                zout.writestr(name, data)
    return dst


def test_noise_grids_come_back_with_the_table(lut, tmp_path):
    rng = np.random.default_rng(3)
    shape = tuple(lut.table.shape)
    noisy = valko.Lut(lut.table, lut.config, {"sth": rng.random(shape) * 1e-24, "gamma": rng.random(shape)})
    noisy.save(tmp_path / "n.vlut")
    back = valko.Lut.load(tmp_path / "n.vlut")
    assert sorted(back.noise) == ["gamma", "sth"]
    for k in back.noise:
        np.testing.assert_array_equal(back.noise[k], noisy.noise[k])


def npy(shape, payload=b""):
    """A .npy file whose header declares `shape` (float64) followed by `payload`."""
    import io
    f = io.BytesIO()
    np.lib.format.write_array_header_1_0(f, {"descr": "<f8", "fortran_order": False, "shape": shape})
    return f.getvalue() + payload


def npz(**arrays):
    import io
    f = io.BytesIO()
    with zipfile.ZipFile(f, "w") as z:
        for k, v in arrays.items():
            z.writestr(k + ".npy", v)
    return f.getvalue()


META_OK = {"format": "valko-lut", "version": 1, "kind": "table", "member": {"config": None, "noise": []}}


def meta(**changes):
    m = json.loads(json.dumps(META_OK))
    for k, v in changes.items():
        if k.startswith("member_"):
            m["member"][k[7:]] = v
        else:
            m[k] = v
    return json.dumps(m)


M = "meta.json"


@pytest.mark.parametrize("members, message", [
    ({M: "[]"}, "meta.json is not an object"),
    ({M: "null"}, "meta.json is not an object"),
    ({M: '"a table"'}, "meta.json is not an object"),
    ({M: "[" * 100000}, "is not a table written by Lut.save"),
    ({M: b"\xff\xfe{}"}, "is not a table written by Lut.save"),
    ({M: meta(version="1")}, "unknown table file format 'valko-lut' version '1'"),
    ({M: meta(version=True)}, "unknown table file format 'valko-lut' version True"),
    ({M: meta(kind=None)}, "unknown kind None"),
    ({M: meta(member=5)}, "the table is not an object"),
    ({M: meta(member_config=3)}, "configuration of the table is not an object"),
    ({M: meta(member_config={})}, "does not rebuild a LutConfig: KeyError"),
    ({M: meta(member_config={"vgs": None, "vds": [0, 1, 0.1], "model_includes": []})},
     "does not rebuild a LutConfig: TypeError"),
    ({M: meta(member_config={"vgs": [0, 1, 0.1], "vds": [0, 1, 0.1], "model_includes": [], "widths_values": []})},
     "does not rebuild a LutConfig: .*widths_values must not be empty"),
    ({M: meta(member_noise="sth")}, "noise grids of the table are not a list"),
    ({M: meta(member_noise=["sth"])}, "it has no member noise.npz"),
    ({M: meta(member_noise=["sth"]), "noise.npz": npz(gamma=npy((1,)))}, "it has no member sth.npy"),
    # shapes are checked from the header: numpy would size an array of 10**12 values by it
    ({M: meta(member_noise=["sth"]), "noise.npz": npz(sth=npy((10**12,)))},
     r"grid sth is float64 of shape \(1000000000000,\)"),
    ({M: meta(member_noise=["sth"]), "noise.npz": b"not a zip"}, "noise.npz"),
    ({M: None}, "is not a table written by Lut.save"),
    ({"table.bin": None}, "it has no member table.bin"),
    ({"table.bin": b"VALKOLUT" + bytes(200)}, "not a table"),
])
def test_a_malformed_archive_is_a_parse_error(lut, tmp_path, members, message):
    lut.save(tmp_path / "good.vlut")
    bad = rewrite(tmp_path / "good.vlut", tmp_path / "bad.vlut", members)
    with pytest.raises(valko.ParseError, match=message):
        valko.Lut.load(bad)


FAMILY_OK = {"format": "valko-lut", "version": 1, "kind": "family", "sections": [None], "temps": [None],
             "members": [{"config": None, "noise": [], "section": None, "temp": None}]}


@pytest.mark.parametrize("changes, message", [
    (dict(sections="tt"), "sections are not a list of names"),
    (dict(sections=[]), "sections are not a list of names"),
    (dict(temps=["hot"]), "temperatures are not a list of numbers"),
    (dict(temps=[True]), "temperatures are not a list of numbers"),
    (dict(members=[]), "one member per section and temperature"),
    (dict(members={"m0": 1}), "one member per section and temperature"),
    (dict(members=[{"config": None, "noise": [], "section": 3, "temp": None}]), "member 0 has no section name"),
    (dict(members=[{"config": None, "noise": [], "section": "ss", "temp": None}]), "has no member for section None"),
])
def test_a_malformed_family_archive_is_a_parse_error(lut, tmp_path, changes, message):
    with zipfile.ZipFile(tmp_path / "fam.vlut", "w") as z:
        z.writestr("meta.json", json.dumps({**FAMILY_OK, **changes}))
        z.writestr("m0/table.bin", lut.table.__getstate__())
    with pytest.raises(valko.ParseError, match=message):
        valko.LutFamily.load(tmp_path / "fam.vlut")
    if not changes.get("members"):
        return
    good = {**FAMILY_OK}
    with zipfile.ZipFile(tmp_path / "ok.vlut", "w") as z:
        z.writestr("meta.json", json.dumps(good))
        z.writestr("m0/table.bin", lut.table.__getstate__())
    assert valko.LutFamily.load(tmp_path / "ok.vlut").keys() == [(None, None)]
