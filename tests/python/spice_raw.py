"""Reading the binary raw files the ngspice program writes (`ngspice -b -r`, `write`)."""

from __future__ import annotations

from pathlib import Path
from typing import Dict, List, Tuple

import numpy as np


def read_raw(path: Path) -> List[Tuple[str, Dict[str, np.ndarray]]]:
    """Every plot of the file in its order: (plot title, {variable name: samples}), real
    plots as float64 and complex plots as complex128, variables in the file's order."""
    data = Path(path).read_bytes()
    plots = []
    pos = 0
    while pos < len(data):
        header: Dict[str, str] = {}
        names: List[str] = []
        while True:
            end = data.index(b"\n", pos)
            line = data[pos:end].decode()
            pos = end + 1
            if line.startswith("Binary:"):
                break
            if line.startswith("\t"):
                names.append(line.split("\t")[2])
            elif ":" in line:
                key, _, value = line.partition(":")
                header[key.strip()] = value.strip()
        nvars, npoints = int(header["No. Variables"]), int(header["No. Points"])
        assert len(names) == nvars, header
        cx = "complex" in header["Flags"]
        dtype = np.complex128 if cx else np.float64
        size = npoints * nvars * np.dtype(dtype).itemsize
        table = np.frombuffer(data[pos:pos + size], dtype=dtype).reshape(npoints, nvars)
        pos += size
        plots.append((header["Plotname"], {n: table[:, i].copy() for i, n in enumerate(names)}))
    return plots
