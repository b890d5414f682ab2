"""High-precision reference rows for the benchmarks, cached on disk.

Truth is the closed form for equal media and the mpmath evaluation of
tests/reference.py otherwise (its own path, Bessel and Hankel functions and
quadrature; it shares no code with the package).  A reference row costs
about two seconds, so rows are kept in bench/results/reference_rows.json,
keyed by the exact doubles of (k_p, k_m, rho, z, zp); delete the file to
recompute everything.
"""

import json
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from reference import equal_media_six, reference_six  # noqa: E402

CACHE = ROOT / "bench" / "results" / "reference_rows.json"


def _key(k_p, k_m, rho, z, zp):
    k_m = complex(k_m)
    return ",".join(float(v).hex() for v in (k_p, k_m.real, k_m.imag, rho, z, zp))


class Reference:
    """Reference rows, from the cache where possible; `save()` writes new ones back."""

    def __init__(self, path=CACHE):
        self.path = Path(path)
        self.rows = json.loads(self.path.read_text()) if self.path.exists() else {}
        self.new = 0

    def row(self, k_p, k_m, rho, z, zp):
        if complex(k_m) == complex(k_p):
            return np.array(equal_media_six(k_p, rho, z, zp), dtype=complex)
        key = _key(k_p, k_m, rho, z, zp)
        if key not in self.rows:
            vals = reference_six(k_p, complex(k_m), rho, z, zp)
            self.rows[key] = [[complex(v).real, complex(v).imag] for v in vals]
            self.new += 1
        return np.array([complex(a, b) for a, b in self.rows[key]])

    def rows_for(self, k_p, k_m, rho, z, zp):
        return np.array([self.row(k_p, k_m, r, a, b) for r, a, b in zip(rho, z, zp)])

    def save(self):
        if self.new:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            tmp = self.path.with_suffix(".tmp")
            tmp.write_text(json.dumps(self.rows, indent=0, sort_keys=True))
            tmp.replace(self.path)
            self.new = 0


def row_errors(got, ref):
    """Largest component deviation of each row over the row's largest reference modulus."""
    return np.max(np.abs(got - ref), axis=-1) / np.max(np.abs(ref), axis=-1)
