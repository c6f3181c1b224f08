"""LutConfig, TransistorLut and the disk cache, through the Python surface."""

import hashlib
import pathlib
import math
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import valko
import lut_files

NAN = float("nan")
DEFAULT_CANONICAL = (
    '{"v":3,"device_type":"nmos","model_card":"","model_file":null,"model_section":null,'
    '"model_name":"nch","widths":[0.00001],"lengths":[5e-7],"vgs":[0.0,1.8,0.05],'
    '"vds":[0.0,1.8,0.05],"vbs_values":[0.0],"subcircuit":false,"width_param":"W",'
    '"length_param":"L","model_includes":[],"device_name":"m0","op_params":[],'
    '"use_native_bsim4":false,"use_dc_solver":false,"subcircuit_name":null}'
)


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


def key_of(text):
    return "v3-" + hashlib.sha256(text.encode()).hexdigest()


def grid(values, n_w=1, n_vbs=1, n_l=1):
    """A 5-D grid holding the 2-D `values` at every (W, Vbs, L)."""
    v = np.asarray(values, dtype=float)
    return np.broadcast_to(v, (n_w, n_vbs, n_l) + v.shape).copy()


def small_table(n_w=1, n_vbs=1, n_l=1, n_vgs=3, n_vds=2, ops=None, **axes):
    shape = (n_w, n_vbs, n_l, n_vgs, n_vds)
    base = np.arange(np.prod(shape), dtype=float).reshape(shape)
    fields = dict(
        widths=axes.get("widths", [1e-6 * (i + 1) for i in range(n_w)]),
        vbs_values=axes.get("vbs_values", [0.1 * (i - (n_vbs - 1)) for i in range(n_vbs)]),
        lengths=axes.get("lengths", [1e-7 * (i + 1) for i in range(n_l)]),
        vgs=axes.get("vgs", [0.1 * i for i in range(n_vgs)]),
        vds=axes.get("vds", [0.2 * i for i in range(n_vds)]),
        id=base * 1e-6, gm=base * 1e-5 + 1, gds=base * 1e-7 + 2,
        ops=ops if ops is not None else {n: lut_files.nested_empty(n_w, n_vbs, n_l) for n in lut_files.OP_NAMES},
    )
    return fields


def make_lut(key="k", **fields):
    path = lut_files.write(pathlib.Path(valko.lut_cache_path(key)), **fields)
    lut = valko.load_cached_lut(key)
    assert lut is not None
    return lut


# --------------------------------------------------------------------------------------
# LutConfig


def test_default_config_attributes_and_repr():
    c = valko.LutConfig()
    assert (c.width, c.length, c.vbs) == (1e-5, 5e-7, 0.0)
    assert c.widths is None and c.lengths is None and c.vbs_values is None
    assert c.vgs == c.vds == (0.0, 1.8, 0.05)
    assert (c.device_type, c.model_name, c.width_param, c.length_param, c.device_name) == ("nmos", "nch", "W", "L", "m0")
    assert c.model_file is None and c.model_section is None
    assert c.op_params == [] and c.model_includes == []
    assert (c.subcircuit, c.use_native_bsim4, c.use_dc_solver) == (False, False, False)
    assert repr(c) == "LutConfig(device_type='nmos', model_name='nch', W=1.000e-5, L=5.000e-7)"
    with pytest.raises(AttributeError):
        c.width = 1.0
    assert not hasattr(c, "subcircuit_name")


