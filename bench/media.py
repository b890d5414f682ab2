"""The media of the benchmarks, as k_m for k_p = 1: those of the accuracy
report, and those the far-out benchmarks take (a low-loss metal, whose
plasmon pole lies close to the real axis, beside them)."""

import cmath

REPORT = {
    "equal": 1.0,
    "glass": 1.5,
    "high index 3.5": 3.5 - 0.01j,
    "high index 6": 6.0 - 0.1j,
    "metal": cmath.sqrt(-10 - 1j),
    "nearly equal": 1.0001 - 1e-5j,
    "nearly equal 1e-6": 1.0001 - 1e-6j,
}

FAR_OUT = {name: REPORT[name] for name in ("equal", "glass", "high index 3.5", "high index 6", "metal")}
FAR_OUT["low-loss metal"] = cmath.sqrt(-20 - 0.1j)
FAR_OUT["nearly equal"] = REPORT["nearly equal"]
