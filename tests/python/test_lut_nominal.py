"""Tables are nominal: a model whose random functions reach the device with a non-zero
spread (a kit's mismatch switch on) is refused before anything is simulated, naming the
draw and the switch; with the switch set off in LutConfig(params=...) two generations are
bit-identical, on the pool and native paths and through a subcircuit wrapper, and the cache
never serves a random draw. ngspice -b is the oracle for what is random: the same lines
read twice give two devices exactly when a draw reaches it.

Kit: tests/data/kit (its globals.inc holds the mismatch switch mc_mm = 0 and agauss, gauss
and aunif spreads). The wrapped devices are written here, as kits wrap theirs: per-instance
mismatch from W and L, a global switch."""

import pickle
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

import valko

KIT = Path(__file__).resolve().parent.parent / "data" / "kit"
KIT_LINES = f".include {KIT}/globals.inc\n.lib {KIT}/models.lib tt"
# The kit as one with mismatch switched on by default ships: its switch at 1.
KIT_ON = f".include {KIT}/globals.inc\n.param mc_mm = 1\n.lib {KIT}/models.lib tt"
SWEEP = dict(vgs=(0.0, 1.0, 0.25), vds=(0.0, 1.0, 0.5))


def wrapper(switch=1, body="m0 d g s b nch w=w l=l delvto=dvt", header="w=1u l=1u"):
    """A subcircuit `nfet` around the kit's nch with per-instance threshold mismatch."""
    return f"""{KIT_LINES}
.param sw_mm = {switch} avt_n = 3m
.subckt nfet d g s b {header}
.param dvt = 'sw_mm*agauss(0, avt_n/sqrt(w*l*1e12), 1)'
{body}
.ends nfet"""


BINNED = """.param dv = agauss(0, 0.02, 1)
.model nb.1 nmos level=54 version=4.5 lmin=1e-8 lmax=2e-7 wmin=1e-7 wmax=1e-4 toxe=1.8n vth0={0.45+dv}
.model nb.2 nmos level=54 version=4.5 lmin=2e-7 lmax=1e-5 wmin=1e-7 wmax=1e-4 toxe=1.8n vth0=0.47"""


def switched(on):
    return f""".param sw = {on}
.model nt nmos level=54 version=4.5 toxe=1.8n vth0='sw > 0 ? 0.45 + agauss(0, 0.02, 1) : 0.45'"""


# A kit's own function holding the draw: ngspice expands the call with its argument bound.
MIS = ".func mis(x) {x*agauss(0, 1, 1)}"


def func_card(defs, vth0):
    """`defs` then a card nt whose vth0 is `vth0`."""
    return f"{defs}\n.model nt nmos level=54 version=4.5 toxe=1.8n k1=0.4 k2=-0.01 k3=0 rdsw=155 vth0={{{vth0}}}"


def ngspice_currents(lines, device, pmos=False, runs=2):
    """The drain current ngspice -b prints for the `device` line on `lines` (|Vgs| = 1 V,
    |Vds| = 0.5 V), the same deck read `runs` times."""
    s = -1 if pmos else 1
    deck = f"""device
{lines}
{device}
Vd d 0 {0.5 * s}
Vg g 0 {1.0 * s}
.control
set numdgt=17
op
print -i(vd)
.endc
.end
"""
    out = []
    for _ in range(runs):
        text = subprocess.run(["ngspice", "-b"], input=deck, capture_output=True, text=True, timeout=60).stdout
        found = re.search(r"-i\(vd\)\s*=\s*(\S+)", text)
        assert found, text
        out.append(float(found.group(1)))
    return out


@pytest.fixture(scope="module")
def pool():
    with valko.SimulationPool(workers=1) as p:
        yield p


def refusal(pool, **cfg):
    """The ModelError text of generating cfg, or None when it generates."""
    try:
        pool.generate_lut(valko.LutConfig(**cfg), progress=False)
    except valko.ModelError as e:
        return str(e)
    return None


