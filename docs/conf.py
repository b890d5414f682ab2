"""Sphinx configuration of quenloc's documentation: ``bash scripts/docs.sh``
builds it into build/docs/html with warnings as errors."""

import os
import sys
from pathlib import Path

import quenloc

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "quenloc"
author = "the quenloc developers"
copyright = "the quenloc developers"
version = release = quenloc.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    # MathJax 3's files copied into the site (_static/mathjax/tex-chtml.js:
    # TeX in, HTML out, as from the CDN), so that formulas render offline;
    # quenloc_docs fails the build when a page loads anything from the network
    "sphinx-mathjax-offline",
    "sphinx.ext.doctest",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "quenloc_docs",
]

root_doc = "index"
# sg_execution_times.rst: left over in a work tree from builds that still wrote it
exclude_patterns = ["_build", "gallery/*.ipynb", "gallery/*.py", "gallery/*.zip", "gallery/*.md5",
                    "sg_execution_times.rst", "gallery/sg_execution_times.rst"]
templates_path = []
default_role = "code"

# Docstrings (NumPy style) ---------------------------------------------------
autodoc_member_order = "bysource"
autodoc_typehints = "none"  # the Parameters sections say it in words
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# Examples in docstrings run in tests/test_api.py; the doctest builder runs
# only the `.. doctest::` blocks of the written pages.
doctest_test_doctest_blocks = ""

# Pages in Markdown (the derivation of the fields and the benchmark results)
myst_enable_extensions = ["dollarmath", "amsmath"]
myst_dmath_double_inline = True  # $$...$$ inside a paragraph is display math
myst_heading_anchors = 3
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}

# Gallery: every example runs at each build; a failing example fails it.
sphinx_gallery_conf = {
    "examples_dirs": [str(ROOT / "examples" / "gallery")],
    "gallery_dirs": ["gallery"],
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "quenloc_docs.GalleryOrder",
    "matplotlib_animations": False,
    "show_memory": False,
    "min_reported_time": 1,
    "reference_url": {"quenloc": None},
    "doc_module": ("quenloc",),
    "backreferences_dir": None,
    # every build runs every example, so that the pictures follow the code
    "run_stale_examples": True,
    # no page of computation times: it loads its table script from a CDN
    "write_computation_times": False,
}
os.environ.setdefault("OMP_NUM_THREADS", "2")

# HTML ---------------------------------------------------------------------
html_theme = "pydata_sphinx_theme"
html_title = f"quenloc {release}"
html_static_path = []
html_show_sourcelink = False
html_theme_options = {
    "navigation_with_keys": False,
    "header_links_before_dropdown": 4,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
html_sidebars = {"**": []}  # pages are reached from the top bar; each has its own contents on the right

# |commit| is the commit the pages are built from (citing.rst).
from quenloc_docs import head_commit  # noqa: E402

rst_epilog = f"\n.. |commit| replace:: {head_commit()}\n"
