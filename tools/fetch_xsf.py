"""Provide the xsf headers (SciPy's header-only special functions) to the build.

xsf has no package of its own on any index; SciPy's source archive carries it.
This script downloads one pinned SciPy source archive from the package index
that pip is configured with, checks its sha256, and extracts only the xsf
include folder into a per-user cache outside the source tree.  Later builds
reuse the cache.  The last line printed on stdout is the include directory
(the folder that contains ``xsf/bessel.h``).

Usage: python fetch_xsf.py [--cache-dir DIR]
"""

from __future__ import annotations

import argparse
import configparser
import hashlib
import os
import shutil
import sys
import tarfile
import tempfile
from pathlib import Path, PurePosixPath

SCIPY_VERSION = "1.16.3"
SCIPY_SDIST = f"scipy-{SCIPY_VERSION}.tar.gz"
SCIPY_SDIST_SHA256 = "01e87659402762f43bd2fee13370553a17ada367d42e7487800bf2916535aecb"
# Inside the archive: scipy-<version>/subprojects/xsf/include/xsf/...
XSF_PREFIX = PurePosixPath(f"scipy-{SCIPY_VERSION}", "subprojects", "xsf")
XSF_INCLUDE = XSF_PREFIX / "include"
XSF_LICENSE = XSF_PREFIX / "LICENSE"

HOW_TO = (
    "xsf headers unavailable. Either let the build reach the package index pip "
    "uses (it downloads SciPy's source archive once), or point "
    "QUENLOC_XSF_DIR (environment variable or CMake option) at a folder that "
    "contains xsf/bessel.h, for example <scipy source>/subprojects/xsf/include."
)


class FetchError(RuntimeError):
    pass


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


def download_sdist(dest: Path) -> None:
    try:
        from pypi_simple import PyPISimple
    except ImportError as exc:
        raise FetchError(f"the package-index client pypi-simple is not installed ({exc})") from exc
    endpoint = pip_index_url()
    kwargs = {"endpoint": endpoint} if endpoint else {}
    try:
        with PyPISimple(**kwargs) as client:
            page = client.get_project_page("scipy")
            for pkg in page.packages:
                if pkg.filename == SCIPY_SDIST:
                    client.download_package(pkg, path=dest)
                    return
    except Exception as exc:  # network, HTTP and parse errors all end the same way
        raise FetchError(f"could not download {SCIPY_SDIST}: {exc}") from exc
    raise FetchError(f"{SCIPY_SDIST} is not listed on the package index")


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
    with tarfile.open(archive, "r:gz") as tar:
        for member in tar:
            rel = safe_member(member)
            if rel is None:
                continue
            out = target / rel
            out.parent.mkdir(parents=True, exist_ok=True)
            src = tar.extractfile(member)
            assert src is not None
            with src, open(out, "wb") as fh:
                shutil.copyfileobj(src, fh)
    if not (target / "include" / "xsf" / "bessel.h").is_file():
        raise FetchError(f"{SCIPY_SDIST} does not contain xsf/bessel.h")


def ensure_xsf(root: Path) -> Path:
    final = root / f"xsf-scipy-{SCIPY_VERSION}"
    include = final / "include"
    if (include / "xsf" / "bessel.h").is_file():
        return include
    root.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=root, prefix=".xsf-") as tmp:
        tmp_path = Path(tmp)
        archive = tmp_path / SCIPY_SDIST
        download_sdist(archive)
        digest = sha256_of(archive)
        if digest != SCIPY_SDIST_SHA256:
            raise FetchError(
                f"{SCIPY_SDIST} has sha256 {digest}, expected {SCIPY_SDIST_SHA256}; refusing to use it"
            )
        staged = tmp_path / "xsf"
        extract_xsf(archive, staged)
        try:
            staged.rename(final)
        except OSError:
            # Another build finished first; its copy is as good as ours.
            if not (include / "xsf" / "bessel.h").is_file():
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