# Expressions as a kit writes them, each drawn 20 times in one ngspice run: random when
# the copies differ (limit's two values all alike 20 times: 2e-6).
@pytest.mark.parametrize("expr", [
    "agauss(0, 0.012, 3)", "agauss(1, 0, 3)", "gauss(0, 0.05, 3)", "gauss(1, 0.05, 3)", "aunif(0, 0)",
    "aunif(1, 0.5)", "unif(0, 0.5)", "unif(2, 0.5)", "limit(1, 0)", "limit(1, 0.2)", "0*agauss(1, 0.3, 3)",
    "1*agauss(0, 0.3, 3)", "0 > 1 ? agauss(0, 1, 1) : 0", "max(0, aunif(0, 0))", "agauss(0, 0.01, 1) * 0",
])
def test_random_functions_are_random_exactly_when_ngspice_draws_them(pool, expr):
    copies = 20
    deck = ["copies"] + [f".param c{k} = '{expr}'" for k in range(copies)]
    deck += [f"V{k} n{k} 0 {{c{k}}}\nR{k} n{k} 0 1" for k in range(copies)]
    deck += [".control", "set numdgt=17", "op", "print " + " ".join(f"v(n{k})" for k in range(copies)), ".endc",
             ".end"]
    out = subprocess.run(["ngspice", "-b"], input="\n".join(deck) + "\n", capture_output=True, text=True,
                         timeout=60).stdout
    values = re.findall(r"v\(n\d+\)\s*=\s*(\S+)", out)
    assert len(values) == copies, out
    drawn = len(set(values)) > 1
    card = f".model nt nmos level=54 version=4.5 toxe=1.8n vth0='0.45 + {expr}'"
    refused = refusal(pool, model_card=card, model_name="nt", **SWEEP)
    assert (refused is not None) == drawn, (expr, values[:3], refused)


# What reaches the device: exactly what makes two ngspice runs of the same lines differ.
@pytest.mark.parametrize("name, lines, model, length, subcircuit, random", [
    ("kit at its default (switch 0)", KIT_LINES, "nch", 1e-6, False, False),
    ("kit with its switch on", KIT_ON, "nch", 1e-6, False, True),
    ("pmos of the kit with its switch on", KIT_ON, "pch", 1e-6, False, True),
    ("draw in another length's bin", BINNED, "nb", 1e-6, False, False),
    ("draw in the bin used", BINNED, "nb", 100e-9, False, True),
    ("ternary switch off", switched(0), "nt", 1e-6, False, False),
    ("ternary switch on", switched(1), "nt", 1e-6, False, True),
    ("wrapper, switch on", wrapper(1), "nfet", 1e-6, True, True),
    ("wrapper, switch off", wrapper(0), "nfet", 1e-6, True, False),
    ("wrapper drawing a value no instance uses", wrapper(1, "m0 d g s b nch w=w l=l"), "nfet", 1e-6, True,
     False),
    # ngspice keeps the drawing definition over the later plain one.
    ("wrapper redefining its drawn value plainly", wrapper(1, ".param dvt = 0\nm0 d g s b nch w=w l=l delvto=dvt"),
     "nfet", 1e-6, True, True),
    ("wrapper with a drawn drain resistor",
     wrapper(0, "rd d di 'rnom*(1+agauss(0, 0.1, 1))'\nm0 di g s b nch w=w l=l", "w=1u l=1u rnom=100"), "nfet",
     1e-6, True, True),
    ("wrapper drawing a header default", wrapper(
        0, "m0 d g s b nch w=w l=l delvto=dv0", "w=1u l=1u dv0='agauss(0, 0.01, 1)'"), "nfet", 1e-6, True, True),
    ("wrapper with its own drawn model", wrapper(
        0, ".model nloc nmos level=54 version=4.5 toxe=1.8n vth0={0.45 + agauss(0, 0.01, 1)}\n"
           "m0 d g s b nloc w=w l=l"), "nfet", 1e-6, True, True),
    ("function drawing through a parameter", func_card(MIS + "\n.param dvt = {mis(0.01)}", "0.45+dvt"), "nt",
     1e-6, False, True),
    ("function drawing in the card", func_card(MIS, "0.45+mis(0.01)"), "nt", 1e-6, False, True),
    ("function drawing in a wrapper's instance", MIS + "\n" + wrapper(0, "m0 d g s b nch w=w l=l delvto={mis(0.01)}"),
     "nfet", 1e-6, True, True),
    ("function drawing behind a switch at 0", func_card(".param mc = 0\n.func mis(x) {mc*x*agauss(0, 1, 1)}",
                                                        "0.45+mis(0.01)"), "nt", 1e-6, False, False),
    ("function defined by .param, called by another", func_card(
        ".param mis(x) = {x*agauss(0, 1, 1)}\n.func twice(y) = 2*mis(y)", "0.45+twice(0.01)"), "nt", 1e-6, False,
     True),
    # A function's other names are those where it is called: the wrapper's sw_mm.
    ("wrapper's own function, switch off", wrapper(
        0, ".func loc(x) {sw_mm*x*agauss(0, 1, 1)}\nm0 d g s b nch w=w l=l delvto={loc(0.01)}"), "nfet", 1e-6, True,
     False),
    ("wrapper's own function, switch on", wrapper(
        1, ".func loc(x) {sw_mm*x*agauss(0, 1, 1)}\nm0 d g s b nch w=w l=l delvto={loc(0.01)}"), "nfet", 1e-6, True,
     True),
])
def test_what_reaches_the_device_is_what_ngspice_varies(pool, name, lines, model, length, subcircuit, random):
    pmos = model.startswith("p")
    device = f"{'X1' if subcircuit else 'M1'} d g 0 0 {model} W=1u L={length:.3e}"
    runs = ngspice_currents(lines, device, pmos)
    assert (runs[0] != runs[1]) == random, (name, runs)
    refused = refusal(pool, model_card=lines, model_name=model, subcircuit=subcircuit, length=length,
                      device_type="pmos" if pmos else "nmos", **SWEEP)
    assert (refused is not None) == random, (name, refused)


