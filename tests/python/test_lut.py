"""LutConfig, TransistorLut and the disk cache, through the Python surface."""

import hashlib
import math
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

import lut_files
import valko

NAN = float("nan")
DEFAULT_CANONICAL = (
    '{"v":5,"device_type":"nmos","model_card":"","model_file":null,"model_section":null,'
    '"model_name":"nch","widths":[0.00001],"lengths":[5e-7],"vgs":[0.0,1.8,0.05],'
    '"vds":[0.0,1.8,0.05],"vbs_values":[0.0],"subcircuit":false,"width_param":"W",'
    '"length_param":"L","model_includes":[],"model_files":[],"device_name":"m0","op_params":[],'
    '"use_native_bsim4":false,"use_dc_solver":false,"subcircuit_name":null}'
)


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


def key_of(text):
    return "v5-" + hashlib.sha256(text.encode()).hexdigest()


def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


K = lut_files.key


def grid(values, n_w=1, n_vbs=1, n_l=1):
    """A 5-D grid holding the 2-D `values` at every (W, Vbs, L)."""
    v = np.asarray(values, dtype=float)
    return np.broadcast_to(v, (n_w, n_vbs, n_l) + v.shape).copy()


def small_table(n_w=1, n_vbs=1, n_l=1, n_vgs=3, n_vds=2, ops=None, device_type=None, derivatives=None, **axes):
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
    if device_type is not None:
        fields["device_type"] = device_type
    if derivatives is not None:
        fields["derivatives"] = derivatives
    return fields


def make_lut(name="k", **fields):
    key = K(name)
    lut_files.write(pathlib.Path(valko.lut_cache_path(key)), **fields)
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
    assert (c.device_type, c.model_name, c.width_param, c.length_param, c.device_name) == (
        "nmos", "nch", "W", "L", "m0")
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
        # No length passes the stop: 45 nm .. 945 nm, not 1.045 um.
        (dict(lengths=(45e-9, 1e-6, 100e-9)), "lengths", [i * 100e-9 + 45e-9 for i in range(10)]),
        (dict(lengths=(1e-7, 1e-6, 2e-7)), "lengths", [1e-7, 3e-7, 5e-7, 7e-7, 9e-7]),
        # lists where ranges are tuples; a falling range with a negative step
        (dict(lengths=[1e-7, 3e-7, 1e-7]), "lengths", [1e-7, 2e-7, 3e-7]),
        (dict(lengths=(3e-7, 1e-7, -1e-7)), "lengths", [3e-7, 2e-7, 1e-7]),
        (dict(lengths=(2e-7, 2e-7, -1e-7)), "length", 2e-7),  # one point, whatever the step
        (dict(vgs=[0.0, 1.0, 0.5]), "vgs", (0.0, 1.0, 0.5)),
        (dict(vds=[1.0, 0.0, -0.25]), "vds", (1.0, 0.0, -0.25)),
        (dict(lengths_log=[1e-7, 1e-5, 1]), "length", 1e-7),
        (dict(op_params=["VTH", "gm" "bs"]), "op_params", ["VTH", "gmbs"]),
        (dict(model_file=pathlib.Path("kit/models.lib")), "model_file", "kit/models.lib"),
        (dict(model_includes=[(pathlib.Path("a.lib"), "tt"), ["b.lib", "ff"]]), "model_includes",
         [("a.lib", "tt"), ("b.lib", "ff")]),
        (dict(lengths_log=(1e-7, 1e-5, 1)), "length", 1e-7),
        (dict(lengths_log=(1e-7, 1e-5, 3)), "lengths",
         [1e-7, math.exp(0.5 * (math.log(1e-5) - math.log(1e-7)) + math.log(1e-7)), 1e-5]),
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
        # a step that walks away from the stop, or stands still, is not a one-point axis
        (dict(lengths=(1e-6, 1e-7, 1e-7)),
         "lengths=(1.000e-6, 1.000e-7, 1.000e-7): the step's sign must be that of stop - start (negative here)"),
        (dict(lengths=(1e-7, 1e-6, 0.0)),
         "lengths=(1.000e-7, 1.000e-6, 0.000e0): the step must not be 0 when stop differs from start"),
        (dict(vgs=(0.0, 1.8, -0.05)),
         "vgs=(0.000e0, 1.800e0, -5.000e-2): the step's sign must be that of stop - start (positive here)"),
        (dict(vds=[1.8, 0.0, 0.1]),
         "vds=(1.800e0, 0.000e0, 1.000e-1): the step's sign must be that of stop - start (negative here)"),
        (dict(vds=(0.0, math.inf, 0.1)), "vds=(0.000e0, inf, 1.000e-1): start, stop and step must be finite numbers"),
        (dict(vgs=(0.0, 1.0, NAN)), "vgs=(0.000e0, 1.000e0, NaN): start, stop and step must be finite numbers"),
        (dict(op_params=["vth", "gm"]),
         'unknown op_params name "gm"; known names: ["cgg", "cgs", "cgd", "cgb", "cbs", "cbd", "gmbs", '
         '"gbd", "gbs", "vth", "vdsat", "von", "cdd", "css", "capbd", "capbs", "cgdo", "cgso", "cgbo", '
         '"cgg_total", "cdd_total", "css_total"]'),
        # BSIM4's junction capacitances per area are not a device's: the message names what is
        (dict(op_params=["CJD"]),
         'op_params name "CJD" is BSIM4\'s junction capacitance per area (a model parameter); the device\'s '
         "drain junction capacitance is 'capbd', its whole drain capacitance 'cdd_total'"),
        (dict(op_params=["cjs"]),
         'op_params name "cjs" is BSIM4\'s junction capacitance per area (a model parameter); the device\'s '
         "source junction capacitance is 'capbs', its whole source capacitance 'css_total'"),
        # below Vds = 0 source and drain exchange roles, for either polarity
        (dict(vds=(-0.2, 1.0, 0.1)),
         "tables are characterised at vds >= 0: below it drain and source exchange roles and the model's "
         "channel current, gm, gds and capacitances are those of the exchanged device; give a vds range "
         "of non-negative values"),
        (dict(instance_params={"W": 1e-6}),
         'instance_params: "w" is the table\'s width or length: give it as width/widths_values or '
         "length/lengths..."),
        (dict(instance_params={"ad": 1e-12, "AD": 2e-12}), 'instance_params: "ad" is given twice'),
        (dict(instance_params={"nf": NAN}), 'instance_params: "nf" must be a finite number'),
        (dict(instance_params={"nf=2": 2.0}), 'instance_params: "nf=2" is not a parameter name'),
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
        (dict(vgs=[0.0, 1.8]), "vgs"),
        (dict(lengths={0.0, 1.0, 2.0}), "lengths"),
        (dict(model_file=3), "model_file"),
        (dict(model_includes=[(3, "tt")]), "model_includes"),
        (dict(vds=(0.0, 1.8)), "vds"),
        (dict(lengths_log=(1e-7, 1e-6, 2.5)), "lengths_log"),
        (dict(vbs_values=["x"]), "vbs_values"),
        (dict(instance_params=[("ad", 1e-12)]), "instance_params"),
        (dict(instance_params={"nf": True}), "instance_params"),
        (dict(instance_params={"nf": "2"}), "instance_params"),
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
    (tmp_path / "inc").mkdir()
    (tmp_path / "m.lib").write_text(".lib tt\n.model pch pmos level=14\n.endl\n")
    (tmp_path / "inc" / "x.lib").write_text(".lib ff\n.param a=1\n.endl\n")
    real = os.path.realpath(tmp_path)
    cfg = valko.LutConfig(
        device_type="pmos", widths_values=[1e-5, 1e-6], lengths_values=[1.5e-7, 1e16],
        vds=(0.0, 1.8, 0.05), vgs=(-0.0, 3.0, 1e15), vbs_values=[-0.5, 0.25], model_card='a"b\\c\n\x01\x7fé',
        model_file="m.lib", model_section="tt", model_includes=[("inc/x.lib", "ff")],
        op_params=["vth", "CGG", "cgg"], subcircuit=True, subcircuit_name="sub", use_dc_solver=True,
        instance_params={"NF": 2, "ad": 1.5e-13})
    text = (
        '{"v":5,"device_type":"pmos","model_card":"a\\"b\\\\c\\n\\u0001\x7fé",'
        f'"model_file":"{tmp_path}/m.lib","model_section":"tt","model_name":"pch",'
        '"widths":[1e-6,0.00001],"lengths":[1.5e-7,1e+16],"vgs":[-0.0,3.0,1000000000000000.0],'
        '"vds":[0.0,1.8,0.05],"vbs_values":[-0.5,0.25],"subcircuit":true,"width_param":"W",'
        f'"length_param":"L","model_includes":[["{tmp_path}/inc/x.lib","ff"]],'
        f'"model_files":[["{real}/m.lib","{sha(tmp_path / "m.lib")}"],'
        f'["{real}/inc/x.lib","{sha(tmp_path / "inc" / "x.lib")}"]],"device_name":"m0",'
        '"op_params":["CGG","cgg","vth"],"use_native_bsim4":false,"use_dc_solver":true,'
        '"subcircuit_name":"sub","instance_params":[["nf",2.0],["ad",1.5e-13]]}'
    )
    assert valko.lut_cache_key(cfg) == key_of(text)


