"""Tables over corners and temperatures: a family equals, member by member, the single
generations it stands for; temperatures reach ngspice; worst cases across the family."""


import numpy as np
import pytest

import valko
from conftest import ngspice_drain_current
from valko._labelled import replace_config

# A kit written like a foundry's: one library file, a section per corner (square-law cards, so
# the corners differ visibly and cheaply).
KIT = """* corners
.lib tt
.model nch nmos level=1 vto=0.40 kp=200u lambda=0.10
.endl tt
.lib ss
.model nch nmos level=1 vto=0.46 kp=170u lambda=0.12
.endl ss
.lib ff
.model nch nmos level=1 vto=0.34 kp=230u lambda=0.08
.endl ff
"""
FIELDS = ["id", "gm", "gds"]


@pytest.fixture(scope="module")
def kit(tmp_path_factory):
    p = tmp_path_factory.mktemp("kit") / "corners.lib"
    p.write_text(KIT)
    return p


@pytest.fixture(scope="module")
def pool():
    with valko.SimulationPool(workers=2) as p:
        yield p


def config(kit, **kw):
    return valko.LutConfig(model_file=str(kit), model_section="tt", width=1e-6, lengths_values=[1e-6, 2e-6],
                           vgs=(0.0, 1.2, 0.05), vds=(0.0, 1.2, 0.1), **kw)


@pytest.fixture(scope="module")
def family(pool, kit):
    return pool.generate_lut(config(kit), sections=["tt", "ss", "ff"], temps=[-40, 125], progress=False)


def test_each_member_equals_its_single_generation(pool, kit, family):
    assert isinstance(family, valko.LutFamily)
    assert family.sections == ["tt", "ss", "ff"] and family.temps == [-40.0, 125.0] and len(family) == 6
    for (s, t), member in family.items():
        assert member.section == s and member.temp == t
        single = pool.generate_lut(config(kit, temp=t) if s == "tt" else
                                   replace_config(config(kit), model_section=s, temp=t), progress=False)
        for name in FIELDS:
            np.testing.assert_array_equal(getattr(member, name), getattr(single, name))
    # the corners and temperatures are really different tables
    at = dict(l=1e-6, vgs=0.8, vds=0.9)
    ids = {k: m.lookup("id", **at) for k, m in family.items()}
    assert ids[("ff", -40.0)] > ids[("tt", -40.0)] > ids[("ss", -40.0)]
    assert ids[("tt", -40.0)] != ids[("tt", 125.0)]


def ngspice_id(kit, section, temp, vgs, vds, l):
    return ngspice_drain_current(f".lib {kit} {section}\n.temp {temp}", "nch", 1e-6, l, vgs, vds)


@pytest.mark.parametrize("section, temp", [("ss", 125.0), ("ff", -40.0)])
def test_a_member_at_its_temperature_matches_ngspice(kit, family, section, temp):
    got = family[(section, temp)].lookup("id", l=2e-6, vgs=0.8, vds=0.9)
    assert got == pytest.approx(ngspice_id(kit, section, temp, 0.8, 0.9, 2e-6), rel=1e-9)


def test_temperature_is_part_of_the_cache_key(kit):
    base = valko.lut_cache_key(config(kit))
    assert valko.lut_cache_key(config(kit, temp=None)) == base
    hot, cold = valko.lut_cache_key(config(kit, temp=125)), valko.lut_cache_key(config(kit, temp=-40))
    assert len({base, hot, cold}) == 3
    assert config(kit, temp=125).temp == 125.0
    with pytest.raises(ValueError, match="temp"):
        config(kit, temp=-300)


def test_family_members_are_cached_one_by_one(pool, kit, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    cfg = config(kit)
    fam = pool.generate_lut(cfg, sections=["tt", "ss"], temps=[27], cache=True, progress=False)
    for s in ("tt", "ss"):
        key = valko.lut_cache_key(replace_config(cfg, model_section=s, temp=27.0))
        cached = valko.load_cached_lut(key)
        assert cached is not None
        np.testing.assert_array_equal(cached.id, fam[(s, 27.0)].id)
    assert len(list((tmp_path / ".cache" / "valko").glob("*.bin"))) == 2


def test_worst_case_over_the_family(family):
    at = dict(gm_id=np.array([6.0, 10.0]), l=1e-6, vds=0.9)
    every = family.lookup("gm_gds", **at)
    assert every.shape == (3, 2, 2)
    for i, s in enumerate(family.sections):
        for j, t in enumerate(family.temps):
            np.testing.assert_array_equal(every[i, j], family[(s, t)].lookup("gm_gds", **at))
    np.testing.assert_array_equal(family.lookup("gm_gds", worst="min", **at), every.min(axis=(0, 1)))
    assert family.lookup_vgs(gm_id=8.0, l=1e-6, vds=0.9, worst="max") == every_vgs_max(family)

    designs = family.design(gm_id=10.0, ids=20e-6, vds=0.9)
    assert set(designs) == set(family.keys())
    key, widest = family.design(gm_id=10.0, ids=20e-6, vds=0.9, worst="w")
    assert widest.w == max(d.w for d in designs.values()) and designs[key].w == widest.w
    # the slow corner at high temperature needs the widest device for the same current
    assert key == ("ss", 125.0)
    with pytest.raises(ValueError, match="worst"):
        family.lookup("id", l=1e-6, vgs=0.8, vds=0.9, worst="median")


def every_vgs_max(family):
    return max(m.lookup_vgs(gm_id=8.0, l=1e-6, vds=0.9) for m in (family[k] for k in family.keys()))


def test_sections_need_a_library_file(pool):
    with pytest.raises(ValueError, match="model_file"):
        pool.generate_lut(valko.LutConfig(), sections=["tt"])


def test_a_native_request_at_another_temperature_is_simulated_by_ngspice(pool):
    from pathlib import Path
    cards = Path(__file__).resolve().parents[2] / "examples" / "models" / "ptm45.lib"
    base = dict(model_file=str(cards), model_name="nch", width=1e-6, length=100e-9, vgs=(0.0, 1.0, 0.1),
                vds=(0.0, 1.0, 0.25), temp=125.0)
    native = pool.generate_lut(valko.LutConfig(use_native_bsim4=True, **base), progress=False)
    simulated = pool.generate_lut(valko.LutConfig(**base), progress=False)
    np.testing.assert_array_equal(native.id, simulated.id)
    # and the temperature is really applied: the cold table differs
    cold = pool.generate_lut(valko.LutConfig(**dict(base, temp=-40.0)), progress=False)
    assert not np.allclose(cold.id, simulated.id, rtol=1e-3)