def draws_of(dv, used="vth0={0.45+dv}"):
    # k1, k2, k3 and rdsw given: left out, ngspice derives them from other parameters and the
    # native evaluator does not (measured: Id 21 % apart on a card of toxe and vth0 alone).
    return f".param {dv}\n.model nt nmos level=54 version=4.5 toxe=1.8n k1=0.4 k2=-0.01 k3=0 rdsw=155 {used}"


GLOBALS = f"{KIT}/globals.inc"


@pytest.mark.parametrize("cfg, parts", [
    (dict(model_card=KIT_ON, lengths_values=[100e-9, 1e-6]),
     ["agauss(0, 0.012, 3) (spread 4.00e-3) in parameter dvth_n = 'mc_mm*agauss(0, 0.012, 3)' "
      f"({GLOBALS}:4) reaches model nch.1 parameter vth0 and 1 other value",
      "Switch the kit's statistics off for nominal values: LutConfig(params={'mc_mm': 0})"]),
    (dict(model_card=KIT_ON, model_name="pch", device_type="pmos", use_native_bsim4=True),
     [f"in parameter dvth_p = 'mc_mm * agauss(0, 0.015, 3)' ({GLOBALS}:5) reaches model pch.2 parameter vth0",
      "LutConfig(params={'mc_mm': 0})"]),
    (dict(model_card=wrapper(1), model_name="nfet", subcircuit=True),
     # spread 3 mV / sqrt(10 um x 0.5 um)
     ["agauss(0, avt_n/sqrt(w*l*1e12), 1) (spread 1.34e-3) in subcircuit nfet parameter dvt = "
      "'sw_mm*agauss(0, avt_n/sqrt(w*l*1e12), 1)' (model_card:5)", "reaches subcircuit nfet instance m0 parameter "
      "delvto", "LutConfig(params={'sw_mm': 0})"]),
    # No switch: the drawn parameter itself is set to its nominal value.
    (dict(model_card=draws_of("dv = '0.01 + agauss(0, 0.02, 1)'"), model_name="nt"),
     ["reaches model nt parameter vth0", "No switch of the kit turns them off; give the parameters their "
      "nominal values: LutConfig(params={'dv': 0.01})"]),
    (dict(model_card=func_card(MIS + "\n.param dvt = {mis(0.01)}", "0.45+dvt"), model_name="nt"),
     ["agauss(0, 1, 1) in function mis (model_card:1) called as mis(0.01) (spread 1.00e0) in parameter dvt = "
      "'mis(0.01)' (model_card:2) reaches model nt parameter vth0", "LutConfig(params={'dvt': 0})"]),
    (dict(model_card=func_card(".param mc = 1\n.func mis(x) {mc*x*agauss(0, 1, 1)}", "0.45+mis(0.01)"),
          model_name="nt", use_native_bsim4=True),
     ["in function mis (model_card:2) called as mis(0.01)", "LutConfig(params={'mc': 0})"]),
    # Calls of a function that cannot be evaluated may hide a draw; a value not known has no
    # nominal value to give.
    (dict(model_card=func_card(".func loop(x) {loop(x)}\n.param dvt = {loop(0.01)}", "0.45+dvt"), model_name="nt"),
     ["loop(x) (a function calling itself, so it may draw) in function loop (model_card:1) called as loop(0.01) "
      "(spread not known) in parameter dvt", "Set the kit's statistical switch off for nominal values in "
      "LutConfig(params={...})"]),
    (dict(model_card=func_card(MIS, "0.45+mis(0.01, 2)"), model_name="nt"),
     ["mis(0.01, 2) (it takes 1 arguments, given 2, so it may draw)"]),
    (dict(model_card=func_card(".func bad(x) {x*agauss(0, 1}", "0.45+bad(0.01)"), model_name="nt"),
     ["bad(0.01) (its body 'x*agauss(0, 1' could not be read: "]),
    # Drawn inside the wrapper with no global switch: nothing to name but the way out.
    (dict(model_card=wrapper(0, "m0 d g s b nch w=w l=l delvto=dv0", "w=1u l=1u dv0='agauss(0, 0.01, 1)'"),
          model_name="nfet", subcircuit=True),
     ["in subcircuit nfet default dv0 = 'agauss(0, 0.01, 1)'", "Set the kit's statistical switch off for nominal "
      "values in LutConfig(params={...})"]),
])
def test_refusal_names_the_draw_what_it_reaches_and_the_switch(pool, cfg, parts):
    text = refusal(pool, **SWEEP, **cfg)
    assert text is not None and text.startswith("the model draws random values, so the table would hold one "
                                                "random device instead of the nominal one: "), text
    for part in parts:
        assert part in text, (part, text)