@pytest.mark.parametrize(
    "kwargs, attr, expected",
    [
        (dict(lengths=(100e-9, 1e-6, 100e-9)), "lengths", [i * 100e-9 + 100e-9 for i in range(10)]),
        (dict(lengths=(1e-6, 1e-7, 1e-7)), "length", 1e-6),  # wrong-sign step: [start]
        (dict(lengths_log=(1e-7, 1e-5, 1)), "length", 1e-7),
        (dict(lengths_log=(1e-7, 1e-5, 3)), "lengths", [1e-7, math.exp(0.5 * (math.log(1e-5) - math.log(1e-7)) + math.log(1e-7)), 1e-5]),
        (dict(lengths_values=[2e-7, 1e-7]), "lengths", [1e-7, 2e-7]),
        (dict(widths_values=[1e-6]), "widths", None),
        (dict(widths_values=[1e-6]), "width", 1e-6),
        (dict(widths_values=(3e-6, 1e-6, 1e-6)), "widths", [1e-6, 1e-6, 3e-6]),
        (dict(vbs_values=[0.0, -0.3]), "vbs", -0.3),
        (dict(vbs_values=np.array([0.0, -0.3])), "vbs_values", [-0.3, 0.0]),
        (dict(device_type="pmos"), "model_name", "pch"),
        (dict(device_type="PMOS"), "model_name", "nch"),
        (dict(op_params=("vth", "cgg")), "op_params", ["vth", "cgg"]),
        (dict(model_includes=[("a.lib", "tt")]), "model_includes", [("a.lib", "tt")]),
    ],
)
def test_config_axes(kwargs, attr, expected):
    got = getattr(valko.LutConfig(**kwargs), attr)
    if isinstance(expected, list) and isinstance(expected[0], float):
        assert got == pytest.approx(expected, rel=1e-12)
    else:
        assert got == expected


def test_length_range_points_and_zero_step():
    c = valko.LutConfig(lengths=(100e-9, 1e-6, 100e-9))
    assert len(c.lengths) == 10 and c.lengths[-1] == 9 * 100e-9 + 100e-9
    assert repr(valko.LutConfig(lengths=(1e-7, 1e-6, 4.5e-7))) == (
        "LutConfig(device_type='nmos', model_name='nch', n_w=1, n_vbs=1, L=1.000e-7..1.000e-6 (3 pts))")
    # A zero step with stop > start expands to nothing (the saturated count wraps).
    assert valko.LutConfig(lengths=(1e-7, 1e-6, 0.0)).lengths is None
    assert valko.LutConfig(lengths=(1e-7, 1e-6, 0.0)).length == 5e-7


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(lengths=(1e-7, 1e-6, 1e-7), lengths_values=[0.0]),
         "lengths, lengths_log, lengths_values are mutually exclusive — pass at most one"),
        (dict(lengths_log=(0.0, 1e-6, 5)), "lengths_log requires strictly positive start and stop"),
        (dict(lengths_log=(1e-7, 1e-6, 0)), "lengths_log requires at least 1 point"),
        (dict(lengths_values=[]), "lengths_values must not be empty"),
        *[(dict(lengths_values=[v]), "lengths_values must contain strictly positive finite numbers")
          for v in (0.0, -0.0, -1e-7, math.inf, NAN)],
        (dict(widths_values=[]), "widths_values must not be empty"),
        (dict(widths_values=[1e-6, NAN]), "widths_values must contain strictly positive finite numbers"),
        (dict(vbs_values=[]), "vbs_values must not be empty"),
        (dict(vbs_values=[0.0, NAN, -0.2]), "vbs_values must not contain NaN"),
    ],
)
def test_config_value_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        valko.LutConfig(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "kwargs, fragment",
    [
        (dict(widths_values="abc"), "Can't extract `str` to `Vec`"),
        (dict(op_params="cgg"), "Can't extract `str` to `Vec`"),
        (dict(vgs=[0.0, 1.8, 0.05]), "vgs"),
        (dict(vds=(0.0, 1.8)), "vds"),
        (dict(lengths_log=(1e-7, 1e-6, 2.5)), "lengths_log"),
        (dict(vbs_values=["x"]), "vbs_values"),
    ],
)
def test_config_type_errors_name_the_argument(kwargs, fragment):
    with pytest.raises(TypeError) as e:
        valko.LutConfig(**kwargs)
    assert fragment in str(e.value)


