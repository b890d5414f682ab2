"""Sphinx directives that render quenloc's documentation from the code and
from the committed output of the bench/ scripts, so that no figure, range
or help text is typed twice.

``ql-api``            the public names of a module's ``__all__``
``ql-settings-ranges`` the accepted ranges of the numerical settings
``ql-cli-help``       ``quenloc --help`` and each subcommand's help
``ql-bench-result``   a Markdown file of bench/results (optionally absent)
``ql-dask-scaling``   the figures of bench/results/dask_scaling.json
``ql-provenance``     which script and commit produced each result file
``:ql-value:``        the value of a Python constant, e.g. ``quenloc.AUTO_MEMBERS_PER_RHO``

and, when the HTML is written, a check that every page works offline: no
page loads a script, stylesheet, font or picture from the network, and every
local one it loads exists.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import inspect
import io
import json
import os
import re
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from docutils.utils import new_document
from sphinx.errors import PycodeError, SphinxError
from sphinx.pycode import ModuleAnalyzer
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

ROOT = Path(__file__).resolve().parents[2]
RESULTS = ROOT / "bench" / "results"


def _import(dotted: str):
    """The object at a dotted path such as ``quenloc._settings.P_RANGE``."""
    parts = dotted.split(".")
    for i in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:i]))
        except ImportError:
            continue
        for name in parts[i:]:
            obj = getattr(obj, name)
        return obj
    raise ImportError(dotted)


def _attr_docs(modname: str) -> dict[str, str]:
    """The ``#:`` comments of a module's attributes, by name (none for a module without Python source)."""
    try:
        analyzer = ModuleAnalyzer.for_module(modname)
    except PycodeError:
        return {}
    return {name: "\n".join(escape_abs(x) for x in lines).strip()
            for (cls, name), lines in analyzer.find_attr_docs().items() if cls == ""}


# |k_m| and the like: absolute values in plain-text docstrings and comments,
# which reST would read as substitution references.  Table rows (lines that
# start with '|' or '+') and literals are left alone.
_ABS = re.compile(r"(?<![\w|`\\])\|(?=\S)([^|`\n]*?\S)\|(?![\w|])")
_LITERAL = re.compile(r"(``.+?``|`[^`]+`)")


def escape_abs(line: str) -> str:
    """`line` with every ``|x|`` outside literals written as ``\\|x\\|``."""
    if line.lstrip().startswith(("|", "+")):
        return line
    parts = _LITERAL.split(line)
    return "".join(p if i % 2 else _ABS.sub(r"\\|\1\\|", p) for i, p in enumerate(parts))


def _escape_docstring(app, what, name, obj, options, lines):
    lines[:] = [escape_abs(line) for line in lines]


def _fmt(v) -> str:
    if isinstance(v, float):
        return f"{v:g}"
    return str(v)


def _parse_rst(directive: SphinxDirective, text: str, *, titles: bool = False) -> list[nodes.Node]:
    holder = nodes.section() if titles else nodes.container()
    holder.document = directive.state.document
    lines = StringList(text.splitlines(), source=f"<{directive.name}>")
    if titles:
        from sphinx.util.nodes import nested_parse_with_titles

        nested_parse_with_titles(directive.state, lines, holder)
    else:
        directive.state.nested_parse(lines, directive.content_offset, holder)
    return list(holder.children)


# ---------------------------------------------------------------------------
# :ql-value: role


def value_role(name, rawtext, text, lineno, inliner, options=None, content=None):
    try:
        value = _import(text.strip())
    except (ImportError, AttributeError) as exc:
        msg = inliner.reporter.error(f"ql-value: cannot import {text!r}: {exc}", line=lineno)
        return [inliner.problematic(rawtext, rawtext, msg)], [msg]
    if isinstance(value, tuple):
        value = " .. ".join(_fmt(v) for v in value)
    return [nodes.literal(rawtext, _fmt(value))], []


# ---------------------------------------------------------------------------
# ql-api