def test_native_path_refuses_a_drawing_wrapper(pool, tmp_path):
    lib = tmp_path / "wrapped.lib"
    lib.write_text(wrapper(1) + "\n")
    cfg = dict(model_file=str(lib), model_name="nch", subcircuit_name="nfet", use_native_bsim4=True, **SWEEP)
    assert "reaches subcircuit nfet instance m0 parameter delvto" in refusal(pool, **cfg)
    assert refusal(pool, params={"sw_mm": 0}, **cfg) is None


@pytest.mark.parametrize("path, cfg, reference", [
    ("pool", dict(model_card=KIT_ON, params={"mc_mm": 0}), dict(model_card=KIT_LINES)),
    ("native", dict(model_card=KIT_ON, params={"MC_MM": 0}, use_native_bsim4=True),
     dict(model_card=KIT_LINES, use_native_bsim4=True)),
    ("pool, pmos", dict(model_card=KIT_ON, params={"mc_mm": 0}, device_type="pmos", model_name="pch"),
     dict(model_card=KIT_LINES, device_type="pmos", model_name="pch")),
    ("pool, subcircuit", dict(model_card=wrapper(1), model_name="nfet", subcircuit=True, params={"sw_mm": 0}),
     dict(model_card=wrapper(0), model_name="nfet", subcircuit=True)),
])
def test_switch_off_in_params_gives_the_nominal_table_bit_for_bit(pool, path, cfg, reference):
    common = dict(lengths_values=[100e-9, 1e-6], op_params=["vth"], **SWEEP)
    first = pool.generate_lut(valko.LutConfig(**common, **cfg), progress=False)
    second = pool.generate_lut(valko.LutConfig(**common, **cfg), progress=False)
    nominal = pool.generate_lut(valko.LutConfig(**common, **reference), progress=False)
    for field in ("id", "gm", "gds", "vth"):
        np.testing.assert_array_equal(getattr(first, field), getattr(second, field), err_msg=field)
        np.testing.assert_array_equal(getattr(first, field), getattr(nominal, field), err_msg=field)


def test_params_can_set_the_drawn_parameter_itself(pool):
    common = dict(model_name="nt", op_params=["vth"], **SWEEP)
    drawn = valko.LutConfig(model_card=draws_of("dv = '0.01 + agauss(0, 0.02, 1)'"), params={"dv": 0.01}, **common)
    fixed = valko.LutConfig(model_card=draws_of("dv = 0.01"), **common)
    a, b = pool.generate_lut(drawn, progress=False), pool.generate_lut(fixed, progress=False)
    np.testing.assert_array_equal(a.id, b.id)
    np.testing.assert_array_equal(a.vth, b.vth)


def test_a_function_draw_is_pinned_as_the_refusal_says(pool):
    # ngspice takes the later plain dvt = 0 here: the draw stands inside mis, not in dvt's text.
    drawn = func_card(MIS + "\n.param dvt = {mis(0.01)}", "0.45+dvt")
    fixed = func_card(".param dvt = 0", "0.45+dvt")
    device = "M1 d g 0 0 nt W=1u L=1u"
    assert ngspice_currents(drawn + "\n.param dvt = 0", device, runs=1) == ngspice_currents(fixed, device, runs=1)
    common = dict(model_name="nt", op_params=["vth"], **SWEEP)
    a = pool.generate_lut(valko.LutConfig(model_card=drawn, params={"dvt": 0}, **common), progress=False)
    b = pool.generate_lut(valko.LutConfig(model_card=fixed, **common), progress=False)
    np.testing.assert_array_equal(a.id, b.id)


