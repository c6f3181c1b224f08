"""nanobind's stub generator over valko._core, with the command line of nanobind.stubgen.

Two things the generator would write in a way type checkers cannot follow:
- The extension's exception classes carry the package as their module (a traceback says
  valko.Error); written as they are, the stub would import them from valko, which itself
  re-exports valko._core: an import cycle. For the stub they are taken as defined where
  the extension defines them.
- A class named like the built-in it derives from (valko.TimeoutError from TimeoutError)
  would name itself as its base: the base is written as builtins.TimeoutError.
"""

import re
import runpy
import sys
from pathlib import Path

import valko._core as core

for value in vars(core).values():
    if isinstance(value, type) and value.__module__ == "valko":
        value.__module__ = "valko._core"
args = sys.argv[1:]
runpy.run_module("nanobind.stubgen", run_name="__main__", alter_sys=True)

if "-o" in args:
    out = Path(args[args.index("-o") + 1])
    text = out.read_text()

    def qualify(m: re.Match[str]) -> str:
        name, bases = m.group(1), m.group(2).split(", ")
        return f"class {name}({', '.join('builtins.' + b if b == name else b for b in bases)}):"

    fixed = re.sub(r"^class (\w+)\(([^)]*)\):", qualify, text, flags=re.M)
    if fixed != text:
        first_import = re.search(r"^(import|from) ", fixed, flags=re.M)
        at = first_import.start() if first_import else 0
        fixed = fixed[:at] + "import builtins\n" + fixed[at:]
        out.write_text(fixed)
