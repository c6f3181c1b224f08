"""Baseline for the benchmarks: the same netlist run by direct libngspice calls in this process."""

import ctypes
import os
import time

_SendChar = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p)
_SendStat = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p)
_Exit = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_bool, ctypes.c_bool, ctypes.c_int, ctypes.c_void_p)
_Data = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p)
_InitData = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p)
_Bg = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_bool, ctypes.c_int, ctypes.c_void_p)


class DirectNgspice:
    """One in-process ngspice instance, driven the way the worker drives its own."""

    def __init__(self):
        self.lib = ctypes.CDLL(os.environ.get("NGSPICE_LIBRARY_PATH", "libngspice.so.0"))
        self.lines = []
        # Keep the callbacks alive as long as the instance.
        self._cbs = (_SendChar(self._out), _SendStat(lambda *a: 0), _Exit(lambda *a: 0),
                     _Data(lambda *a: 0), _InitData(lambda *a: 0), _Bg(lambda *a: 0))
        self.lib.ngSpice_Init(*self._cbs, None)
        self.lib.ngSpice_Command.argtypes = [ctypes.c_char_p]
        self.lib.ngSpice_Circ.argtypes = [ctypes.POINTER(ctypes.c_char_p)]

    def _out(self, text, _id, _user):
        self.lines.append(text)
        return 0

    def run(self, netlist: str, commands):
        self.lines.clear()
        self.lib.ngSpice_Command(b"remcirc")
        lines = [l.encode() for l in netlist.rstrip().split("\n")]
        arr = (ctypes.c_char_p * (len(lines) + 1))(*lines, None)
        if self.lib.ngSpice_Circ(arr) != 0:
            raise RuntimeError("circuit did not load")
        for c in commands:
            if self.lib.ngSpice_Command(c.encode()) != 0:
                raise RuntimeError(f"{c} failed")
        self.lib.ngSpice_Command(b"destroy all")


def time_direct(netlist, commands, n):
    ng = DirectNgspice()
    for _ in range(20):
        ng.run(netlist, commands)
    t0 = time.perf_counter()
    for _ in range(n):
        ng.run(netlist, commands)
    return (time.perf_counter() - t0) / n
