"""The build backend named in pyproject.toml: two builds of one checkout started
together run one after the other in the shared build folder.

Two real pip builds take minutes, so scikit-build-core is replaced here by a
stand-in whose build hooks fail if another build is inside the build folder at
the same time; the backend itself is loaded the way pip loads it, from the
[build-system] table's backend-path and build-backend.
"""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

FAKE_BUILD = '''
import os
import time
from pathlib import Path

__all__ = ["build_wheel", "build_editable", "build_sdist", "get_requires_for_build_wheel",
           "prepare_metadata_for_build_wheel"]


def _build(result):
    inside = Path("build") / "inside"
    inside.parent.mkdir(exist_ok=True)
    # fails if another build is in the folder
    os.close(os.open(inside, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    for _ in range(600):  # until the test lets it finish
        if Path("release").exists():
            break
        time.sleep(0.1)
    inside.unlink()
    return result


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _build("quenloc-0.1.0-cp310-cp310-linux_x86_64.whl")


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _build("quenloc-0.1.0-cp310-cp310-linux_x86_64.whl")


def build_sdist(sdist_directory, config_settings=None):
    return "quenloc-0.1.0.tar.gz"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return "quenloc-0.1.0.dist-info"
'''

# Loads the backend as pip does (backend-path first on sys.path), checks that
# it offers every hook of scikit-build-core, and calls one.
RUNNER = """
import importlib, sys
fake, backend_name, hook, *backend_path = sys.argv[1:]
sys.path[:0] = [fake, *backend_path]
backend = importlib.import_module(backend_name)
import scikit_build_core.build as skb
missing = [name for name in skb.__all__ if not callable(getattr(backend, name, None))]
assert not missing, f"hooks missing from the backend: {missing}"
print(getattr(backend, hook)("dist"))
"""


def build_system():
    """build-backend and backend-path of pyproject.toml (no TOML reader in 3.10)."""
    text = (ROOT / "pyproject.toml").read_text()
    table = re.search(r"^\[build-system\]\n(.*?)(?=^\[)", text, re.S | re.M).group(1)
    backend = re.search(r'^build-backend\s*=\s*"([^"]+)"', table, re.M).group(1)
    path = re.search(r"^backend-path\s*=\s*\[([^\]]*)\]", table, re.M)
    return backend, re.findall(r'"([^"]+)"', path.group(1)) if path else []


@pytest.mark.parametrize("hook", ["build_wheel", "build_editable"])
def test_a_second_build_waits_for_the_first(tmp_path, hook):
    fake = tmp_path / "fake"
    (fake / "scikit_build_core").mkdir(parents=True)
    (fake / "scikit_build_core" / "__init__.py").write_text("")
    (fake / "scikit_build_core" / "build.py").write_text(FAKE_BUILD)
    project = tmp_path / "project"  # pip runs the hooks in the project's root
    project.mkdir()
    backend, backend_path = build_system()
    args = [sys.executable, "-c", RUNNER, str(fake), backend, hook, *(str(ROOT / p) for p in backend_path)]
    run = dict(cwd=project, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = subprocess.Popen(args, **run)
    second = None
    try:
        for _ in range(600):
            if (project / "build" / "inside").exists() or first.poll() is not None:
                break
            time.sleep(0.1)
        assert first.poll() is None, first.communicate()[1]
        second = subprocess.Popen(args, **run)
        # It says that it waits, or (unlocked) enters the folder and fails.
        seen = []
        for line in second.stderr:
            seen.append(line)
            if "waiting for it to finish" in line:
                break
        (project / "release").touch()
        out1, err1 = first.communicate(timeout=120)
        out2, err2 = second.communicate(timeout=120)
    finally:
        (project / "release").touch()
        for proc in (first, second):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
    err2 = "".join(seen) + err2
    assert first.returncode == 0, err1
    assert second.returncode == 0, err2
    assert out1.strip() == out2.strip() == "quenloc-0.1.0-cp310-cp310-linux_x86_64.whl"
    assert f"another build of {project} is running in {project / 'build'}; waiting for it to finish" in err2
    # the lock leaves nothing behind in the build folder
    assert os.listdir(project / "build") == []
