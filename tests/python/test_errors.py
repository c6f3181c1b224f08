"""Every failure valko reports is a valko.Error that is also the built-in exception callers
caught before (RuntimeError, ValueError, OSError), with the message unchanged."""

import builtins
import errno
import pathlib
import shutil

import numpy as np
import pytest

import lut_files
import valko
from test_gm_id import square_law

# A transient that takes far longer than any time-out below.
SLOW = ("slow\nV1 in 0 SIN(0 1 1e6)\nR1 in out 1k\nC1 out 0 1n\n.end\n", ["tran 1n 10"])
RC = "rc\nV1 in 0 DC 1\nR1 in out 1k\nC1 out 0 1u\n.end\n"


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))


def fake_worker(tmp_path, body):
    """A worker program that reads one request, then does `body` (shell)."""
    exe = tmp_path / "fake-worker"
    exe.write_text(f"#!/bin/sh\nread line\n{body}\n")
    exe.chmod(0o755)
    return str(exe)


def bad_psf(tmp):
    (tmp / "bad.psf").write_bytes(b"\0" * 10)
    valko.PsfFile(str(tmp / "bad.psf"))


def missing_psf(tmp):
    valko.PsfFile(str(tmp / "absent.psf"))


def missing_model(tmp):
    valko.DcSolver(str(tmp / "absent.lib"), "nch")


def cache_key_of_missing_model(tmp):
    valko.lut_cache_key(valko.LutConfig(model_file=str(tmp / "absent.lib")))


def load_lut(key):
    """A square-law table written as a cache file and loaded back."""
    path = pathlib.Path(valko.lut_cache_path(lut_files.key(key)))
    lut_files.write(path, **square_law())
    return valko.load_cached_lut(lut_files.key(key))


def cache_dir_not_a_directory(tmp):
    lut = load_lut("k")
    shutil.rmtree(tmp / ".cache")
    (tmp / ".cache").write_text("a file where the cache directory goes")
    valko.save_cached_lut(lut_files.key("k"), lut)


def corrupt_cache_file(tmp):
    path = pathlib.Path(valko.lut_cache_path(lut_files.key("c")))
    path.parent.mkdir(parents=True)
    path.write_bytes(b"VALKOLUT" + b"\0" * 8)
    valko.load_cached_lut(lut_files.key("c"))


def invalid_cache_key(tmp):
    valko.lut_cache_path("../escape")


def worker_time_out(tmp):
    with valko.SimulationPool(workers=1, timeout_secs=1.0) as pool:
        pool.run_simulation(*SLOW)


def worker_crash(tmp):
    with valko.SimulationPool(workers=1, worker_exe=fake_worker(tmp, "exit 3"), timeout_secs=30) as pool:
        pool.run_simulation(RC, ["op"])


def worker_garbage(tmp):
    exe = fake_worker(tmp, r"printf '\010\000\000\000not json'; sleep 5")
    with valko.SimulationPool(workers=1, worker_exe=exe, timeout_secs=30) as pool:
        pool.run_simulation(RC, ["op"])


def sizing_without_solution(tmp):
    load_lut("s").design(gm_id=30.0)


def csv_into_missing_directory(tmp):
    load_lut("csv").to_csv(str(tmp / "missing" / "a.csv"))


def model_not_in_file(tmp):
    (tmp / "empty.lib").write_text("* only a level-49 card\n.model old nmos level=49 vth0=0.7\n")
    valko.DcSolver(str(tmp / "empty.lib"), "nch")


def closed_pool(tmp):
    pool = valko.SimulationPool(workers=1)
    pool.close()
    pool.run_simulation(RC, ["op"])


def closed_native_pool(tmp):
    # Held past close() (the wrapper lets go of it): its jobs are given up.
    native = valko._SimulationPool(workers=1)
    native.close()
    native.run_simulation(RC, ["op"])


def pdk_missing_file(tmp):
    valko.flatten_pdk(str(tmp / "absent.lib"), "tt")


def pdk_missing_section(tmp):
    (tmp / "kit.lib").write_text(".lib tt\n.model n nmos level=54\n.endl tt\n")
    valko.flatten_pdk(str(tmp / "kit.lib"), "ss")


def pdsdm_zero_osr(tmp):
    valko.decimate_bitstream(np.zeros(8, dtype=np.int32), 0)


NOT_FOUND = "No such file or directory"
NO_OP = ("sizing failed: gm/Id = 30.00 V⁻¹ is not reachable at Vds = 0.9 V: it lies outside "
         "gm_id_min/gm_id_max (5 .. 25 V⁻¹)")

