"""PDK flattener throughput on a generated library of about 100 MB.

Writes a kit like a foundry's into a temporary directory: a corner file whose corners
redirect into a large model file (many sections of BSIM-style model cards, most of them
belonging to other corners), and flattens one corner. Prints MB/s over the bytes of the
library files, against two baselines measured in the same run: a pure-Python flattener
following the same rules, and Python merely reading and splitting the same files.

    .venv/bin/python bench/bench_pdk.py [size_mb]
"""

import math
import os
import sys
import tempfile
import time
from pathlib import Path

import valko

CARD = (".model {name} nmos level=54 version=4.8 lmin={lmin}e-6 lmax={lmax}e-6 "
        "+ toxe=1.8e-9 vth0={vth:.4f} k1=0.53 k2=-0.01 u0=0.03 vsat=1.1e5 rdsw=150 "
        "nfactor=1.2 cit=0 cdsc=2.4e-4 eta0=0.08 dsub=0.5 pclm=1.3 pdiblc1=0.39\n")


def generate(root: Path, size_mb: float, corners=("tt", "ss", "ff", "sf", "fs")):
    """Each corner owns `sections` sections of the model file."""
    sections = 40
    card = len(CARD.format(name="ntt0_0", lmin=0, lmax=1, vth=0.4))
    per_section = int(size_mb * 1e6 / (len(corners) * sections * card)) + 1
    models = root / "models" / "cards.lib"
    models.parent.mkdir(parents=True)
    with models.open("w") as f:
        f.write("* generated model cards\n")
        for c in corners:
            for s in range(sections):
                f.write(f".lib {c}_sec{s}\n")
                for k in range(per_section):
                    f.write(CARD.format(name=f"n{c}{s}_{k}", lmin=k, lmax=k + 1, vth=0.4 + k * 1e-5))
                f.write(f".endl {c}_sec{s}\n")
    top = root / "corners.lib"
    with top.open("w") as f:
        for c in corners:
            f.write(f".LIB {c.upper()}\n.param corner='{c}'\n")
            for s in range(sections):
                f.write(f".lib 'models/cards.lib' {c}_sec{s}\n")
            f.write(f".ENDL {c.upper()}\n")
    return top, models


# --- the same rules in plain Python, as the baseline ---------------------------------

def _arg(low, word):
    if not low.startswith(word) or (len(low) > len(word) and not low[len(word)].isspace()):
        return None
    toks = low[len(word):].split()
    return toks[0].strip("'\"") if toks else None


def _is_redirect(t):
    return len(t.split()) > 2 or "'" in t or '"' in t


def py_expand(file, section, visited, cache):
    key = (file, section.lower())
    if key in visited:
        raise OSError(f"cycle detected while flattening PDK: revisited section '{section}' in {file}")
    visited.add(key)
    if file not in cache:
        with open(file, "rb") as fh:
            cache[file] = fh.read().decode("utf-8", "replace").split("\n")
    target, inside, depth, lines = section.strip().lower(), False, 0, []
    for raw in cache[file]:
        line = raw[:-1] if raw.endswith("\r") else raw
        t = line.lstrip()
        if t.startswith("."):
            low = t.lower()
            if _arg(low, ".lib") == target and not _is_redirect(t):
                depth += inside
                inside = True
                continue
            if _arg(low, ".endl") == target:
                if depth:
                    depth -= 1
                elif inside:
                    break
                continue
        if inside:
            lines.append(line)
    if not inside:
        raise OSError(f"section '.LIB {section}' not found in {file}")
    out = []
    for line in lines:
        t = line.lstrip()
        if len(t) >= 4 and t[:4].lower() == ".lib" and _is_redirect(t):
            rest = t[4:].lstrip()
            if rest[:1] in ("'", '"') and rest.find(rest[0], 1) > 0:
                name, rest = rest[1:rest.find(rest[0], 1)], rest[rest.find(rest[0], 1) + 1:]
            else:
                name, _, rest = rest.partition(" ")
            sect = rest.split()[0]
            nested = py_expand(os.path.join(os.path.dirname(file), name), sect, visited, cache)
            out.append(f"* >>> nested .lib '{name}' {sect} (expanded)\n{nested.rstrip()}\n* <<< end {sect}\n")
            continue
        out.append(line + "\n")
    return "".join(out)


def best_of(k, f):
    best, out = math.inf, None
    for _ in range(k):
        t = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    size_mb = float(sys.argv[1]) if len(sys.argv) > 1 else 100.0
    with tempfile.TemporaryDirectory() as d:
        top, models = generate(Path(d), size_mb)
        total = top.stat().st_size + models.stat().st_size
        mb = total / 1e6
        # The first corner of the file and the last one (whose sections lie behind all others).
        t_valko, flat = best_of(3, lambda: valko.flatten_pdk(top, "tt"))
        t_last, _ = best_of(3, lambda: valko.flatten_pdk(top, "fs"))
        t_py, py_flat = best_of(1, lambda: py_expand(str(top.resolve()), "tt", set(), {}))

        def read_split():
            for p in (top, models):
                p.read_bytes().decode("utf-8", "replace").split("\n")
        t_read, _ = best_of(3, read_split)
        same = flat.split("\n", 1)[1] == py_flat
        print(f"flatten_pdk on a generated library: {mb:.1f} MB in 2 files, corner tt -> {len(flat) / 1e6:.1f} MB out "
              f"(outputs {'identical' if same else 'DIFFER'} to the Python baseline)")
        print(f"  valko flatten_pdk, tt     : {t_valko * 1e3:8.1f} ms  {mb / t_valko:8.1f} MB/s")
        print(f"  valko flatten_pdk, fs     : {t_last * 1e3:8.1f} ms  {mb / t_last:8.1f} MB/s  "
              "(last corner in the file)")
        print(f"  pure-Python same rules, tt: {t_py * 1e3:8.1f} ms  {mb / t_py:8.1f} MB/s  "
              f"(valko {t_py / t_valko:.1f} x faster)")
        print(f"  Python read+decode+split  : {t_read * 1e3:8.1f} ms  {mb / t_read:8.1f} MB/s  "
              f"(flatten costs {t_valko / t_read:.2f} x a plain read)")

if __name__ == "__main__":
    main()