def test_key_equalities_and_differences(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m.lib").write_text("* one\n")
    key = lambda **kw: valko.lut_cache_key(valko.LutConfig(**kw))
    assert key() == key()
    assert key(use_native_bsim4=True) != key()
    assert key(model_file="m.lib", model_card="a") != key(model_file="m.lib", model_card="b")
    assert key(model_file="m.lib") == key(model_file=str(tmp_path / "m.lib"))
    assert key(model_file="./m.lib") != key(model_file="m.lib")
    k1 = key(model_file="m.lib")
    (tmp_path / "m.lib").write_text("* two\n")
    assert key(model_file="m.lib") != k1  # the contents are part of the key
    (tmp_path / "m.lib").write_text("* one\n")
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


@pytest.fixture
def kit(tmp_path):
    """A model tree in the shape of a foundry kit: a top file with `.lib` sections that
    reference a second file's sections and `.include` a parameter file by a path relative
    to the including file; one section references a file that does not exist."""
    root = tmp_path / "kit"
    (root / "models" / "corners").mkdir(parents=True)
    (root / "models" / "top.lib").write_text(
        "* top\n"
        ".LIB tt\n"
        "  .lib 'corners/mos.lib' mos_tt  $ typical\n"
        ".endl tt\n"
        ".lib ff\n"
        ".lib corners/missing.lib mos_ff\n"
        ".endl\n")
    (root / "models" / "corners" / "mos.lib").write_text(
        ".lib mos_tt\n"
        ".include \"params.inc\"\n"
        ".model nch nmos level=14 version=4.8 vth0=0.4\n"
        ".endl mos_tt\n"
        ".lib mos_ss\n"
        ".include nowhere.inc\n"
        ".endl\n")
    (root / "models" / "corners" / "params.inc").write_text(".param toxe_n=1.8n\n")
    (root / "global.inc").write_text(".param mc=0\n")
    return root


def test_key_covers_every_file_the_model_reaches(kit, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cfg = lambda **kw: valko.LutConfig(model_file=str(kit / "models" / "top.lib"), model_section="tt",
                                      model_card=f".include {kit / 'global.inc'}", **kw)
    k0 = valko.lut_cache_key(cfg())
    # Every reached file changes the key; a file in a section never referenced is not read
    # (missing.lib, nowhere.inc do not exist and raise nothing).
    for path in (kit / "models" / "top.lib", kit / "models" / "corners" / "mos.lib",
                 kit / "models" / "corners" / "params.inc", kit / "global.inc"):
        before = path.read_bytes()
        path.write_bytes(before + b"* edited\n")
        assert valko.lut_cache_key(cfg()) != k0, path
        path.write_bytes(before)
        assert valko.lut_cache_key(cfg()) == k0
    # An edited vth0 in the nested card.
    mos = kit / "models" / "corners" / "mos.lib"
    mos.write_text(mos.read_text().replace("vth0=0.4", "vth0=0.5"))
    assert valko.lut_cache_key(cfg()) != k0
    # model_includes are followed the same way.
    (kit / "extra.lib").write_text(".lib a\n.include models/corners/params.inc\n.endl\n")
    k1 = valko.lut_cache_key(valko.LutConfig(model_includes=[(str(kit / "extra.lib"), "a")]))
    (kit / "models" / "corners" / "params.inc").write_text(".param toxe_n=1.9n\n")
    assert valko.lut_cache_key(valko.LutConfig(model_includes=[(str(kit / "extra.lib"), "a")])) != k1


def test_key_of_a_kit_is_the_same_from_any_directory(kit, tmp_path):
    code = ("import valko; print(valko.lut_cache_key(valko.LutConfig("
            f"model_file={str(kit / 'models' / 'top.lib')!r}, model_section='tt')))")
    keys = {subprocess.run([sys.executable, "-c", code], cwd=d, capture_output=True, text=True,
                           check=True).stdout.strip() for d in (tmp_path, kit / "models", "/")}
    assert len(keys) == 1 and keys.pop().startswith("v5-")


@pytest.mark.parametrize(
    "section, card, missing, where",
    [
        ("ff", "", "corners/missing.lib", "top.lib"),
        ("tt", ".include no/such.inc", "no/such.inc", "model_card"),
    ],
)
def test_key_names_a_file_it_cannot_find(kit, tmp_path, monkeypatch, section, card, missing, where):
    monkeypatch.chdir(tmp_path)
    cfg = valko.LutConfig(model_file=str(kit / "models" / "top.lib"), model_section=section, model_card=card)
    with pytest.raises(OSError) as e:
        valko.lut_cache_key(cfg)
    assert f'"{missing}"' in str(e.value) and where in str(e.value) and "not found" in str(e.value)


def test_key_names_a_file_it_cannot_read(kit, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as e:
        valko.lut_cache_key(valko.LutConfig(model_file=str(tmp_path / "absent.lib")))
    assert "absent.lib" in str(e.value) and "No such file or directory" in str(e.value)
    (kit / "models" / "corners" / "params.inc").unlink()
    (kit / "models" / "corners" / "params.inc").mkdir()  # found, but not a readable file
    with pytest.raises(OSError) as e:
        valko.lut_cache_key(valko.LutConfig(model_file=str(kit / "models" / "top.lib"), model_section="tt"))
    assert "params.inc" in str(e.value) and "mos.lib" in str(e.value) and "Is a directory" in str(e.value)


def test_relative_include_is_looked_up_in_the_working_directory_first(kit, tmp_path, monkeypatch):
    # ngspice reads a relative include from its working directory when the name is there,
    # else beside the including file: the key digests the file ngspice reads.
    cfg = valko.LutConfig(model_file=str(kit / "models" / "top.lib"), model_section="tt")
    monkeypatch.chdir(tmp_path)
    beside = valko.lut_cache_key(cfg)
    (tmp_path / "params.inc").write_text(".param toxe_n=3n\n")  # same name in the working directory
    k_cwd = valko.lut_cache_key(cfg)
    assert k_cwd != beside
    (tmp_path / "params.inc").write_text(".param toxe_n=4n\n")
    k_edited = valko.lut_cache_key(cfg)
    assert k_edited != k_cwd
    # the file beside the includer is shadowed now: editing it changes nothing ngspice reads
    (kit / "models" / "corners" / "params.inc").write_text(".param toxe_n=5n\n")
    assert valko.lut_cache_key(cfg) == k_edited


def test_cache_path_follows_home(home, monkeypatch):
    k = K("k")
    assert valko.lut_cache_path(k) == f"{home}/.cache/valko/{k}.bin"
    monkeypatch.setenv("HOME", "/home/u")
    assert valko.lut_cache_path(k) == f"/home/u/.cache/valko/{k}.bin"
    monkeypatch.delenv("HOME")
    assert valko.lut_cache_path(k) == f"./.cache/valko/{k}.bin"


HEX = "0123456789abcdef" * 4


@pytest.mark.parametrize(
    "key",
    ["", "k", "../x", "/etc/passwd", "v4-" + HEX[:63], "v4-" + HEX + "0", "v4-" + HEX.upper(),
     "v4-" + HEX[:62] + "/x", "v4-../" + HEX[:61], "v-" + HEX, "V4-" + HEX, "4-" + HEX, "v4_" + HEX,
     "v4-" + HEX[:63] + "g", "v12345678901-" + HEX, "v4-" + HEX[:63] + "\0", " v4-" + HEX],
)
def test_malformed_keys_are_refused_before_touching_files(home, key):
    lut = make_lut("seed", **small_table())
    before = sorted(p.name for p in (home / ".cache" / "valko").iterdir())
    for call in (lambda: valko.lut_cache_path(key), lambda: valko.load_cached_lut(key),
                 lambda: valko.save_cached_lut(key, lut)):
        with pytest.raises(ValueError, match="^invalid LUT cache key: "):
            call()
    assert sorted(p.name for p in (home / ".cache" / "valko").iterdir()) == before
    assert sorted(p.name for p in home.iterdir()) == [".cache"]


def test_well_formed_keys_of_any_version_are_accepted(home):
    for k in ("v4-" + HEX, "v3-" + HEX, "v10-" + HEX):
        assert valko.lut_cache_path(k).endswith(f"/.cache/valko/{k}.bin")
        assert valko.load_cached_lut(k) is None


# --------------------------------------------------------------------------------------
# Cache files


def test_encoded_sizes_993_and_705(home):
    # The first format's 808 and 520 bytes, plus the 56-byte header (magic, format, payload
    # length, SHA-256), the device type (8), the derivatives' source (8 + 8 + 17) and eleven
    # empty grids (id_terminal and the later OP quantities, 8 each).
    nested = small_table()
    empty = small_table(ops={})
    assert len(lut_files.encode(**nested)) == 993
    assert len(lut_files.encode(**empty)) == 705
    for k, fields in (("nested", nested), ("empty", empty)):
        lut = make_lut(k, **fields)
        valko.save_cached_lut(K(k + "2"), lut)
        data = open(valko.lut_cache_path(K(k + "2")), "rb").read()
        assert data == lut_files.encode(**fields)
        assert data[:8] == b"VALKOLUT" and struct.unpack("<QQ", data[8:24]) == (3, len(data) - 56)
        assert data[24:56] == hashlib.sha256(data[56:]).digest()
    assert len(open(valko.lut_cache_path(K("nested2")), "rb").read()) == 993
    assert len(open(valko.lut_cache_path(K("empty2")), "rb").read()) == 705


@pytest.mark.parametrize("device_type, derivatives", [("nmos", "finite-difference"), ("pmos", "simulator")])
def test_device_type_and_derivatives_round_trip(home, device_type, derivatives):
    fields = small_table(device_type=device_type, derivatives=derivatives)
    lut = make_lut("d", **fields)
    assert (lut.device_type, lut.derivatives) == (device_type, derivatives)
    assert repr(lut).startswith(f"TransistorLut(device_type='{device_type}', W=")
    valko.save_cached_lut(K("d2"), lut)
    assert open(valko.lut_cache_path(K("d2")), "rb").read() == lut_files.encode(**fields)
    with pytest.raises(AttributeError):
        lut.device_type = "pmos"


def test_save_load_is_bit_identical_with_nan_payloads_and_ragged_nesting(home):
    payload = np.array([0x7FF8000000000123, 0xFFF4000000000001, 0x7FF0000000000000], dtype="<u8").view("<f8")
    fields = small_table(n_w=2, n_vbs=1, n_l=2, n_vgs=3, n_vds=3)
    fields["id"][0, 0, 0, 0, :] = payload
    fields["ops"]["vth"] = np.full((2, 1, 2, 3, 3), 0.45)
    fields["ops"]["cgs"] = []  # empty outer list beside nested-empty ones
    fields["ops"]["cbd"] = [[[[[1.0]], []]], [[[[2.0, 3.0]], [[NAN]]]]]  # ragged, stored as is
    fields["extracted"] = ["vth", "odd-näme"]
    original = lut_files.encode(**fields)
    lut_files.write(pathlib.Path(valko.lut_cache_path(K("a"))), **fields)
    valko.save_cached_lut(K("b"), valko.load_cached_lut(K("a")))
    assert open(valko.lut_cache_path(K("b")), "rb").read() == original
    lut = valko.load_cached_lut(K("b"))
    assert lut.extracted_op_params == ["vth", "odd-näme"]
    assert lut.id[0, 0, 0, 0].view("<u8").tolist() == payload.view("<u8").tolist()
    assert lut.cgs.shape == (0, 0, 0, 0, 0)
    assert lut.cgg.shape == (2, 1, 2, 0, 0)


def test_truncated_extended_and_old_format_files_fail_to_decode(home):
    data = lut_files.encode(**small_table())
    path = pathlib.Path(valko.lut_cache_path(K("t")))
    path.parent.mkdir(parents=True)
    cases = [(data[:-cut], "payload bytes") for cut in (1, 9, len(data) - 60)]
    cases += [(data[:30], "unexpected end of data"), (data[:5], "VALKOLUT"), (b"", "VALKOLUT"),
              (data + b"trailing garbage", "payload bytes"),
              (lut_files.payload_v1(**small_table()), "does not start with \"VALKOLUT\""),
              (data[:8] + struct.pack("<Q", 4) + data[16:], "unsupported table file format 4"),
              # a whole, checksummed file of the previous format: its id is the terminal current
              (lut_files.framed(lut_files.payload_v2(**small_table()), format=2),
               "unsupported table file format 2 (this version reads 3)")]
    for bad, fragment in cases:
        path.write_bytes(bad)
        with pytest.raises(RuntimeError) as e:
            valko.load_cached_lut(K("t"))
        assert str(e.value).startswith("LUT cache serialization error: ") and fragment in str(e.value), bad[:24]


def test_single_bit_flips_are_detected(home):
    # Every 11th bit: all regions of the file and every bit position within a byte (the C++
    # suite flips every bit of an encoded table).
    data = lut_files.encode(**small_table(n_vgs=1, n_vds=1, ops={}))
    path = pathlib.Path(valko.lut_cache_path(K("f")))
    path.parent.mkdir(parents=True)
    path.write_bytes(data)
    assert valko.load_cached_lut(K("f")) is not None
    undetected = []
    for bit in range(0, len(data) * 8, 11):
        flipped = bytearray(data)
        flipped[bit // 8] ^= 1 << (bit % 8)
        path.write_bytes(bytes(flipped))
        try:
            valko.load_cached_lut(K("f"))
            undetected.append(bit)
        except RuntimeError:
            pass
    assert len(data) > 300 and undetected == []


def test_decoder_guards_behind_a_valid_checksum(home):
    # A payload that passes its checksum but announces more elements than follow, or holds
    # bad UTF-8 or unknown codes: written by a broken writer, refused cleanly.
    framed = lut_files.framed
    path = pathlib.Path(valko.lut_cache_path(K("c")))
    path.parent.mkdir(parents=True)
    fields = small_table(ops={})
    # the device type, the derivatives' source and the eleven later grids, all empty
    tail = struct.pack("<QQQ", 0, 1, 17) + b"finite-difference" + struct.pack("<Q", 0) * 11
    cases = [
        (framed(struct.pack("<Q", 2**62) + b"\0" * 64), "unexpected end of data"),
        (framed(lut_files.payload_v1(**fields, extracted=[b"\xff"]) + tail), "UTF-8"),
        (framed(lut_files.payload_v1(**fields) + struct.pack("<QQQ", 2, 1, 17) + b"finite-difference"),
         "unknown device type code 2"),
        (framed(lut_files.payload_v1(**fields) + struct.pack("<QQQ", 0, 1, 5) + b"guess"), "derivatives"),
        (framed(lut_files.payload_v1(**fields) + tail + b"x"), "bytes left"),
        (framed(lut_files.payload_v2(**fields)), "unexpected end of data while reading id_terminal"),
    ]
    for data, fragment in cases:
        path.write_bytes(data)
        with pytest.raises(RuntimeError, match="^LUT cache serialization error: ") as e:
            valko.load_cached_lut(K("c"))
        assert fragment in str(e.value)


def test_miss_creates_nothing_and_save_creates_directories(home):
    assert valko.load_cached_lut(K("nothing")) is None
    assert list(home.iterdir()) == []
    valko.save_cached_lut(K("x"), make_lut("seed", **small_table()))
    assert sorted(p.name for p in (home / ".cache" / "valko").iterdir()) == sorted(
        [K("seed") + ".bin", K("x") + ".bin"])


def test_directory_at_key_path(home):
    lut = make_lut("seed", **small_table())
    os.makedirs(valko.lut_cache_path(K("dir")))
    with pytest.raises(OSError):
        valko.load_cached_lut(K("dir"))
    with pytest.raises(OSError):
        valko.save_cached_lut(K("dir"), lut)
    # A failed save leaves no temporary file behind.
    assert sorted(p.name for p in (home / ".cache" / "valko").iterdir()) == sorted(
        [K("dir") + ".bin", K("seed") + ".bin"])


def test_uncreatable_cache_directory_raises_oserror(home, tmp_path, monkeypatch):
    lut = make_lut(**small_table())
    other = tmp_path / "other"
    other.mkdir()
    (other / ".cache").write_text("a file where a directory should be")
    monkeypatch.setenv("HOME", str(other))
    with pytest.raises(OSError):
        valko.save_cached_lut(K("k"), lut)


def test_concurrent_reader_never_sees_a_partial_file(home):
    # Two different large tables saved alternately under one key while another process
    # loads it in a loop: every load must decode.
    big = [small_table(n_l=10, n_vgs=100, n_vds=100, ops={}), small_table(n_l=5, n_vgs=100, n_vds=100, ops={})]
    luts = [make_lut(f"src{i}", **f) for i, f in enumerate(big)]
    shared = K("shared")
    valko.save_cached_lut(shared, luts[0])
    reader = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, valko\n"
         "bad = 0\n"
         "for _ in range(300):\n"
         "    try:\n"
         f"        valko.load_cached_lut({shared!r})\n"
         "    except RuntimeError:\n"
         "        bad += 1\n"
         "print(bad)\n"],
        stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    while reader.poll() is None:
        for lut in luts:
            valko.save_cached_lut(shared, lut)
    assert reader.stdout.read().strip() == "0"
    assert sorted(p.name for p in (home / ".cache" / "valko").iterdir()) == sorted(
        [shared + ".bin", K("src0") + ".bin", K("src1") + ".bin"])


CONFIG_VARIANTS = [
    dict(),
    dict(device_type="pmos"),
    dict(device_type="PMOS"),
    dict(width=2e-5),
    dict(lengths=(1e-7, 5e-7, 1e-7)),
    dict(lengths_log=(1e-7, 1e-5, 4)),
    dict(lengths_values=[3e-7, 1e-7]),
    dict(widths_values=[1e-6, 2e-6]),
    dict(vbs_values=[-0.3, 0.0]),
    dict(vgs=(0.0, 1.2, 0.1)),
    dict(vds=(0.0, 1.8, 0.1)),
    dict(model_card=".model nch nmos level=1"),
    dict(model_file="m.lib"),
    dict(model_file="m.lib", model_section="tt"),
    dict(model_name="n1"),
    dict(model_includes=[("a.lib", "tt")]),
    dict(subcircuit=True),
    dict(width_param="w"),
    dict(length_param="l"),
    dict(device_name="m1"),
    dict(op_params=["cgg"]),
    dict(use_native_bsim4=True),
    dict(subcircuit_name="wrap"),
    dict(use_dc_solver=True),
    dict(temp=-40.0),
    dict(params={"mc_mm": 0}),
]


def test_config_is_a_value_that_pickles():
    import pickle
    configs = [valko.LutConfig(**kw) for kw in CONFIG_VARIANTS]
    again = [valko.LutConfig(**kw) for kw in CONFIG_VARIANTS]
    for i, a in enumerate(configs):
        # equal to itself built again, to its pickled copy, and to no other variant
        assert a == again[i] and hash(a) == hash(again[i])
        copy = pickle.loads(pickle.dumps(a))
        assert copy == a and hash(copy) == hash(a) and repr(copy) == repr(a)
        assert [a == b for b in configs].count(True) == 1, CONFIG_VARIANTS[i]
    # every field survives, bit for bit (subcircuit_name has no attribute; equality covers it)
    c = valko.LutConfig(lengths_log=(1e-7, 1e-5, 7), vbs_values=[-0.1, -0.0], op_params=["vth"],
                        model_includes=[("a.lib", "tt")], subcircuit_name="w")
    d = pickle.loads(pickle.dumps(c))
    for name in ("lengths", "vbs_values", "vgs", "vds", "op_params", "model_includes", "device_type"):
        assert repr(getattr(d, name)) == repr(getattr(c, name)), name
    assert [struct.pack("<d", x) for x in d.lengths] == [struct.pack("<d", x) for x in c.lengths]
    assert c != valko.LutConfig(lengths_log=(1e-7, 1e-5, 7), vbs_values=[-0.1, -0.0], op_params=["vth"],
                                model_includes=[("a.lib", "tt")], subcircuit_name="x")
    assert (c == "LutConfig") is False and len({c, d, valko.LutConfig()}) == 2


def test_config_pickles_into_another_process():
    import pickle
    cfg = valko.LutConfig(lengths=(1e-7, 3e-7, 1e-7), op_params=["vth"], model_card="* card")
    # A fresh interpreter (no multiprocessing helper processes are left behind) unpickles
    # it, checks it against its own construction and sends it back.
    code = ("import pickle, sys, valko\n"
            "cfg = pickle.loads(sys.stdin.buffer.read())\n"
            "same = cfg == valko.LutConfig(lengths=(1e-7, 3e-7, 1e-7), op_params=['vth'], model_card='* card')\n"
            "sys.stdout.buffer.write(pickle.dumps((same, repr(cfg), valko.lut_cache_key(cfg), cfg)))\n")
    run = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(cfg), capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr.decode()
    same, text, key, back = pickle.loads(run.stdout)
    assert same and text == repr(cfg) and key == valko.lut_cache_key(cfg) and back == cfg


# --------------------------------------------------------------------------------------
# TransistorLut


def test_table_pickles_bit_identically(home):
    import pickle
    payload = np.array([0x7FF8000000000123, 0xFFF4000000000001, 0x8000000000000000], dtype="<u8").view("<f8")
    fields = small_table(n_w=2, n_vbs=2, n_l=1, n_vgs=3, n_vds=3, device_type="pmos")
    fields["id"][1, 1, 0, 2, :] = payload
    fields["ops"]["vth"] = np.full((2, 2, 1, 3, 3), 0.45)
    fields["extracted"] = ["vth"]
    lut = make_lut(**fields)
    copy = pickle.loads(pickle.dumps(lut))
    assert repr(copy) == repr(lut) and copy.device_type == "pmos" and copy.derivatives == lut.derivatives
    for name in ("id", "gm", "gds", "vth", "cgg", "vgs", "vds", "widths", "vbs_values"):
        assert getattr(copy, name).tobytes() == getattr(lut, name).tobytes(), name
    assert copy.id[1, 1, 0, 2].view("<u8").tolist() == payload.view("<u8").tolist()
    valko.save_cached_lut(K("p"), copy)
    assert open(valko.lut_cache_path(K("p")), "rb").read() == lut_files.encode(**fields)
    # The Python wrapper pickles with its table and configuration.
    wrapped = valko.Lut(lut, valko.LutConfig(device_type="pmos"))
    back = pickle.loads(pickle.dumps(wrapped))
    assert back.table.id.tobytes() == lut.id.tobytes() and back.config == wrapped.config
    assert repr(back) == repr(wrapped)
    damaged = bytearray(lut.__getstate__())
    damaged[-1] ^= 1
    blank = valko.TransistorLut.__new__(valko.TransistorLut)
    with pytest.raises(ValueError, match="pickled state does not decode"):
        blank.__setstate__(bytes(damaged))


def test_no_python_constructor():
    with pytest.raises(TypeError):
        valko.TransistorLut()


@pytest.mark.parametrize(
    "dims, id_shape, repr_text",
    [
        ((1, 1, 1), (3, 2), "TransistorLut(device_type='nmos', W=1.000e-6, Vbs=0.000e0, L=1.000e-7, n_vgs=3, n_vds=2)"),
        ((1, 1, 3), (3, 3, 2), "TransistorLut(device_type='nmos', shape=(3, 3, 2))"),
        ((2, 1, 1), (2, 1, 1, 3, 2), "TransistorLut(device_type='nmos', shape=(2, 1, 1, 3, 2))"),
        ((1, 2, 3), (1, 2, 3, 3, 2), "TransistorLut(device_type='nmos', shape=(1, 2, 3, 3, 2))"),
    ],
)
def test_shapes_and_repr(dims, id_shape, repr_text):
    n_w, n_vbs, n_l = dims
    fields = small_table(n_w, n_vbs, n_l)
    lut = make_lut(**fields)
    assert lut.id.shape == lut.gm.shape == lut.gds.shape == id_shape
    np.testing.assert_array_equal(lut.id.reshape(-1), np.asarray(fields["id"]).reshape(-1))
    assert repr(lut) == repr_text
    assert lut.shape == id_shape and lut.full_shape == (n_w, n_vbs, n_l, 3, 2)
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
    s = lut.slice(width=1e-6, vbs=-0.5)  # both 0.25 away: the lower index wins
    assert s.vbs == -0.75 and s.shape == (3, 3, 2) and s.full_shape == (1, 1, 3, 3, 2)
    np.testing.assert_array_equal(s.id, fields["id"][0, 0])
    # several widths or Vbs values: the slice must say which, the first is not assumed
    with pytest.raises(valko.InvalidArgumentError, match=r"give width=: the table has 2 values of width"):
        lut.slice(vbs=-0.75)
    with pytest.raises(valko.InvalidArgumentError, match=r"give vbs=: the table has 2 values of vbs \(-0\.75 \.\. "):
        lut.slice(width=1e-6)
    # within an axis the nearest value; outside it an error, never the nearest end
    with pytest.raises(valko.InvalidArgumentError, match=r"vbs = 0 V is outside the table's vbs values -0\.75 \.\. "):
        lut.slice(width=1e-6, vbs=0.0)
    with pytest.raises(valko.InvalidArgumentError, match=r"length = 1e-06 m is outside"):
        lut.slice(width=1e-6, vbs=-0.25, length=1e-6)
    s = lut.slice(width=2.9e-6, vbs=-0.3, length=2.9e-7)  # nearest L is 2e-7 (0.9e-7 vs 1.1e-7)
    assert s.shape == (3, 2) and s.full_shape == (1, 1, 1, 3, 2) and s.lengths is None and s.length == 2e-7
    np.testing.assert_array_equal(s.id, fields["id"][1, 1, 1])
    assert repr(s) == "TransistorLut(device_type='nmos', W=3.000e-6, Vbs=-2.500e-1, L=2.000e-7, n_vgs=3, n_vds=2)"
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
    assert str(e.value) == ("Lut.ft requires 'cgg_total' or 'cgg' (or, as a fallback, both 'cgs' and 'cgd') to "
                            'have been extracted; missing: ["cgs", "cgd"].  Regenerate the LUT with '
                            "op_params=['cgg_total'].")
    assert lut.ft_source is None
    cgs = grid([[1e-15, 0.0], [-2e-15, 0.0], [1e-15, NAN]])
    cgd = grid([[1e-15, 0.0], [1e-15, 0.0], [0.0, 1e-15]])
    ops.update(cgs=cgs)
    with pytest.raises(ValueError, match=r'missing: \["cgd"\]\.'):
        make_lut(**small_table(ops=ops)).ft
    ops.update(cgd=cgd)
    fields = small_table(ops=ops)
    lut = make_lut(**fields)
    assert lut.extracted_op_params == ["cgs", "cgd"] and lut.ft_source == "cgs+cgd"
    ft = lut.ft
    gm = fields["gm"][0, 0, 0]
    assert ft[0, 0] == gm[0, 0] / (2e-15 * 6.283185307179586)
    assert ft[1, 0] == gm[1, 0] / ((abs(-2e-15) + abs(1e-15)) * 6.283185307179586)  # |cgs| + |cgd|
    assert ft[2, 0] == gm[2, 0] / (1e-15 * 6.283185307179586)
    assert math.isnan(ft[0, 1]) and math.isnan(ft[1, 1])  # cgs = cgd = 0: NaN, not inf
    assert math.isnan(ft[2, 1])  # NaN capacitance
    # With cgg extracted, fT divides by the total gate capacitance, whatever cgs/cgd hold.
    cgg = grid([[3e-15, 0.0], [4e-15, -1e-15], [5e-15, NAN]])
    ops.update(cgg=cgg)
    fields = small_table(ops=ops)
    lut = make_lut(**fields)
    assert lut.ft_source == "cgg"
    ft = lut.ft
    assert ft[0, 0] == gm[0, 0] / (3e-15 * 6.283185307179586)
    assert ft[2, 0] == gm[2, 0] / (5e-15 * 6.283185307179586)
    assert ft[1, 1] == gm[1, 1] / (1e-15 * 6.283185307179586)  # magnitude of Cgg
    assert math.isnan(ft[0, 1]) and math.isnan(ft[2, 1])
    # cgg alone is enough.
    only = {n: lut_files.nested_empty(1, 1, 1) for n in lut_files.OP_NAMES}
    only["cgg"] = cgg
    assert make_lut(**small_table(ops=only)).ft[0, 0] == gm[0, 0] / (3e-15 * 6.283185307179586)
    # Listed but empty at the outer level.
    ops.update(cgg=[], cgd=[])
    fields = small_table(ops=ops)
    fields["extracted"] = ["cgs", "cgd"]
    with pytest.raises(ValueError) as e:
        make_lut(**fields).ft
    assert str(e.value) == "cgs/cgd grids are empty — LUT generation did not populate them"
    fields["extracted"] = ["cgg", "cgs"]
    with pytest.raises(ValueError, match="the cgg grid is empty"):
        make_lut(**fields).ft
    # The gate's whole capacitance, when held, is what fT divides by (overlaps included).
    total = grid([[4e-15, 1e-15], [5e-15, 2e-15], [6e-15, 0.0]])
    ops = {**only, "cgg_total": total}
    fields = small_table(ops=ops)
    lut = make_lut(**fields)
    assert lut.extracted_op_params == ["cgg", "cgg_total"] and lut.ft_source == "cgg_total"
    assert lut.ft[1, 0] == gm[1, 0] / (5e-15 * 6.283185307179586)
    assert math.isnan(lut.ft[2, 1])


def test_csv_header_and_rows(tmp_path):
    ops = {n: lut_files.nested_empty(1, 2, 1) for n in lut_files.OP_NAMES}
    ops["cgs"] = np.full((1, 2, 1, 3, 2), -2.5e-1)
    ops["cgd"] = np.full((1, 2, 1, 3, 2), 1.8)
    fields = small_table(n_vbs=2, ops=ops)
    lut = make_lut(**fields)
    out = tmp_path / "t.csv"
    assert lut.to_csv(str(out)) is None
    lut.to_csv(out.with_suffix(".path.csv"))  # a pathlib.Path as well
    assert out.with_suffix(".path.csv").read_bytes() == out.read_bytes()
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


# --------------------------------------------------------------------------------------
# Charts


EKV_VGS = tuple(i * 0.01 for i in range(121))


def ekv_table(lengths=(1e-7, 3e-7, 1e-6), vgs=EKV_VGS, vds=(0.3, 0.6, 0.9),
              i_leak=1e-10):
    """An EKV-style device with a leakage floor: gm/Id rises from the floor to its
    weak-inversion peak, then falls through moderate and strong inversion."""
    n, ut, vt, kp, lam0 = 1.3, 0.02585, 0.45, 300e-6, 0.05
    l = np.asarray(lengths)[None, None, :, None, None]
    x = ((np.asarray(vgs) - vt) / (2 * n * ut))[None, None, None, :, None]
    v = np.asarray(vds)[None, None, None, None, :]
    beta = kp * 1e-6 / l
    lam = lam0 * 1e-7 / l
    soft = np.log1p(np.exp(x))
    sig = 1 / (1 + np.exp(-x))
    shape = (1, 1, len(lengths), len(vgs), len(vds))
    id0 = 2 * n * beta * ut**2 * soft**2 * (1 + lam * v)
    gm = 2 * beta * ut * soft * sig * (1 + lam * v)
    gds = 2 * n * beta * ut**2 * soft**2 * lam
    cgg = 1e-2 * 1e-6 * l * (0.3 + 0.7 * sig)
    b = lambda a: np.broadcast_to(a, shape).copy()
    ops = {name: lut_files.nested_empty(1, 1, len(lengths)) for name in lut_files.OP_NAMES}
    ops["cgg"] = b(cgg)
    return dict(widths=[1e-6], vbs_values=[0.0], lengths=list(lengths), vgs=list(vgs), vds=list(vds),
                id=b(id0 + i_leak), gm=b(gm), gds=b(gds + 1e-12), ops=ops)


def test_charts_leave_out_the_leakage_floor_and_show_ft_from_cgg(tmp_path):
    pytest.importorskip("matplotlib")
    fields = ekv_table()
    lut = valko.Lut(make_lut("ekv", **fields))
    c = lut.curves(vds=0.6)
    assert c["ft_source"] == "cgg"
    j = 1
    np.testing.assert_allclose(c["ft"], fields["gm"][0, 0, :, :, j] / (2 * np.pi * fields["ops"]["cgg"][0, 0, :, :, j]),
                               rtol=1e-12)
    for k in range(3):
        x = c["gm_id"][k]
        peak = int(np.nanargmax(x))
        assert 0 < peak < len(x) - 1 and np.any(np.diff(x[:peak + 1]) > 0)  # the floor's loop-back exists
        # Drawn: every point from the peak up (strong inversion falls monotonically here).
        assert c["drawn"][k].tolist() == [i >= peak for i in range(len(x))]
    one = valko.Lut(lut.slice(length=3e-7)).curves(vds=0.6)  # a single-length table charts too
    assert one["lengths"].tolist() == [3e-7] and one["gm_id"].shape == (1, 121)
    fig = lut.plot(tmp_path / "charts.png", vds=0.6)
    assert [ax.get_title() for ax in fig.axes] == ["gm/Id", "Current density", "Intrinsic gain", "Transit frequency"]
    assert "Cgg" in fig.axes[3].get_ylabel()
    # gm/Id against Vgs starts at the peak too.
    assert [line.get_xdata()[0] for line in fig.axes[0].lines] == [c["vgs"][int(np.nanargmax(x))] for x in c["gm_id"]]
    for ax in fig.axes[1:]:
        assert len(ax.lines) == 3
        for line in ax.lines:
            xs = np.asarray(line.get_xdata())
            assert len(xs) > 40 and np.all(np.diff(xs) < 0)


def test_drawn_branch_skips_wiggles_and_undefined_points():
    from valko._lut import _monotonic_branch
    x = np.array([np.nan, 1.0, 5.0, 20.0, 18.0, np.nan, 18.5, 12.0, 12.0, 6.0, 0.0])
    assert _monotonic_branch(x).tolist() == [False, False, False, True, True, False, False, True, False, True, False]
    assert not _monotonic_branch(np.full(4, np.nan)).any()


# --------------------------------------------------------------------------------------
# The cache through the pool, with real ngspice

BSIM4_CARD = ".model nch nmos level=14 version=4.8 vth0={vth0}\n"


@pytest.fixture(scope="module")
def pool():
    with valko.SimulationPool(workers=1) as p:
        yield p


def test_edited_model_file_is_a_miss(pool, tmp_path):
    models = tmp_path / "models"
    (models / "cards").mkdir(parents=True)
    (models / "top.lib").write_text(".lib tt\n.include cards/nch.inc\n.endl tt\n")
    card = models / "cards" / "nch.inc"
    card.write_text(BSIM4_CARD.format(vth0=0.3))
    cfg = valko.LutConfig(model_file=str(models / "top.lib"), model_section="tt", vgs=(0.0, 1.0, 0.1),
                          vds=(0.0, 1.0, 0.5), length=1e-6)
    first = pool.generate_lut(cfg, cache=True)
    card.write_text(BSIM4_CARD.format(vth0=0.5))
    second = pool.generate_lut(cfg, cache=True)
    fresh = pool.generate_lut(cfg)
    # The higher threshold gives less current: the cache did not hand back the old table.
    assert second.id[6, 2] < 0.8 * first.id[6, 2]
    np.testing.assert_array_equal(second.id, fresh.id)
    assert pool.generate_lut(cfg, cache=True).id.tolist() == second.id.tolist()


def test_damaged_cache_file_is_regenerated_with_a_warning(pool, tmp_path):
    cfg = valko.LutConfig(model_card=BSIM4_CARD.format(vth0=0.4), vgs=(0.0, 1.0, 0.1), vds=(0.0, 1.0, 0.5))
    good = pool.generate_lut(cfg, cache=True)
    key = valko.lut_cache_key(cfg)
    path = pathlib.Path(valko.lut_cache_path(key))
    data = path.read_bytes()
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0x10
    old_format = data[56:]  # the payload alone: no header, as files before the checksum
    for bad, reason in ((data[: len(data) // 2], "payload bytes"), (bytes(flipped), "checksum mismatch"),
                        (old_format, "VALKOLUT")):
        path.write_bytes(bad)
        with pytest.raises(RuntimeError, match=reason):  # direct callers see the fault
            valko.load_cached_lut(key)
        with pytest.warns(RuntimeWarning, match="regenerating the LUT cache entry .*" + reason):
            again = pool.generate_lut(cfg, cache=True)
        np.testing.assert_array_equal(again.id, good.id)
        np.testing.assert_array_equal(valko.load_cached_lut(key).id, good.id)  # the file was replaced


def test_tables_of_the_previous_meaning_are_not_served(pool):
    # Before, a table's id was the drain terminal current with ngspice's gmin in it, under
    # keys of canonical version 4. Such an entry, where that version put it, is never read;
    # one of the old file format under today's key is refused and regenerated.
    cfg = valko.LutConfig()
    old_key = "v4-" + hashlib.sha256(DEFAULT_CANONICAL.replace('"v":5', '"v":4', 1).encode()).hexdigest()
    assert valko.lut_cache_key(cfg) == key_of(DEFAULT_CANONICAL) != old_key
    n_vgs = n_vds = 37
    stale = dict(widths=[1e-5], vbs_values=[0.0], lengths=[5e-7], vgs=[0.05 * i for i in range(n_vgs)],
                 vds=[0.05 * i for i in range(n_vds)], id=np.full((1, 1, 1, n_vgs, n_vds), 7.0),
                 gm=np.zeros((1, 1, 1, n_vgs, n_vds)), gds=np.zeros((1, 1, 1, n_vgs, n_vds)), ops={})
    old_path = pathlib.Path(valko.lut_cache_path(old_key))
    old_path.parent.mkdir(parents=True, exist_ok=True)
    old_file = lut_files.framed(lut_files.payload_v2(**stale), format=2)
    old_path.write_bytes(old_file)
    fresh = pool.generate_lut(cfg)
    lut = pool.generate_lut(cfg, cache=True)
    np.testing.assert_array_equal(lut.id, fresh.id)
    assert old_path.read_bytes() == old_file  # not read, not replaced
    path = pathlib.Path(valko.lut_cache_path(valko.lut_cache_key(cfg)))
    path.write_bytes(old_file)
    with pytest.warns(RuntimeWarning, match="regenerating the LUT cache entry .*unsupported table file format 2"):
        again = pool.generate_lut(cfg, cache=True)
    np.testing.assert_array_equal(again.id, fresh.id)
    assert np.asarray(again.id_terminal).shape == np.asarray(fresh.id).shape