class ApiDirective(SphinxDirective):
    """Document every name in a module's ``__all__``: functions and classes
    through autodoc, constants with the ``#:`` comment where they are defined.
    Content lines ``NAME: text`` describe constants that have no such comment."""

    required_arguments = 1
    has_content = True

    def run(self):
        modname = self.arguments[0]
        module = importlib.import_module(modname)
        extra = {}
        for line in self.content:
            if ":" in line:
                key, text = line.split(":", 1)
                extra[key.strip()] = text.strip()
        docs: dict[str, str] = {}
        sources = [m for n, m in sorted(sys.modules.items()) if n == modname or n.startswith(modname + ".")]
        names = [n for n in module.__all__ if n != "__version__"] + (["__version__"] if "__version__" in module.__all__ else [])
        out = [f".. currentmodule:: {modname}", ""]
        summary = [".. list-table::", "   :widths: 30 70", ""]
        body: list[str] = []
        for name in names:
            obj = getattr(module, name)
            if inspect.isfunction(obj) or inspect.isbuiltin(obj) or inspect.isclass(obj):
                first = (inspect.getdoc(obj) or "").split("\n\n")[0].replace("\n", " ")
                summary += [f"   * - :py:obj:`{name}`", f"     - {first}"]
                kind = "autoclass" if inspect.isclass(obj) else "autofunction"
                body += [f".. {kind}:: {modname}.{name}", ""]
                if kind == "autoclass":
                    body += ["   :members:", ""]
                continue
            doc = extra.get(name)
            if doc is None:
                for mod in sources:
                    if getattr(mod, name, _MISSING) is obj and mod.__name__ not in docs:
                        docs.setdefault(mod.__name__, _attr_docs(mod.__name__))
                    found = docs.get(mod.__name__, {}).get(name)
                    if found:
                        doc = found
                        break
            if doc is None:
                raise self.error(f"ql-api: {modname}.{name} has no '#:' comment and no description in the directive")
            summary += [f"   * - :py:data:`{name}`", f"     - {' '.join(doc.split())}"]
            body += [f".. py:data:: {name}", f"   :value: {obj!r}", ""]
            body += ["   " + line for line in doc.splitlines()] + [""]
        return _parse_rst(self, "\n".join(out + summary + [""] + body))


_MISSING = object()


# ---------------------------------------------------------------------------
# ql-settings-ranges


class SettingsRangesDirective(SphinxDirective):
    """Table of the numerical settings of :func:`quenloc.six_integrals`: the
    accepted range (the ``*_RANGE`` constants of quenloc._settings), the
    default, the method that uses it and what it means."""

    def run(self):
        import quenloc
        from quenloc import _settings as settings

        defaults = {k: p.default for k, p in inspect.signature(quenloc.six_integrals).parameters.items()}
        adaptive = set(inspect.signature(settings.adaptive_settings).parameters)
        columns = set(inspect.signature(settings.column_settings).parameters)
        comments = _attr_docs("quenloc._settings")
        rows = []
        for const in sorted(n for n in vars(settings) if n.endswith("_RANGE") and not n.startswith("_")):
            arg = const[: -len("_RANGE")].lower()
            lo, hi = getattr(settings, const)
            default = defaults.get(arg, inspect.Parameter.empty)
            if arg == "depth" and default is None:
                shown = f"{settings.DEFAULT_DEPTH}, or more where rho needs it (``None``)"
            else:
                shown = "" if default is inspect.Parameter.empty else f"``{_fmt(default)}``"
            used = " and ".join(m for m, s in (("adaptive", adaptive), ("columns", columns)) if arg in s)
            meaning = " ".join(comments.get(const, "").split())
            rows.append((arg, f"{_fmt(lo)} .. {_fmt(hi)}", shown, used, meaning, const))
        if not rows:
            raise self.error("ql-settings-ranges: no *_RANGE constants in quenloc._settings")
        text = [".. list-table::", "   :header-rows: 1", "   :widths: 11 13 17 13 46", "",
                "   * - argument", "     - accepted range", "     - default", "     - method", "     - meaning"]
        for arg, rng, default, used, meaning, const in rows:
            text += [f"   * - ``{arg}``", f"     - ``{rng}``", f"     - {default}" if default else "     -",
                     f"     - {used}", f"     - {meaning} (:py:data:`quenloc._settings.{const}`)"]
        # The comments' cross-references are relative to the module they come from.
        context = self.env.ref_context
        before = context.get("py:module")
        context["py:module"] = "quenloc._settings"
        try:
            return _parse_rst(self, "\n".join(text))
        finally:
            if before is None:
                context.pop("py:module", None)
            else:
                context["py:module"] = before


