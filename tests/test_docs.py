"""The examples on the documentation's written pages run and print what the
pages show (the gallery runs in the documentation build itself, and the
examples in docstrings in test_api.py)."""

import doctest
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[1] / "docs"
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
