"""Provide the xsf headers (SciPy's header-only special functions) to the build.

xsf has no package of its own on any index; SciPy's source archive carries it.
This script downloads one pinned SciPy source archive from the package index
that pip is configured with, checks its sha256, and extracts only the xsf
include folder and its LICENSE into a per-user cache outside the source tree,
together with MANIFEST.sha256, the sha256 of every extracted file.  Later
builds reuse the cache after checking every file against the manifest; a
damaged cache is reported on stderr and replaced by a fresh download.  Builds
running at once check and replace the cache one at a time (a lock on the cache
folder), so that a second build waits for the first one's download and uses it.

Every network step (connecting, and each wait for the next bytes) gives up
after QUENLOC_FETCH_TIMEOUT seconds (default 60), and the whole download after
20 times that.  The last line printed on stdout is the include directory (the
folder that contains ``xsf/bessel.h``).

Usage: python fetch_xsf.py [--cache-dir DIR]
"""

from __future__ import annotations

import argparse
import configparser
import contextlib
import hashlib
import math
import os
import re
import shutil
import signal
import socket
import sys
import tarfile
import tempfile
import threading
from pathlib import Path, PurePosixPath
from urllib.parse import urlsplit, urlunsplit

from folder_lock import folder_lock

SCIPY_VERSION = "1.16.3"
SCIPY_SDIST = f"scipy-{SCIPY_VERSION}.tar.gz"
SCIPY_SDIST_SHA256 = "01e87659402762f43bd2fee13370553a17ada367d42e7487800bf2916535aecb"
# Inside the archive: scipy-<version>/subprojects/xsf/include/xsf/...
XSF_PREFIX = PurePosixPath(f"scipy-{SCIPY_VERSION}", "subprojects", "xsf")
XSF_INCLUDE = XSF_PREFIX / "include"
XSF_LICENSE = XSF_PREFIX / "LICENSE"

MANIFEST = "MANIFEST.sha256"
DEFAULT_TIMEOUT = 60.0
# The whole download may take this many per-step timeouts: long enough for the
# ~30 MB archive on a slow link, short enough that a trickling server ends.
TOTAL_STEPS = 20
PYPI_DEFAULT = "https://pypi.org/simple/"

HOW_TO = (
    "xsf headers unavailable. Either let the build reach the package index pip "
    "uses (it downloads SciPy's source archive once), or point "
    "QUENLOC_XSF_DIR (environment variable or CMake option) at a folder that "
    "contains xsf/bessel.h, for example <scipy source>/subprojects/xsf/include."
)


class FetchError(RuntimeError):
    pass


class _DeadlinePassed(BaseException):
    """Raised by the alarm; a BaseException so that no library code catches it."""


def cache_root(explicit: str | None) -> Path:
    if explicit:
        return Path(explicit)
    env = os.environ.get("QUENLOC_CACHE_DIR")
    if env:
        return Path(env)
    xdg = os.environ.get("XDG_CACHE_HOME")
    base = Path(xdg) if xdg else Path.home() / ".cache"
    return base / "quenloc"


def pip_index_url() -> str | None:
    """The index pip would use: PIP_INDEX_URL, else pip's configuration files."""
    env = os.environ.get("PIP_INDEX_URL")
    if env:
        return env.split()[0]
    files: list[Path] = []
    xdg_dirs = os.environ.get("XDG_CONFIG_DIRS", "/etc/xdg").split(os.pathsep)
    files += [Path(d) / "pip" / "pip.conf" for d in xdg_dirs if d]
    files.append(Path("/etc/pip.conf"))
    xdg_home = os.environ.get("XDG_CONFIG_HOME")
    files.append((Path(xdg_home) if xdg_home else Path.home() / ".config") / "pip" / "pip.conf")
    files.append(Path.home() / ".pip" / "pip.conf")
    if sys.prefix != sys.base_prefix:
        files.append(Path(sys.prefix) / "pip.conf")
    cfg = os.environ.get("PIP_CONFIG_FILE")
    if cfg and cfg != os.devnull:
        files.append(Path(cfg))
    url = None
    # Later files override earlier ones, as in pip; within a file the
    # command sections override [global].
    for path in files:
        parser = configparser.RawConfigParser()
        try:
            parser.read(path, encoding="utf-8")
        except (OSError, configparser.Error):
            continue
        for section in ("global", "download", "install"):
            if parser.has_option(section, "index-url"):
                url = parser.get(section, "index-url").split()[0]
    return url


def shown_url(url: str) -> str:
    """The URL for messages, without any user name or password in it."""
    parts = urlsplit(url)
    if parts.username is None and parts.password is None:
        return url
    host = parts.hostname or ""
    if parts.port is not None:
        host += f":{parts.port}"
    return urlunsplit(parts._replace(netloc=f"***@{host}"))


