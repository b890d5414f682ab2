"""The examples of the README and of the documentation's written pages run as
shown, and the built site needs no network (the gallery runs in the
documentation build itself, and the examples in docstrings in test_api.py).

The doctest blocks of the pages run in this process; every ```python block of
the README and of the Markdown pages and every ``.. code-block:: python`` of the
reST pages runs as a saved script in a fresh interpreter, as a reader would
run it (which is what catches a name the block never defines, or a Dask
cluster started without ``if __name__ == "__main__":``)."""

import doctest
import re
import shlex
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
PAGES = sorted(p for p in DOCS.glob("*.rst") if ">>>" in p.read_text(encoding="utf-8"))


def test_pages_have_examples():
    assert {p.name for p in PAGES} >= {"index.rst", "methods.rst", "physics.rst", "dask.rst"}


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_examples_on_the_page_run(page):
    if page.name == "dask.rst":
        pytest.importorskip("distributed")
    failures, tried = doctest.testfile(str(page), module_relative=False, encoding="utf-8",
                                       optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert tried > 0 and failures == 0


# ---------------------------------------------------------------------------
# Code blocks as saved scripts

_MD_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
_RST_BLOCK = re.compile(r"^\.\. code-block:: python\n((?:[ \t]*\n|   .*\n)+)", re.M)
_RST_SHELL = re.compile(r"^\.\. code-block:: bash\n((?:[ \t]*\n|   .*\n)+)", re.M)

# Blocks that are not programs to run on this machine, by a text they hold.
NOT_RUN = {"SLURMCluster(": "needs a batch system (SLURM or PBS) and dask-jobqueue"}


def python_blocks(path: Path) -> list[str]:
    text = path.read_text(encoding="utf-8")
    if path.suffix == ".md":
        return _MD_BLOCK.findall(text)
    return [textwrap.dedent(block) for block in _RST_BLOCK.findall(text)]


def shell_commands(path: Path) -> list[str]:
    """The commands of a reST page's bash blocks, continuation lines joined, comments dropped."""
    lines = "".join(textwrap.dedent(b) for b in _RST_SHELL.findall(path.read_text(encoding="utf-8")))
    return [c.split(" #")[0].strip() for c in lines.replace("\\\n", " ").splitlines() if c.strip()]


def _blocks():
    cases = []
    for path in [ROOT / "README.md", *sorted(DOCS.glob("*.md")), *sorted(DOCS.glob("*.rst"))]:
        for i, code in enumerate(python_blocks(path)):
            skip = [reason for text, reason in NOT_RUN.items() if text in code]
            marks = [pytest.mark.skip(reason=skip[0])] if skip else []
            cases.append(pytest.param(path, code, id=f"{path.name}-{i + 1}", marks=marks))
    return cases


BLOCKS = _blocks()


def test_the_blocks_are_found():
    names = [case.values[0].name for case in BLOCKS]
    assert names.count("README.md") >= 3 and {"cli.rst", "dask.rst"} <= set(names)


def _maps_read_by(code: str, page: Path) -> list[str]:
    """The page's own ``quenloc map`` commands that write the files `code` loads."""
    wanted = set(re.findall(r"""np\.load\(["']([^"']+)\.npz["']\)""", code))
    commands = []
    for command in shell_commands(page):
        argv = shlex.split(command)
        if argv[:2] == ["quenloc", "map"] and argv[argv.index("--out") + 1] in wanted:
            commands.append(command)
            wanted.discard(argv[argv.index("--out") + 1])
    assert not wanted, f"{page.name}: no map command on the page writes {sorted(wanted)}"
    return commands


@pytest.mark.parametrize("path, code", BLOCKS)
def test_code_block_runs_as_a_script(path, code, tmp_path):
    if re.search(r"^\s*(from distributed|import distributed|import dask)", code, re.M):
        pytest.importorskip("distributed")
        pytest.importorskip("dask.array")
    # a block that reads maps runs after the commands of its page that write them
    for command in _maps_read_by(code, path):
        argv = shlex.split(command)
        (tmp_path / argv[argv.index("--out") + 1]).parent.mkdir(parents=True, exist_ok=True)
        done = subprocess.run([sys.executable, "-m", "quenloc.cli", *argv[1:], "--no-progress"], cwd=tmp_path,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, f"{command}\n{done.stderr}"
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"{path.name} block:\n{code}\n{done.stderr[-3000:]}"


# ---------------------------------------------------------------------------
# The site offline: the check the documentation build runs on every page


@pytest.fixture(scope="module")
def offline():
    pytest.importorskip("sphinx")
    sys.path.insert(0, str(DOCS / "_ext"))
    try:
        import quenloc_docs
    finally:
        sys.path.remove(str(DOCS / "_ext"))
    return quenloc_docs


@pytest.mark.parametrize("html, remote", [
    ('<script defer src="https://cdn.example/mathjax@3/es5/tex-mml-chtml.js"></script>',
     ["https://cdn.example/mathjax@3/es5/tex-mml-chtml.js"]),
    ('<script src="//cdn.example/jquery.js"></script>', ["//cdn.example/jquery.js"]),
    ('<link href="http://cdn.example/b.css" rel="stylesheet" />', ["http://cdn.example/b.css"]),
    ('<link rel="preload" as="font" href="https://fonts.example/f.woff2">', ["https://fonts.example/f.woff2"]),
    ('<img srcset="a.png 1x, https://img.example/b.png 2x" src="a.png">', ["https://img.example/b.png"]),
    ("<div style=\"background: url('https://img.example/c.png')\"></div>", ["https://img.example/c.png"]),
    ('<style>@import url(https://cdn.example/d.css); p {}</style>', ["https://cdn.example/d.css"]),
    ('<style>@import "https://cdn.example/e.css";</style>', ["https://cdn.example/e.css"]),
    # links a reader follows, and the local copies, load nothing from the network
    ('<a href="https://example.org/">x</a><link rel="canonical" href="https://example.org/p.html">'
     '<script src="_static/mathjax/tex-chtml.js"></script>', []),
])
def test_offline_check_finds_every_load_from_the_network(offline, html, remote):
    found = [url for _, url in offline.page_loads(html) if offline._remote(url)]
    assert found == remote


def test_offline_check_reports_missing_local_files_and_remote_css(offline, tmp_path):
    (tmp_path / "_static").mkdir()
    (tmp_path / "_static" / "here.js").write_text("")
    (tmp_path / "_static" / "theme.css").write_text("body { background: url(https://img.example/bg.png) }")
    page = tmp_path / "page.html"
    page.write_text('<script src="_static/here.js?v=1"></script><script src="_static/mathjax/tex-chtml.js"></script>'
                    '<img src="data:image/png;base64,AAAA"><a href="#top">top</a>')
    problems = offline.offline_problems(tmp_path, [page])
    assert len(problems) == 2
    assert "_static/mathjax/tex-chtml.js does not exist" in problems[0]
    assert problems[1].startswith("_static/theme.css: loads https://img.example/bg.png")


# ---------------------------------------------------------------------------
# Committed pictures drawn from the code


def test_the_far_zone_path_picture_is_drawn_from_the_current_layout(tmp_path):
    """docs/far_zone_path.png is committed; its script must still run against
    the far-zone path's layout (quenloc._np_far) as the code has it now."""
    pytest.importorskip("matplotlib")
    out = tmp_path / "far_zone_path.png"
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "far_zone_path_figure.py"), str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