def test_cache_never_serves_a_random_draw(pool, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    on = valko.LutConfig(model_card=KIT_ON, **SWEEP)
    # An entry under the key of the drawing configuration, as a version without this check
    # could have kept one draw: it is not served.
    planted = pool.generate_lut(valko.LutConfig(model_card=KIT_LINES, **SWEEP), progress=False)
    valko.save_cached_lut(valko.lut_cache_key(on), planted.table)
    with pytest.raises(valko.ModelError, match=r"params=\{'mc_mm': 0\}"):
        pool.generate_lut(on, cache=True, progress=False)
    nominal = valko.LutConfig(model_card=KIT_ON, params={"mc_mm": 0}, **SWEEP)
    assert valko.lut_cache_key(nominal) != valko.lut_cache_key(on)
    first = pool.generate_lut(nominal, cache=True, progress=False)
    assert Path(valko.lut_cache_path(valko.lut_cache_key(nominal))).is_file()
    again = pool.generate_lut(nominal, cache=True, progress=False)
    np.testing.assert_array_equal(first.id, again.id)
    np.testing.assert_array_equal(first.id, planted.id)


def test_noise_grids_take_the_params_too(pool):
    common = dict(lengths_values=[1e-6], vgs=(0.4, 1.0, 0.3), vds=(0.5, 1.0, 0.5))
    on = pool.generate_lut(valko.LutConfig(model_card=KIT_ON, params={"mc_mm": 0}, **common), noise=True,
                           progress=False)
    nominal = pool.generate_lut(valko.LutConfig(model_card=KIT_LINES, **common), noise=True, progress=False)
    for name in ("sth", "sfl"):
        np.testing.assert_array_equal(on.noise[name], nominal.noise[name], err_msg=name)


def test_params_are_part_of_the_configuration_value():
    a = valko.LutConfig(params={"MC_MM": 0, "avt": 2.5e-3})
    b = valko.LutConfig(params={"avt": 0.0025, "mc_mm": 0.0})
    assert a == b and hash(a) == hash(b) and valko.lut_cache_key(a) == valko.lut_cache_key(b)
    assert a.params == {"avt": 0.0025, "mc_mm": 0.0}
    assert a != valko.LutConfig() and valko.LutConfig(params={}) == valko.LutConfig()
    assert valko.lut_cache_key(valko.LutConfig(params={})) == valko.lut_cache_key(valko.LutConfig())
    copy = pickle.loads(pickle.dumps(a))
    assert copy == a and copy.params == a.params
    # A state pickled before params existed still loads.
    old = valko.LutConfig.__new__(valko.LutConfig)
    old.__setstate__((2,) + valko.LutConfig(temp=85.0).__getstate__()[1:21])
    assert old == valko.LutConfig(temp=85.0) and old.params == {}
    from valko._labelled import replace_config
    assert replace_config(a, temp=50.0).params == a.params


@pytest.mark.parametrize("params, error, match", [
    ({"1x": 0}, ValueError, "not a parameter name"),
    ({"a-b": 0}, ValueError, "not a parameter name"),
    ({"": 0}, ValueError, "not a parameter name"),
    ({"mc": float("nan")}, ValueError, "must be finite"),
    ({"mc": "0"}, TypeError, "must be a number"),
    ({"mc": True}, TypeError, "must be a number"),
    ({"Mc": 0, "mC": 1}, ValueError, "given twice"),
    ([("mc", 0)], TypeError, "expected a mapping"),
])
def test_params_refused(params, error, match):
    with pytest.raises(error, match=match):
        valko.LutConfig(params=params)


def test_a_drawing_definition_outlasts_a_later_plain_one_on_both_paths(pool):
    # ngspice takes dv = agauss(0.03, 0, 1) over the later dv = 0.01 (a zero spread: 0.03 exactly).
    card = ".param dv = agauss(0.03, 0, 1)\n.param dv = 0.01\n" + draws_of("unused = 0").split("\n", 1)[1]
    assert ngspice_currents(card, "M1 d g 0 0 nt W=1u L=1u", runs=1) == ngspice_currents(
        draws_of("dv = 0.03"), "M1 d g 0 0 nt W=1u L=1u", runs=1)
    common = dict(model_card=card, model_name="nt", width=1e-6, length=1e-6, **SWEEP)
    pooled = pool.generate_lut(valko.LutConfig(**common), progress=False)
    native = pool.generate_lut(valko.LutConfig(use_native_bsim4=True, **common), progress=False)
    assert native.derivatives == "simulator"  # the native path served it
    # (at Vgs = 0 the two paths differ by up to 1e-13 A in what they count as drain current)
    np.testing.assert_allclose(native.id, pooled.id, rtol=1e-9, atol=1e-12)