# trigger, valko class, built-in parent, message (exact; a callable of tmp_path when it names
# a path), errno (None: not an OSError).
CASES = [
    (bad_psf, valko.ParseError, ValueError, "file too small to be a PSF: 10 bytes", None),
    (missing_psf, valko.FileNotFoundError, builtins.FileNotFoundError,
     lambda t: f"[Errno 2] {NOT_FOUND}: '{t}/absent.psf'", errno.ENOENT),
    (missing_model, valko.ModelError, RuntimeError,
     lambda t: f"failed to parse model file '{t}/absent.lib': BSIM4 model-file I/O error: {NOT_FOUND} (os error 2)",
     None),
    (model_not_in_file, valko.ModelError, RuntimeError,
     lambda t: f"model 'nch' (W=1e-06 L=1.3e-07) is not defined; no BSIM4 cards were read in '{t}/empty.lib'",
     None),
    (csv_into_missing_directory, valko.FileNotFoundError, builtins.FileNotFoundError,
     f"{NOT_FOUND} (os error 2)", errno.ENOENT),
    (cache_key_of_missing_model, valko.FileNotFoundError, builtins.FileNotFoundError,
     lambda t: f'cannot read model file "{t}/absent.lib" for the cache key: {NOT_FOUND} (os error 2)', errno.ENOENT),
    (cache_dir_not_a_directory, valko.NotADirectoryError, builtins.NotADirectoryError,
     "Not a directory (os error 20)", errno.ENOTDIR),
    (corrupt_cache_file, valko.CacheError, RuntimeError, None, None),
    (invalid_cache_key, valko.InvalidArgumentError, ValueError, None, None),
    (worker_time_out, valko.TimeoutError, RuntimeError, "simulation failed: worker timed out after 1s", None),
    (worker_crash, valko.SimulationError, RuntimeError,
     "worker crashed: stdout read (header len) failed: failed to fill whole buffer", None),
    (worker_garbage, valko.ParseError, ValueError, None, None),
    (closed_pool, valko.SimulationError, RuntimeError, "the pool is closed", None),
    (closed_native_pool, valko.CancelledError, RuntimeError, "cancelled: the pool was closed", None),
    (sizing_without_solution, valko.SizingError, RuntimeError, NO_OP, None),
    (pdk_missing_file, valko.FileNotFoundError, builtins.FileNotFoundError, NOT_FOUND, errno.ENOENT),
    (pdk_missing_section, valko.FileError, OSError, lambda t: f"section '.LIB ss' not found in {t}/kit.lib", None),
    (pdsdm_zero_osr, valko.InvalidArgumentError, ValueError, "osr must be at least 1", None),
]

# Messages that depend on a decoder's or a path's detail: their fixed start.
PREFIXES = {
    corrupt_cache_file: "LUT cache serialization error: ",
    invalid_cache_key: "invalid LUT cache key: ",
    worker_garbage: "serialization error: ",
}


@pytest.mark.parametrize("trigger, cls, parent, message, err", CASES, ids=[c[0].__name__ for c in CASES])
def test_each_failure_is_a_valko_error_and_its_builtin(tmp_path, trigger, cls, parent, message, err):
    with pytest.raises(parent) as e:
        trigger(tmp_path)
    assert type(e.value) is cls
    assert isinstance(e.value, valko.Error)
    if message is None:
        assert str(e.value).startswith(PREFIXES[trigger]) and len(str(e.value)) > len(PREFIXES[trigger])
    else:
        assert str(e.value) == (message(tmp_path) if callable(message) else message)
    if err is None:
        assert not isinstance(e.value, OSError) or e.value.errno is None
    else:
        assert e.value.errno == err


def test_a_time_out_is_also_the_builtin_time_out(tmp_path):
    with pytest.raises(TimeoutError) as e:
        worker_time_out(tmp_path)
    assert isinstance(e.value, valko.SimulationError) and isinstance(e.value, RuntimeError)


@pytest.mark.parametrize("cls, parents", [
    (valko.SimulationError, (valko.Error, RuntimeError)),
    (valko.TimeoutError, (valko.SimulationError, builtins.TimeoutError)),
    # A job given up is no failed simulation.
    (valko.CancelledError, (valko.Error, RuntimeError)),
    (valko.SizingError, (valko.Error, RuntimeError)),
    (valko.ModelError, (valko.Error, RuntimeError)),
    (valko.CacheError, (valko.Error, RuntimeError)),
    (valko.ParseError, (valko.Error, ValueError)),
    (valko.InvalidArgumentError, (valko.Error, ValueError)),
    (valko.FileError, (valko.Error, OSError)),
    (valko.FileNotFoundError, (valko.FileError, builtins.FileNotFoundError)),
    (valko.PermissionError, (valko.FileError, builtins.PermissionError)),
    (valko.IsADirectoryError, (valko.FileError, builtins.IsADirectoryError)),
    (valko.NotADirectoryError, (valko.FileError, builtins.NotADirectoryError)),
])
def test_hierarchy(cls, parents):
    assert cls.__bases__ == parents
    assert cls.__module__ == "valko" and issubclass(cls, valko.Error)


def test_a_bug_report_is_not_an_error_to_catch():
    assert issubclass(valko.PanicException, BaseException)
    assert not issubclass(valko.PanicException, Exception)


def test_star_import_does_not_shadow_builtins():
    scope = {}
    exec("from valko import *", scope)
    assert "Error" in scope and "SimulationError" in scope
    for name in ("TimeoutError", "FileNotFoundError", "PermissionError", "IsADirectoryError",
                 "NotADirectoryError"):
        assert name not in scope and getattr(valko, name) is not getattr(builtins, name)