def fetch_timeout() -> float:
    raw = os.environ.get("QUENLOC_FETCH_TIMEOUT", "").strip()
    if not raw:
        return DEFAULT_TIMEOUT
    try:
        value = float(raw)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise FetchError(f"QUENLOC_FETCH_TIMEOUT must be a positive number of seconds, got {raw!r}")
    return value


def _is_timeout(exc: BaseException) -> bool:
    """Whether a requests/urllib3 error chain comes from a socket timeout."""
    import requests
    import urllib3

    seen: set[int] = set()
    todo: list[object] = [exc]
    while todo:
        e = todo.pop()
        if not isinstance(e, BaseException) or id(e) in seen:
            continue
        seen.add(id(e))
        if isinstance(e, (requests.Timeout, urllib3.exceptions.TimeoutError, socket.timeout)):
            return True
        todo += [e.__cause__, e.__context__, *e.args]
    return False


@contextlib.contextmanager
def _deadline(seconds: float):
    """Raise _DeadlinePassed in the main thread after `seconds` (POSIX only;
    elsewhere the build's own time limit on this script takes over)."""
    if not hasattr(signal, "setitimer") or threading.current_thread() is not threading.main_thread():
        yield
        return

    def on_alarm(signum, frame):
        raise _DeadlinePassed

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def download_sdist(dest: Path) -> None:
    try:
        from pypi_simple import PyPISimple
    except ImportError as exc:
        raise FetchError(f"the package-index client pypi-simple is not installed ({exc})") from exc
    timeout = fetch_timeout()
    endpoint = pip_index_url() or PYPI_DEFAULT
    index = shown_url(endpoint)
    total = TOTAL_STEPS * timeout
    print(
        f"fetch_xsf: downloading {SCIPY_SDIST} (about 30 MB) from {index}, "
        f"giving up after {timeout:g} s without an answer or {total:g} s in all",
        file=sys.stderr,
        flush=True,
    )
    step = "listing the files of scipy"
    try:
        with _deadline(total), PyPISimple(endpoint=endpoint) as client:
            page = client.get_project_page("scipy", timeout=(timeout, timeout))
            for pkg in page.packages:
                if pkg.filename == SCIPY_SDIST:
                    step = f"downloading {SCIPY_SDIST} from {shown_url(pkg.url)}"
                    # No digest check here: indexes without hash fragments are
                    # fine, the pinned sha256 checked afterwards is what counts.
                    client.download_package(pkg, path=dest, verify=False, timeout=(timeout, timeout))
                    return
    except _DeadlinePassed:
        raise FetchError(
            f"the package index {index} is too slow: {step} was not done after {total:g} s "
            f"({TOTAL_STEPS} times QUENLOC_FETCH_TIMEOUT={timeout:g})"
        ) from None
    except Exception as exc:  # network, HTTP and parse errors all end the same way
        if _is_timeout(exc):
            raise FetchError(
                f"the package index {index} did not answer within {timeout:g} s "
                f"(QUENLOC_FETCH_TIMEOUT) while {step}; check the network and the index "
                f"(PIP_INDEX_URL or pip's configuration), or raise QUENLOC_FETCH_TIMEOUT "
                f"for a slow link"
            ) from exc
        raise FetchError(f"could not download {SCIPY_SDIST} from {index} while {step}: {exc}") from exc
    raise FetchError(f"{SCIPY_SDIST} is not listed on the package index {index}")