# ---------------------------------------------------------------------------
# ql-cli-help


def _subparsers(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


class CliHelpDirective(SphinxDirective):
    """The help text of ``quenloc`` (no argument) or of one subcommand, as
    :func:`quenloc.cli.build_parser` prints it, 88 columns wide."""

    optional_arguments = 1

    def run(self):
        from quenloc.cli import build_parser

        old = os.environ.get("COLUMNS")
        os.environ["COLUMNS"] = "88"
        try:
            parser = build_parser()
            if self.arguments:
                subs = _subparsers(parser)
                if self.arguments[0] not in subs:
                    raise self.error(f"ql-cli-help: no subcommand {self.arguments[0]!r} (have {', '.join(subs)})")
                parser = subs[self.arguments[0]]
            text = parser.format_help()
        finally:
            if old is None:
                del os.environ["COLUMNS"]
            else:
                os.environ["COLUMNS"] = old
        block = nodes.literal_block(text, text)
        block["language"] = "text"
        return [block]


# ---------------------------------------------------------------------------
# ql-bench-result


class BenchResultDirective(SphinxDirective):
    """A Markdown file of bench/results, parsed with MyST and set in place
    (its headings become subsections). ``:optional:`` renders nothing when the
    file does not exist (results that a later benchmark adds)."""

    required_arguments = 1
    option_spec = {"optional": directives.flag}

    def run(self):
        path = RESULTS / self.arguments[0]
        if not path.exists():
            if "optional" in self.options:
                return []
            raise self.error(f"ql-bench-result: {path} does not exist")
        self.env.note_dependency(str(path))
        from myst_parser.parsers.sphinx_ import MystParser

        doc = new_document(str(path), self.state.document.settings)
        MystParser().parse(path.read_text(encoding="utf-8"), doc)
        return list(doc.children)


# ---------------------------------------------------------------------------
# ql-dask-scaling


class DaskScalingDirective(SphinxDirective):
    """The throughput and task overhead measured by bench/dask_scaling.py."""

    def run(self):
        path = RESULTS / "dask_scaling.json"
        self.env.note_dependency(str(path))
        data = json.loads(path.read_text())
        s = data["scaling"]
        text = [
            f"Measured by ``bench/dask_scaling.py`` on a {data['machine']['cores']}-core machine "
            f"(Python {data['machine']['python']}), a map of {s['points']:,} points by the column method, "
            "median of the repeats:",
            "",
            ".. list-table::",
            "   :header-rows: 1",
            "",
            "   * - run",
            "     - tasks",
            "     - points/s",
            "     - relative to the local call",
        ]
        for key in ("local", "one worker", "two workers"):
            rel = s["points_per_second"][key] / s["points_per_second"]["local"]
            text += [f"   * - {key}", f"     - {s['tasks'][key]}", f"     - {s['points_per_second'][key]:,.0f}",
                     f"     - {rel:.2f}"]
        text += ["", f"A task costs about {data['marginal_task_ms']:.0f} ms of scheduling on top of its work "
                     "(the marginal cost per task of a small map cut into many tasks)."]
        return _parse_rst(self, "\n".join(text))


# ---------------------------------------------------------------------------
# ql-provenance


def _git(*args: str) -> str:
    try:
        out = subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return out.stdout.strip() if out.returncode == 0 else ""


def head_commit() -> str:
    """The commit the documentation is built from (with '+ local changes' when the tree differs)."""
    head = _git("rev-parse", "--short", "HEAD")
    if not head:
        return "unknown (not built from a git checkout)"
    dirty = _git("status", "--porcelain", "--untracked-files=no")
    return head + (" + local changes" if dirty else "")


class ProvenanceDirective(SphinxDirective):
    """Table of result files: content lines ``path | made by | command``,
    then every other Markdown file of bench/results (its command read from
    its header).  For each file: the command, the commit it records (the
    Markdown results name the commit they were measured on) and the commit
    that last changed it.  Listed files that do not exist are left out."""

    has_content = True

    def run(self):
        entries = []
        for line in self.content:
            if line.strip():
                entries.append(tuple(part.strip() for part in line.split("|")))
        listed = {rel for rel, _, _ in entries}
        for path in sorted(RESULTS.glob("*.md")):
            rel = path.relative_to(ROOT).as_posix()
            if rel not in listed:
                entries.append((rel, "", ""))
        text = [".. list-table::", "   :header-rows: 1", "   :widths: 22 30 20 28", "",
                "   * - file", "     - made by", "     - measured on", "     - last committed"]
        for rel, what, command in entries:
            path = ROOT / rel
            if not path.exists():
                continue
            self.env.note_dependency(str(path))
            recorded = "—"
            source = path if path.suffix == ".md" else path.with_suffix(".md")
            if source.exists():
                head = source.read_text(encoding="utf-8")[:4000]
                m = re.search(r"git ([0-9a-f]{7,40}(?: \+ local changes)?)", head)
                d = re.search(r"date: ([^\n]+)", head)
                c = re.search(r"command: `([^`]+)`", head)
                recorded = ", ".join(x for x in ((m.group(1) if m else ""), (d.group(1).strip() if d else "")) if x) or "—"
                command = command or (c.group(1) if c else "")
            last = _git("log", "-1", "--format=%h (%cs)", "--", rel) or "not committed yet"
            made = ", ".join(x for x in (what, f"``{command}``" if command else "") if x) or "—"
            text += [f"   * - ``{rel}``", f"     - {made}", f"     - {recorded}", f"     - {last}"]
        return _parse_rst(self, "\n".join(text))


class GalleryOrder:
    """Order of the gallery's examples: from a first map to the checks of accuracy."""

    ORDER = ("plot_near_field_maps.py", "plot_surface_plasmon.py", "plot_plasmon_far_decay.py",
             "plot_equal_media_accuracy.py", "plot_error_estimate.py")

    def __init__(self, src_dir):
        self.src_dir = src_dir

    def __call__(self, filename):
        return (self.ORDER.index(filename) if filename in self.ORDER else len(self.ORDER), filename)


def _reexported(app, env, node, contnode):
    """Resolve ``k_medium`` written in a submodule's docstring to ``quenloc.k_medium``
    when the name is documented where users import it from (``quenloc.__all__``)."""
    if node.get("refdomain") != "py":
        return None
    import quenloc

    name = node["reftarget"].rsplit(".", 1)[-1]
    if name not in getattr(quenloc, "__all__", ()):
        return None
    py = env.get_domain("py")
    return py.resolve_xref(env, node["refdoc"], app.builder, node["reftype"], f"quenloc.{name}", node, contnode)


# ---------------------------------------------------------------------------
# The site offline: what each written page loads


def _remote(url: str) -> bool:
    return re.match(r"\s*(https?:)?//", url, re.IGNORECASE) is not None


# <link rel=...> values that only point somewhere and load nothing.
_NAVIGATION_RELS = {"canonical", "alternate", "next", "prev", "search", "index", "author", "license", "help",
                    "top", "up", "first", "last", "copyright", "glossary"}
_CSS_URL = re.compile(r"""(?:url\(\s*|@import\s+(?!url\())(["']?)([^"')\s]+)\1""", re.IGNORECASE)


class _Loads(HTMLParser):
    """The URLs an HTML page makes the browser fetch as it opens: scripts,
    stylesheets and other <link>s that are not plain navigation, pictures,
    frames and media, and url(...) / @import in inline styles."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.urls: list[tuple[str, str]] = []  # (what, url)
        self._in_style = False

    def handle_starttag(self, tag, attrs):
        a = {k: (v or "") for k, v in attrs}
        if tag == "link":
            rels = set(a.get("rel", "").lower().split())
            if a.get("href") and not rels <= _NAVIGATION_RELS:
                self.urls.append((f"<link rel={a.get('rel', '')}>", a["href"]))
        for key in ("src", "data", "poster"):
            if a.get(key):
                self.urls.append((f"<{tag} {key}>", a[key]))
        if a.get("srcset"):
            self.urls += [(f"<{tag} srcset>", part.split()[0]) for part in a["srcset"].split(",") if part.strip()]
        if a.get("style"):
            self.urls += [(f"<{tag} style>", m.group(2)) for m in _CSS_URL.finditer(a["style"])]
        self._in_style = tag == "style"

    def handle_endtag(self, tag):
        self._in_style = False

    def handle_data(self, data):
        if self._in_style:
            self.urls += [("<style>", m.group(2)) for m in _CSS_URL.finditer(data)]


def page_loads(html: str) -> list[tuple[str, str]]:
    """(what, url) for everything `html` makes a browser fetch as it opens."""
    parser = _Loads()
    parser.feed(html)
    parser.close()
    return parser.urls


def offline_problems(outdir: Path, pages: list[Path]) -> list[str]:
    """What keeps the written site from working offline: in each of `pages`
    (HTML files under `outdir`) every fetch from the network and every local
    file it loads that is missing, and in the site's stylesheets every remote
    url(...) or @import."""
    problems = []
    for page in pages:
        rel = page.relative_to(outdir).as_posix()
        for what, url in page_loads(page.read_text(encoding="utf-8", errors="replace")):
            if _remote(url):
                problems.append(f"{rel}: {what} loads {url} from the network")
                continue
            parts = urlsplit(url)
            if parts.scheme or not parts.path:  # data:, about:, a bare #fragment
                continue
            if not (page.parent / unquote(parts.path)).is_file():
                problems.append(f"{rel}: {what} {url} does not exist in the site")
    for css in sorted(outdir.rglob("*.css")):
        for m in _CSS_URL.finditer(css.read_text(encoding="utf-8", errors="replace")):
            if _remote(m.group(2)):
                problems.append(f"{css.relative_to(outdir).as_posix()}: loads {m.group(2)} from the network")
    return problems


def _note_page(app, pagename, templatename, context, doctree):
    app.ql_written_pages = getattr(app, "ql_written_pages", set()) | {pagename}


def _check_offline(app, exc):
    """Fail the build when a page written by it would need the network (or a
    file the site lacks) to show its formulas, styles or pictures."""
    if exc is not None or app.builder.format != "html":
        return
    outdir = Path(app.outdir)
    # the pages of this build only: a page an earlier build left in outdir is not the site any more
    pages = [Path(app.builder.get_outfilename(name)) for name in sorted(getattr(app, "ql_written_pages", ()))]
    problems = offline_problems(outdir, [p for p in pages if p.is_file()])
    if problems:
        log = logging.getLogger(__name__)
        for problem in problems:
            log.error("offline check: %s", problem)
        raise SphinxError(f"{len(problems)} load(s) from the network or of missing files in the built site "
                          "(see above); the site must work without a network")


def setup(app):
    # before numpydoc (priority 500) turns the docstring into reST
    app.connect("autodoc-process-docstring", _escape_docstring, priority=400)
    app.connect("missing-reference", _reexported)
    app.add_role("ql-value", value_role)
    app.add_directive("ql-api", ApiDirective)
    app.add_directive("ql-settings-ranges", SettingsRangesDirective)
    app.add_directive("ql-cli-help", CliHelpDirective)
    app.add_directive("ql-bench-result", BenchResultDirective)
    app.add_directive("ql-dask-scaling", DaskScalingDirective)
    app.add_directive("ql-provenance", ProvenanceDirective)
    app.connect("html-page-context", _note_page)
    # after the other extensions have copied their files (MathJax's at the default priority)
    app.connect("build-finished", _check_offline, priority=900)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
