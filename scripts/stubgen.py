"""nanobind's stub generator over valko._core, with the command line of nanobind.stubgen.

The extension's exception classes carry the package as their module (a traceback says
valko.Error); written as they are, the stub would import them from valko, which itself
re-exports valko._core: an import cycle for type checkers. For the stub they are taken as
defined where the extension defines them.
"""

import runpy
import sys

import valko._core as core

for value in vars(core).values():
    if isinstance(value, type) and value.__module__ == "valko":
        value.__module__ = "valko._core"
sys.argv[0] = "nanobind.stubgen"
runpy.run_module("nanobind.stubgen", run_name="__main__", alter_sys=True)