def test_grid_beyond_limit_is_refused_before_allocating():
    with pytest.raises(ValueError) as e:
        valko.LutConfig(lengths=(1e-7, 1e-6, 1e-15), vgs=(0.0, 1.8, 0.001))
    msg = str(e.value)
    assert "points" in msg and "limit of 2000000000" in msg
    assert "1 × 1 × 900000001 × 1801 × 37" in msg
    # Just below the limit is accepted (nothing is expanded but the axes).
    c = valko.LutConfig(vgs=(0.0, 1.0, 1e-6), vds=(0.0, 1.0, 1e-3))
    assert c.vgs == (0.0, 1.0, 1e-6)


# --------------------------------------------------------------------------------------
# Cache key


def test_default_key_is_sha256_of_the_canonical_text():
    assert valko.lut_cache_key(valko.LutConfig()) == key_of(DEFAULT_CANONICAL)
    assert len(valko.lut_cache_key(valko.LutConfig())) == 67


def test_key_renders_numbers_strings_and_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cfg = valko.LutConfig(
        device_type="pmos", widths_values=[1e-5, 1e-6], lengths_values=[1.5e-7, 1e16],
        vds=(0.0, 1.8, 0.05), vgs=(-0.0, 3.0, 1e15), vbs_values=[-0.5, 0.25], model_card='a"b\\c\n\x01\x7fé',
        model_file="m.lib", model_section="tt", model_includes=[("inc/x.lib", "ff")],
        op_params=["vth", "CGG", "cgg"], subcircuit=True, subcircuit_name="sub", use_dc_solver=True)
    text = (
        '{"v":3,"device_type":"pmos","model_card":"a\\"b\\\\c\\n\\u0001\x7fé",'
        f'"model_file":"{tmp_path}/m.lib","model_section":"tt","model_name":"pch",'
        '"widths":[1e-6,0.00001],"lengths":[1.5e-7,1e+16],"vgs":[-0.0,3.0,1000000000000000.0],'
        '"vds":[0.0,1.8,0.05],"vbs_values":[-0.5,0.25],"subcircuit":true,"width_param":"W",'
        f'"length_param":"L","model_includes":[["{tmp_path}/inc/x.lib","ff"]],"device_name":"m0",'
        '"op_params":["CGG","cgg","vth"],"use_native_bsim4":false,"use_dc_solver":true,'
        '"subcircuit_name":"sub"}'
    )
    assert valko.lut_cache_key(cfg) == key_of(text)