def sha256_of(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def safe_member(member: tarfile.TarInfo) -> PurePosixPath | None:
    """Relative path below the xsf folder for a regular file we want, else None."""
    name = PurePosixPath(member.name)
    if name.is_absolute() or ".." in name.parts or not member.isfile():
        return None
    if name == XSF_LICENSE:
        return PurePosixPath("LICENSE")
    try:
        rel = name.relative_to(XSF_INCLUDE)
    except ValueError:
        return None
    return PurePosixPath("include") / rel


def extract_xsf(archive: Path, target: Path) -> None:
    """Extract xsf's headers and LICENSE, and write the manifest of their sha256."""
    digests: dict[str, str] = {}
    with tarfile.open(archive, "r:gz") as tar:
        for member in tar:
            rel = safe_member(member)
            if rel is None:
                continue
            out = target / rel
            out.parent.mkdir(parents=True, exist_ok=True)
            src = tar.extractfile(member)
            assert src is not None
            h = hashlib.sha256()
            with src, open(out, "wb") as fh:
                for block in iter(lambda: src.read(1 << 20), b""):
                    h.update(block)
                    fh.write(block)
            digests[rel.as_posix()] = h.hexdigest()
    if "include/xsf/bessel.h" not in digests:
        raise FetchError(f"{SCIPY_SDIST} does not contain xsf/bessel.h")
    # The format of sha256sum, so that `sha256sum -c MANIFEST.sha256` works too.
    lines = [f"{digest}  {rel}\n" for rel, digest in sorted(digests.items())]
    (target / MANIFEST).write_text("".join(lines), encoding="utf-8")


_MANIFEST_LINE = re.compile(r"([0-9a-f]{64})  (\S.*)")


def cache_problems(folder: Path) -> list[str]:
    """What is wrong with a cached xsf folder (empty list: every file matches)."""
    try:
        text = (folder / MANIFEST).read_text(encoding="utf-8")
    except FileNotFoundError:
        return [f"{MANIFEST} is missing"]
    except (OSError, UnicodeDecodeError) as exc:
        return [f"{MANIFEST} is unreadable ({exc})"]
    expected: dict[str, str] = {}
    for number, line in enumerate(text.splitlines(), 1):
        m = _MANIFEST_LINE.fullmatch(line)
        rel = PurePosixPath(m.group(2)) if m else None
        if rel is None or rel.is_absolute() or ".." in rel.parts or rel.as_posix() == MANIFEST:
            return [f"{MANIFEST} is corrupt (line {number}: {line[:80]!r})"]
        expected[rel.as_posix()] = m.group(1)
    if "include/xsf/bessel.h" not in expected:
        return [f"{MANIFEST} does not list include/xsf/bessel.h"]
    problems = []
    for rel, digest in expected.items():
        path = folder / rel
        if not path.is_file():
            problems.append(f"{rel} is missing")
            continue
        actual = sha256_of(path)
        if actual != digest:
            size = path.stat().st_size
            problems.append(f"{rel} has changed ({size} bytes, sha256 {actual}; the manifest says {digest})")
    for path in sorted(folder.rglob("*")):
        rel = path.relative_to(folder).as_posix()
        if path.is_file() and rel != MANIFEST and rel not in expected:
            problems.append(f"{rel} is not in the manifest")
    return problems


def _summary(problems: list[str], limit: int = 5) -> str:
    shown = "; ".join(problems[:limit])
    if len(problems) > limit:
        shown += f"; and {len(problems) - limit} more"
    return shown


def ensure_xsf(root: Path) -> Path:
    final = root / f"xsf-scipy-{SCIPY_VERSION}"
    include = final / "include"
    # An intact cache is used as it is, without waiting for anyone.
    if final.exists() and not cache_problems(final):
        return include
    root.mkdir(parents=True, exist_ok=True)
    # Checking and replacing the cache happen under a lock on its folder: a
    # second build that finds the copy missing or damaged while another is
    # fetching it waits, then uses the fresh copy or, if that fetch failed,
    # fetches one itself.  The holder needs at most TOTAL_STEPS timeouts for
    # its download and a little more to extract it.
    wait = (TOTAL_STEPS + 1) * fetch_timeout()
    waiting = (
        f"fetch_xsf: another build is fetching the xsf headers into {root}; "
        f"waiting for it (at most {wait:g} s)"
    )
    try:
        with folder_lock(root, waiting, wait):
            return _replace_cache(root, final, include)
    except TimeoutError as exc:
        raise FetchError(f"{exc}; no xsf headers") from None


def _replace_cache(root: Path, final: Path, include: Path) -> Path:
    damage = ""
    if final.exists():
        problems = cache_problems(final)
        if not problems:
            return include
        damage = f"the cached xsf headers in {final} failed verification: {_summary(problems)}"
        print(f"fetch_xsf: {damage}; fetching them again", file=sys.stderr, flush=True)
    with tempfile.TemporaryDirectory(dir=root, prefix=".xsf-") as tmp:
        tmp_path = Path(tmp)
        archive = tmp_path / SCIPY_SDIST
        try:
            download_sdist(archive)
        except FetchError as exc:
            if damage:
                raise FetchError(f"{damage}. Fetching them again failed: {exc}") from exc
            raise
        digest = sha256_of(archive)
        if digest != SCIPY_SDIST_SHA256:
            raise FetchError(
                f"{SCIPY_SDIST} has sha256 {digest}, expected {SCIPY_SDIST_SHA256}; refusing to use it"
            )
        staged = tmp_path / "xsf"
        extract_xsf(archive, staged)
        if damage:
            # Move the damaged copy aside (it is removed with the temporary
            # folder), so that the good one can take its place in one rename.
            with contextlib.suppress(FileNotFoundError):
                final.rename(tmp_path / "damaged")
        try:
            staged.rename(final)
        except OSError:
            # Only a build without the lock (an older checkout, a file system
            # without flock) gets here: its copy is as good as ours.
            if cache_problems(final):
                raise
    return include


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache-dir", help="cache folder (default: ~/.cache/quenloc)")
    args = parser.parse_args(argv)
    try:
        include = ensure_xsf(cache_root(args.cache_dir))
    except (FetchError, OSError) as exc:
        print(f"fetch_xsf: {exc}", file=sys.stderr)
        print(f"fetch_xsf: {HOW_TO}", file=sys.stderr)
        return 1
    print(include)
    return 0


if __name__ == "__main__":
    sys.exit(main())
