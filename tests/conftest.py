import importlib
import os
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
PROBE_DIR = Path(os.environ.get("QUENLOC_PROBE_DIR", ROOT / "build" / "probe"))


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
