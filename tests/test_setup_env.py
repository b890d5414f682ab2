"""The set-up's decision to install or not (scripts/setup-env.sh): the hash of
the sources and the reasons it gives, on throw-away trees and environments."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SETUP = Path(__file__).resolve().parents[1] / "scripts" / "setup-env.sh"


def bash(script, root, venv, env=None):
    # QL_ROOT comes from the script's own folder: run a copy of it inside `root`.
    (root / "scripts").mkdir(exist_ok=True)
    shutil.copy(SETUP, root / "scripts" / "setup-env.sh")
    full = f'export QL_VENV="{venv}"\nQL_SETUP_DEFINE_ONLY=1 source "{root}/scripts/setup-env.sh"\n{script}'
    out = subprocess.run(["bash", "-c", full], capture_output=True, text=True, timeout=60,
                         env={**os.environ, **(env or {})})
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "repo"
    (root / "src" / "pkg").mkdir(parents=True)
    (root / "tools").mkdir()
    (root / "src" / "pkg" / "a.py").write_text("x = 1\n")
    (root / "pyproject.toml").write_text("[project]\n")
    (root / "CMakeLists.txt").write_text("project(x)\n")
    (root / "tools" / "constraints.txt").write_text("numpy==2\n")
    (root / "README.md").write_text("hello\n")
    (root / ".gitignore").write_text("*.so\n__pycache__/\n/scripts/\n")
    return root


def git(root, *args):
    subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
                        "GIT_COMMITTER_EMAIL": "t@t"})


@pytest.mark.parametrize("use_git", [True, False], ids=["git", "no git"])
def test_the_source_hash_follows_the_build_inputs_only(tree, tmp_path, use_git):
    if use_git:
        git(tree, "init", "-q")
        git(tree, "add", "-A")
        git(tree, "commit", "-qm", "init")
    h = lambda: bash("ql_source_hash", tree, tmp_path / "venv")  # noqa: E731
    first = h()
    assert len(first) == 64 and h() == first
    (tree / "README.md").write_text("changed\n")  # not a build input
    (tree / "src" / "pkg" / "_x.so").write_bytes(b"\0")  # a build product
    (tree / "src" / "pkg" / "__pycache__").mkdir()
    (tree / "src" / "pkg" / "__pycache__" / "a.pyc").write_bytes(b"\0")
    assert h() == first
    changed = []
    for edit in (lambda: (tree / "src" / "pkg" / "a.py").write_text("x = 2\n"),
                 lambda: (tree / "src" / "pkg" / "new.py").write_text(""),  # a new file, not yet added to git
                 lambda: (tree / "tools" / "constraints.txt").write_text("numpy==3\n"),
                 lambda: (tree / "src" / "pkg" / "new.py").rename(tree / "src" / "pkg" / "renamed.py")):
        edit()
        changed.append(h())
    assert len({first, *changed}) == 5


STAMP = "sources={h}\nextras={extras}\nwerror={werror}\n"


@pytest.mark.parametrize(
    "stamp, want_extras, want_werror, reason",
    [
        (None, "", 0, "no record of an install"),
        (STAMP.format(h="H", extras="", werror=0) + "uninstalled", "", 0, "quenloc is not installed in"),
        (STAMP.format(h="H", extras="dask,docs,test", werror=1), "", 0, ""),
        (STAMP.format(h="H", extras="dask,docs,test", werror=1), "dask,docs", 0, ""),
        (STAMP.format(h="OLD", extras="", werror=0), "", 0, "sources changed since the last install: reinstalling"),
        (STAMP.format(h="H", extras="", werror=0), "docs", 0, "the extras [docs] are not all installed"),
        (STAMP.format(h="H", extras="dask,docs,test", werror=0), "dask,docs,test", 1, "warnings as errors"),
    ],
    ids=["first install", "uninstalled since", "same sources", "fewer extras", "changed sources", "missing extra", "needs -Werror"],
)
def test_the_install_is_skipped_only_when_the_last_one_still_holds(tmp_path, stamp, want_extras, want_werror, reason):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    python = venv / "bin" / "python"  # runs the interpreter of these tests, which has quenloc installed
    # -S: no site-packages, as if quenloc had been uninstalled
    flags = " -S" if stamp is not None and stamp.endswith("uninstalled") else ""
    python.write_text(f'#!/bin/sh\nexec "{sys.executable}"{flags} "$@"\n')
    python.chmod(0o755)
    if stamp is not None:
        (venv / "quenloc-install.txt").write_text(stamp)
    got = bash(f'ql_install_reason "{want_extras}" {want_werror} H', tmp_path, venv)
    assert (reason in got) if reason else got == ""
