"""Reading the raw files the ngspice program writes (`ngspice -b -r`, `write`), binary or ascii."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List

import numpy as np


@dataclass
class RawPlot:
    name: str
    names: List[str]
    values: List[np.ndarray]  # per variable: float64, or complex128 for a complex plot
    ascii: bool
    texts: List[List[str]] = field(default_factory=list)  # ascii: the printed numbers

    @property
    def vectors(self) -> Dict[str, np.ndarray]:
        """{variable name: samples}, in the file's order."""
        return dict(zip(self.names, self.values))


def read_raw(path: Path) -> List[RawPlot]:
    """The plots of an ngspice raw file, binary or ascii."""
    data = path.read_bytes()
    plots: List[RawPlot] = []
    pos = 0

    def line() -> str:
        nonlocal pos
        end = data.index(b"\n", pos)
        text = data[pos:end].decode("latin-1")
        pos = end + 1
        return text

    while pos < len(data):
        if data[pos:pos + 1].isspace():
            pos += 1
            continue
        header: Dict[str, str] = {}
        names: List[str] = []
        while True:
            key, _, value = line().partition(":")
            key = key.strip()
            if key == "Variables":
                names = [line().split()[1] for _ in range(int(header["No. Variables"]))]
            elif key in ("Binary", "Values"):
                break
            else:
                header[key] = value.strip()
        nvars, npoints = len(names), int(header["No. Points"].split()[0])
        complex_ = "complex" in header.get("Flags", "")
        if key == "Binary":
            width = 2 if complex_ else 1
            n = npoints * nvars * width
            flat = np.frombuffer(data, dtype="<f8", count=n, offset=pos).reshape(npoints, nvars * width)
            pos += 8 * n
            values = [np.ascontiguousarray(flat[:, width * k:width * (k + 1)]).view(
                np.complex128 if complex_ else np.float64).ravel() for k in range(nvars)]
            plots.append(RawPlot(header.get("Plotname", ""), names, values, ascii=False))
            continue
        texts: List[List[str]] = [[] for _ in range(nvars)]
        for _ in range(npoints):
            texts[0].append(line().split()[1])  # after the point's index
            for v in range(1, nvars):
                texts[v].append(line().split()[0])
        values = [np.array([complex(*map(float, t.split(","))) for t in ts]) if complex_
                  else np.array([float(t) for t in ts]) for ts in texts]
        plots.append(RawPlot(header.get("Plotname", ""), names, values, ascii=True, texts=texts))
    return plots
