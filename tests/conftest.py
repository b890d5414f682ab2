import importlib
import os
import signal
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
PROBE_DIR = Path(os.environ.get("QUENLOC_PROBE_DIR", ROOT / "build" / "probe"))

# The Ctrl-C tests send SIGINT to child processes. A shell's background job (and
# some runners) starts with SIGINT ignored; children would inherit that, and Python
# never turns an ignored SIGINT into KeyboardInterrupt. Catching it in this process
# makes every child start with the default disposition (a handler does not survive
# exec, an ignored signal does).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def accel():
    """The installed native module."""
    return importlib.import_module("quenloc._near_interface_accel")


@pytest.fixture(scope="session")
def probe():
    """The test-only module that exposes the native core's internal pieces."""
    if str(PROBE_DIR) not in sys.path:
        sys.path.insert(0, str(PROBE_DIR))
    try:
        return importlib.import_module("_quenloc_probe")
    except ImportError as exc:  # pragma: no cover - set-up problem, not a test result
        raise RuntimeError(
            f"probe module not found in {PROBE_DIR}; run the tests through scripts/test.sh"
        ) from exc


@pytest.fixture(scope="session")
def gauss8():
    gx, gw = np.polynomial.legendre.leggauss(8)
    return gx, gw


@pytest.fixture(scope="session")
def field_truth(request):
    """(G, curl G) of tests/field_reference.py as mpmath matrices.

    Each point costs 0.3 to 3 s of mpmath, so the values are kept in pytest's
    cache between runs, under a key that changes with the reference's source:
    a rerun recomputes only new points, or all of them after an edit."""
    import hashlib

    import field_reference
    from mpmath import mp

    tag = hashlib.sha256(Path(field_reference.__file__).read_bytes()).hexdigest()[:16]
    key = f"quenloc/field_reference/{tag}"
    cache = getattr(request.config, "cache", None)
    store = cache.get(key, {}) if cache is not None else {}

    def truth(k0, eps_p, eps_m, r, r_source, **options):
        args = (float(k0), complex(eps_p), complex(eps_m), tuple(map(float, r)), tuple(map(float, r_source)))
        name = repr(args + tuple(sorted(options.items())))
        if name not in store:
            mats = (
                field_reference.green_transmitted(*args, **options),
                field_reference.curl_green_transmitted(*args, **options),
            )
            store[name] = [
                [mp.nstr(mp.re(m[i, j]), 40), mp.nstr(mp.im(m[i, j]), 40)] for m in mats for i in range(3) for j in range(3)
            ]
            if cache is not None:
                cache.set(key, store)
        out = []
        with mp.workdps(40):
            for block in (store[name][:9], store[name][9:]):
                m = mp.matrix(3, 3)
                for n, (re, im) in enumerate(block):
                    m[n // 3, n % 3] = mp.mpc(mp.mpf(re), mp.mpf(im))
                out.append(m)
        return tuple(out)

    return truth