def test_key_equalities_and_differences(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    key = lambda **kw: valko.lut_cache_key(valko.LutConfig(**kw))
    assert key() == key()
    assert key(use_native_bsim4=True) != key()
    assert key(model_file="m.lib", model_card="a") != key(model_file="m.lib", model_card="b")
    assert key(model_file="m.lib") == key(model_file=str(tmp_path / "m.lib"))
    assert key(model_file="./m.lib") != key(model_file="m.lib")
    (tmp_path / "m.lib").write_text("* one\n")
    k1 = key(model_file="m.lib")
    (tmp_path / "m.lib").write_text("* two\n")
    assert key(model_file="m.lib") == k1
    assert key(op_params=["vth", "cgg"]) == key(op_params=["cgg", "vth"])
    assert key(op_params=["CGG"]) != key(op_params=["cgg"])
    assert key(op_params=["cgg", "cgg"]) != key(op_params=["cgg"])
    # The same configuration from another working directory (a separate process) keys alike.
    sub = tmp_path / "sub"
    sub.mkdir()
    code = f"import valko; print(valko.lut_cache_key(valko.LutConfig(model_file={str(tmp_path / 'm.lib')!r})))"
    out = subprocess.run([sys.executable, "-c", code], cwd=sub, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == k1


def test_key_rejects_unknown_device_type():
    cfg = valko.LutConfig(device_type="PMOS")
    with pytest.raises(ValueError) as e:
        valko.lut_cache_key(cfg)
    assert str(e.value) == "device_type must be 'nmos' or 'pmos', got 'PMOS'"


def test_cache_path_follows_home(home, monkeypatch):
    assert valko.lut_cache_path("k") == f"{home}/.cache/valko/k.bin"
    monkeypatch.setenv("HOME", "/home/u")
    assert valko.lut_cache_path("k") == "/home/u/.cache/valko/k.bin"
    monkeypatch.delenv("HOME")
    assert valko.lut_cache_path("k") == "./.cache/valko/k.bin"


# --------------------------------------------------------------------------------------
# Cache files


def test_encoded_sizes_808_and_520(home):
    nested = small_table()
    empty = small_table(ops={})
    assert len(lut_files.encode(**nested)) == 808
    assert len(lut_files.encode(**empty)) == 520
    for k, fields in (("nested", nested), ("empty", empty)):
        lut = make_lut(k, **fields)
        valko.save_cached_lut(k + "2", lut)
        data = open(valko.lut_cache_path(k + "2"), "rb").read()
        assert data == lut_files.encode(**fields)
        assert struct.unpack("<Q", data[:8]) == (1,)
    assert len(open(valko.lut_cache_path("nested2"), "rb").read()) == 808
    assert len(open(valko.lut_cache_path("empty2"), "rb").read()) == 520


def test_save_load_is_bit_identical_with_nan_payloads_and_ragged_nesting(home):
    payload = np.array([0x7FF8000000000123, 0xFFF4000000000001, 0x7FF0000000000000], dtype="<u8").view("<f8")
    fields = small_table(n_w=2, n_vbs=1, n_l=2, n_vgs=3, n_vds=3)
    fields["id"][0, 0, 0, 0, :] = payload
    fields["ops"]["vth"] = np.full((2, 1, 2, 3, 3), 0.45)
    fields["ops"]["cgs"] = []  # empty outer list beside nested-empty ones
    fields["ops"]["cbd"] = [[[[[1.0]], []]], [[[[2.0, 3.0]], [[NAN]]]]]  # ragged, stored as is
    fields["extracted"] = ["vth", "odd-näme"]
    original = lut_files.encode(**fields)
    lut_files.write(pathlib.Path(valko.lut_cache_path("a")), **fields)
    valko.save_cached_lut("b", valko.load_cached_lut("a"))
    assert open(valko.lut_cache_path("b"), "rb").read() == original
    lut = valko.load_cached_lut("b")
    assert lut.extracted_op_params == ["vth", "odd-näme"]
    assert lut.id[0, 0, 0, 0].view("<u8").tolist() == payload.view("<u8").tolist()
    assert lut.cgs.shape == (0, 0, 0, 0, 0)
    assert lut.cgg.shape == (2, 1, 2, 0, 0)


def test_truncated_file_and_trailing_bytes(home):
    data = lut_files.encode(**small_table())
    path = pathlib.Path(valko.lut_cache_path("t"))
    path.parent.mkdir(parents=True)
    for cut in (1, 9, len(data) - 1):
        path.write_bytes(data[:-cut])
        with pytest.raises(RuntimeError) as e:
            valko.load_cached_lut("t")
        assert str(e.value).startswith("LUT cache serialization error: ")
    path.write_bytes(data + b"trailing garbage")
    assert valko.load_cached_lut("t").shape == (1, 1, 1, 3, 2)


def test_corrupt_count_and_bad_utf8_fail_cleanly(home):
    path = pathlib.Path(valko.lut_cache_path("c"))
    path.parent.mkdir(parents=True)
    path.write_bytes(struct.pack("<Q", 2**62) + b"\0" * 64)  # huge count, few bytes
    with pytest.raises(RuntimeError, match="^LUT cache serialization error: "):
        valko.load_cached_lut("c")
    fields = small_table(ops={})
    fields["extracted"] = ["x"]
    data = lut_files.encode(**fields)
    path.write_bytes(data[:-1] + b"\xff")
    with pytest.raises(RuntimeError, match="^LUT cache serialization error: .*UTF-8"):
        valko.load_cached_lut("c")


def test_miss_creates_nothing_and_save_creates_directories(home):
    assert valko.load_cached_lut("nothing") is None
    assert list(home.iterdir()) == []
    valko.save_cached_lut("x", make_lut("seed", **small_table()))
    assert sorted(p.name for p in (home / ".cache" / "valko").iterdir()) == ["seed.bin", "x.bin"]


def test_directory_at_key_path(home):
    lut = make_lut("seed", **small_table())
    os.makedirs(valko.lut_cache_path("dir"))
    with pytest.raises(OSError):
        valko.load_cached_lut("dir")
    with pytest.raises(OSError):
        valko.save_cached_lut("dir", lut)
    # A failed save leaves no temporary file behind.
    assert sorted(p.name for p in (home / ".cache" / "valko").iterdir()) == ["dir.bin", "seed.bin"]


def test_uncreatable_cache_directory_raises_oserror(home, tmp_path, monkeypatch):
    lut = make_lut(**small_table())
    other = tmp_path / "other"
    other.mkdir()
    (other / ".cache").write_text("a file where a directory should be")
    monkeypatch.setenv("HOME", str(other))
    with pytest.raises(OSError):
        valko.save_cached_lut("k", lut)


def test_concurrent_reader_never_sees_a_partial_file(home):
    # Two different large tables saved alternately under one key while another process
    # loads it in a loop: every load must decode.
    big = [small_table(n_l=10, n_vgs=100, n_vds=100, ops={}), small_table(n_l=5, n_vgs=100, n_vds=100, ops={})]
    luts = [make_lut(f"src{i}", **f) for i, f in enumerate(big)]
    valko.save_cached_lut("shared", luts[0])
    reader = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, valko\n"
         "bad = 0\n"
         "for _ in range(300):\n"
         "    try:\n"
         "        valko.load_cached_lut('shared')\n"
         "    except RuntimeError:\n"
         "        bad += 1\n"
         "print(bad)\n"],
        stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    while reader.poll() is None:
        for lut in luts:
            valko.save_cached_lut("shared", lut)
    assert reader.stdout.read().strip() == "0"
    assert sorted(p.name for p in (home / ".cache" / "valko").iterdir()) == ["shared.bin", "src0.bin", "src1.bin"]


# --------------------------------------------------------------------------------------
# TransistorLut


def test_no_python_constructor():
    with pytest.raises(TypeError):
        valko.TransistorLut()


@pytest.mark.parametrize(
    "dims, id_shape, repr_text",
    [
        ((1, 1, 1), (3, 2), "TransistorLut(W=1.000e-6, Vbs=0.000e0, L=1.000e-7, n_vgs=3, n_vds=2)"),
        ((1, 1, 3), (3, 3, 2), "TransistorLut(shape=(1, 1, 3, 3, 2))"),
        ((2, 1, 1), (2, 1, 1, 3, 2), "TransistorLut(shape=(2, 1, 1, 3, 2))"),
        ((1, 2, 3), (1, 2, 3, 3, 2), "TransistorLut(shape=(1, 2, 3, 3, 2))"),
    ],
)
def test_shapes_and_repr(dims, id_shape, repr_text):
    n_w, n_vbs, n_l = dims
    fields = small_table(n_w, n_vbs, n_l)
    lut = make_lut(**fields)
    assert lut.id.shape == lut.gm.shape == lut.gds.shape == id_shape
    np.testing.assert_array_equal(lut.id.reshape(-1), np.asarray(fields["id"]).reshape(-1))
    assert repr(lut) == repr_text
    assert lut.shape == (n_w, n_vbs, n_l, 3, 2)
    assert lut.cgg.shape == {2: (0, 0), 3: (n_l, 0, 0), 5: (n_w, n_vbs, n_l, 0, 0)}[len(id_shape)]
    assert (lut.widths is None) == (n_w == 1) and (lut.lengths is None) == (n_l == 1)
    assert (lut.vbs_values is None) == (n_vbs == 1)
    assert lut.vgs.tolist() == pytest.approx([0.0, 0.1, 0.2]) and lut.vds.dtype == np.float64
    assert lut.extracted_op_params == []
    a = lut.id
    a[...] = 7.0
    assert not np.all(lut.id == 7.0)  # every access hands out a fresh copy


def test_empty_outer_op_grids():
    lut = make_lut(**small_table(ops={}))
    assert lut.vth.shape == (0, 0, 0, 0, 0)


def test_slice_ties_and_defaults():
    fields = small_table(n_w=2, n_vbs=2, n_l=3, vbs_values=[-0.75, -0.25], widths=[1e-6, 3e-6],
                         lengths=[1e-7, 2e-7, 4e-7])
    lut = make_lut(**fields)
    s = lut.slice(vbs=-0.5)  # both 0.25 away: the lower index wins
    assert s.vbs == -0.75 and s.shape == (1, 1, 3, 3, 2)
    np.testing.assert_array_equal(s.id, fields["id"][0, 0])
    s = lut.slice()
    assert (s.width, s.vbs) == (1e-6, -0.75)
    s = lut.slice(width=2.9e-6, vbs=0.0, length=2.9e-7)  # nearest L is 2e-7 (0.9e-7 vs 1.1e-7)
    assert s.shape == (1, 1, 1, 3, 2) and s.lengths is None
    np.testing.assert_array_equal(s.id, fields["id"][1, 1, 1])
    assert repr(s) == "TransistorLut(W=3.000e-6, Vbs=-2.500e-1, L=2.000e-7, n_vgs=3, n_vds=2)"
    with pytest.raises(TypeError):
        lut.slice(1e-6)
    with pytest.raises(TypeError, match="width"):
        lut.slice(width="wide")
    for kw in ("width", "vbs", "length"):
        with pytest.raises(ValueError, match=f"{kw} must not be NaN"):
            lut.slice(**{kw: NAN})


def test_ft_requirements_and_nan_rule():
    ops = {n: lut_files.nested_empty(1, 1, 1) for n in lut_files.OP_NAMES}
    lut = make_lut(**small_table(ops=ops))
    with pytest.raises(ValueError) as e:
        lut.ft
    assert str(e.value) == ("Lut.ft requires both 'cgs' and 'cgd' to have been extracted; missing: "
                            '["cgs", "cgd"].  Regenerate the LUT with op_params=[\'cgs\', \'cgd\'].')
    cgs = grid([[1e-15, 0.0], [-2e-15, 0.0], [1e-15, NAN]])
    cgd = grid([[1e-15, 0.0], [1e-15, 0.0], [0.0, 1e-15]])
    ops.update(cgs=cgs)
    with pytest.raises(ValueError, match=r'missing: \["cgd"\]\.'):
        make_lut(**small_table(ops=ops)).ft
    ops.update(cgd=cgd)
    fields = small_table(ops=ops)
    lut = make_lut(**fields)
    assert lut.extracted_op_params == ["cgs", "cgd"]
    ft = lut.ft
    gm = fields["gm"][0, 0, 0]
    assert ft[0, 0] == gm[0, 0] / (2e-15 * 6.283185307179586)
    assert ft[1, 0] == gm[1, 0] / ((abs(-2e-15) + abs(1e-15)) * 6.283185307179586)  # |cgs| + |cgd|
    assert ft[2, 0] == gm[2, 0] / (1e-15 * 6.283185307179586)
    assert math.isnan(ft[0, 1]) and math.isnan(ft[1, 1])  # cgs = cgd = 0: NaN, not inf
    assert math.isnan(ft[2, 1])  # NaN capacitance
    # Listed but empty at the outer level.
    ops.update(cgd=[])
    fields = small_table(ops=ops)
    fields["extracted"] = ["cgs", "cgd"]
    with pytest.raises(ValueError) as e:
        make_lut(**fields).ft
    assert str(e.value) == "cgs/cgd grids are empty — LUT generation did not populate them"


def test_csv_header_and_rows(tmp_path):
    ops = {n: lut_files.nested_empty(1, 2, 1) for n in lut_files.OP_NAMES}
    ops["cgs"] = np.full((1, 2, 1, 3, 2), -2.5e-1)
    ops["cgd"] = np.full((1, 2, 1, 3, 2), 1.8)
    fields = small_table(n_vbs=2, ops=ops)
    lut = make_lut(**fields)
    out = tmp_path / "t.csv"
    assert lut.to_csv(str(out)) is None
    text = out.read_text()
    lines = text.split("\n")
    assert lines[0] == "W,Vbs,L,Vgs,Vds,Id,gm,gds,cgs,cgd"
    assert text.endswith("\n") and not text.endswith("\n\n")
    rows = lines[1:-1]
    assert len(rows) == 2 * 3 * 2 and all(len(r.split(",")) == 10 for r in rows)
    # Loops nest W, Vbs, L, Vgs, Vds: the second Vbs starts after 6 rows.
    assert rows[0] == ("1.000000e-6,-1.000000e-1,1.000000e-7,0.000000e0,0.000000e0,"
                       "0.000000e0,1.000000e0,2.000000e0,-2.500000e-1,1.800000e0")
    assert rows[7].split(",")[1:5] == ["0.000000e0", "1.000000e-7", "0.000000e0", "2.000000e-1"]
    assert float(rows[7].split(",")[5]) == pytest.approx(fields["id"][0, 1, 0, 0, 1], rel=1e-6)


def test_csv_without_op_params_and_io_error(tmp_path):
    lut = make_lut(**small_table())
    lut.to_csv(str(tmp_path / "a.csv"))
    assert (tmp_path / "a.csv").read_text().split("\n")[0] == "W,Vbs,L,Vgs,Vds,Id,gm,gds"
    with pytest.raises(OSError, match="No such file or directory"):
        lut.to_csv(str(tmp_path / "missing" / "a.csv"))


def test_inconsistent_table_is_refused_not_crashed():
    fields = small_table(n_l=2)
    fields["lengths"] = [1e-7, 2e-7, 3e-7]  # axis longer than the grids
    lut = make_lut(**fields)
    with pytest.raises(ValueError, match="LUT grid 'id' does not match"):
        lut.slice(length=3e-7)
    with pytest.raises(RuntimeError, match="does not match"):
        lut.design(ids=1e-6)


@pytest.mark.parametrize(
    "dims, ragged, text",
    [
        ((1, 1, 1), [[[[[1.0, 2.0], [3.0]]]]], "ragged 2-D LUT data — this is a bug in LUT generation"),
        ((1, 1, 2), [[[[[1.0, 2.0]], [[1.0], [2.0]]]]], "ragged 3-D LUT data — this is a bug in LUT generation"),
        ((2, 1, 1), [[[[[1.0]]]], [[[[1.0], [2.0]]]]], "ragged 5-D LUT data — this is a bug in LUT generation"),
    ],
)
def test_ragged_grid_raises_the_panic_exception(dims, ragged, text):
    fields = small_table(*dims)
    fields["ops"]["vth"] = ragged
    lut = make_lut(**fields)
    with pytest.raises(valko.PanicException) as e:
        lut.vth
    assert str(e.value) == text
    assert lut.id.shape[-2:] == (3, 2)  # the interpreter and the table carry on
