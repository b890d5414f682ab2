"""tools/fetch_xsf.py against a package index served on this machine.

The real archive is ~30 MB and the tests must not leave the machine, so a local
HTTP server serves a small archive with the layout of SciPy's source archive and
the script runs in a subprocess with that archive's sha256 pinned in place of
the real one.
"""

import hashlib
import http.server
import io
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools"
SDIST = "scipy-1.16.3.tar.gz"
CACHED = "xsf-scipy-1.16.3"
XSF = "scipy-1.16.3/subprojects/xsf"

FILES = {
    f"{XSF}/include/xsf/bessel.h": b"// fake bessel\nnamespace xsf {}\n",
    f"{XSF}/include/xsf/amos/amos.h": b"// fake amos\n",
    f"{XSF}/LICENSE": b"BSD 3-Clause\n",
    # not wanted from the archive
    "scipy-1.16.3/setup.py": b"raise SystemExit\n",
    f"{XSF}/include/xsf/../../../../../escaped.h": b"// must not be written\n",
}
# What the cache must hold afterwards, relative to its folder.
WANTED = {
    "include/xsf/bessel.h": FILES[f"{XSF}/include/xsf/bessel.h"],
    "include/xsf/amos/amos.h": FILES[f"{XSF}/include/xsf/amos/amos.h"],
    "LICENSE": FILES[f"{XSF}/LICENSE"],
}


def make_archive(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


ARCHIVE = make_archive(FILES)
OTHER_ARCHIVE = make_archive({**FILES, f"{XSF}/include/xsf/bessel.h": b"// not the pinned one\n"})


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class FakeIndex:
    """A simple index on 127.0.0.1 serving one project page and one file.

    `archive` is what the file link serves; `fragment` the link's #sha256=
    fragment (None: no fragment); `stall` makes the server misbehave:
    "silent" reads the request and never answers, "partial" sends the headers
    and the first bytes of the archive and then nothing, "trickle" sends one
    byte every 0.1 s.  `hold`, an Event, makes every download wait until it
    is set (at most 20 s); `first_archive` is served by the first download
    instead of `archive`; `requested` is set when a download is asked for.
    Every handler stops when the fixture ends.
    """

    def __init__(self):
        self.archive = ARCHIVE
        self.fragment = sha256(ARCHIVE)
        self.stall = None
        self.hold = None
        self.first_archive = None
        self.downloads = 0
        self.requested = threading.Event()
        self.done = threading.Event()
        index = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if index.stall == "silent":
                    index.done.wait(30)
                    return
                if self.path.rstrip("/") == "/simple/scipy":
                    frag = f"#sha256={index.fragment}" if index.fragment else ""
                    body = f'<html><body><a href="../../files/{SDIST}{frag}">{SDIST}</a></body></html>'
                    self.reply(body.encode(), "text/html")
                elif self.path == f"/files/{SDIST}":
                    index.downloads += 1
                    first = index.downloads == 1
                    index.requested.set()
                    if index.hold is not None:
                        index.hold.wait(20)
                    if index.stall in ("partial", "trickle"):
                        self.send_response(200)
                        self.send_header("Content-Type", "application/octet-stream")
                        self.send_header("Content-Length", str(len(index.archive) + 10**6))
                        self.end_headers()
                        try:
                            if index.stall == "partial":
                                self.wfile.write(index.archive[:100])
                                self.wfile.flush()
                                index.done.wait(30)
                            else:
                                for _ in range(300):
                                    if index.done.wait(0.1):
                                        break
                                    self.wfile.write(b"x")
                                    self.wfile.flush()
                        except OSError:  # the client gave up
                            pass
                        return
                    served = index.first_archive if first and index.first_archive else index.archive
                    self.reply(served, "application/octet-stream")
                else:
                    self.send_error(404)

            def reply(self, body, ctype):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/simple/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.done.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def index():
    server = FakeIndex()
    yield server
    server.close()


@pytest.fixture
def dead_url():
    """An index URL on a local port where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/simple/"


RUNNER = """
import sys
if sys.argv[4] == "no-fcntl":
    sys.modules["fcntl"] = None  # as on Windows: importing it fails
sys.path.insert(0, sys.argv[1])
import fetch_xsf
import folder_lock
assert (folder_lock.fcntl is None) == (sys.argv[4] == "no-fcntl")
fetch_xsf.SCIPY_SDIST_SHA256 = sys.argv[2]
fetch_xsf.TOTAL_STEPS = int(sys.argv[3])
sys.exit(fetch_xsf.main([]))
"""


def fetch_command(index_url, cache, *, timeout="2", total_steps=20, fcntl=True):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(
        PIP_INDEX_URL=index_url,
        QUENLOC_CACHE_DIR=str(cache),
        QUENLOC_FETCH_TIMEOUT=timeout,
        NO_PROXY="127.0.0.1",
    )
    args = [sys.executable, "-c", RUNNER, str(TOOLS), sha256(ARCHIVE), str(total_steps),
            "fcntl" if fcntl else "no-fcntl"]
    return dict(args=args, env=env, text=True)


def run_fetch(index_url, cache, **kw):
    return subprocess.run(**fetch_command(index_url, cache, **kw), capture_output=True, timeout=120)


def assert_cache_intact(cache):
    folder = cache / CACHED
    files = {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()}
    assert files == set(WANTED) | {"MANIFEST.sha256"}
    for rel, data in WANTED.items():
        assert (folder / rel).read_bytes() == data
    manifest = (folder / "MANIFEST.sha256").read_text().splitlines()
    assert sorted(manifest) == sorted(f"{sha256(data)}  {rel}" for rel, data in WANTED.items())
    # Nothing outside the folder: no temporary folders left, no escaped member.
    assert [p.name for p in cache.iterdir()] == [CACHED]
    assert not list(cache.parent.rglob("escaped.h"))


@pytest.mark.parametrize(
    "fragment, served, ok",
    [
        ("pinned", ARCHIVE, True),
        (None, ARCHIVE, True),  # an index without hash fragments
        ("served", OTHER_ARCHIVE, False),  # an index that vouches for the wrong archive
        (None, OTHER_ARCHIVE, False),
    ],
)
def test_fetch_checks_the_pinned_sha256_only(index, tmp_path, fragment, served, ok):
    index.archive = served
    index.fragment = {"pinned": sha256(ARCHIVE), "served": sha256(served), None: None}[fragment]
    cache = tmp_path / "cache"
    res = run_fetch(index.url, cache)
    if ok:
        assert res.returncode == 0, res.stderr
        assert res.stdout.splitlines()[-1] == str(cache / CACHED / "include")
        assert index.url in res.stderr  # says where it downloads from
        assert_cache_intact(cache)
    else:
        assert res.returncode == 1
        assert f"has sha256 {sha256(served)}, expected {sha256(ARCHIVE)}" in res.stderr
        assert list(cache.iterdir()) == []


@pytest.mark.parametrize(
    "stall, total_steps",
    [
        ("silent", 20),  # accepts the connection and never answers
        ("partial", 20),  # stops in the middle of the archive
        ("trickle", 3),  # answers, but too slowly for the whole download
    ],
)
def test_stalled_index_ends_with_a_message(index, tmp_path, stall, total_steps):
    index.stall = stall
    cache = tmp_path / "cache"
    res = run_fetch(index.url, cache, timeout="1", total_steps=total_steps)
    assert res.returncode == 1
    assert f"package index {index.url}" in res.stderr
    assert "QUENLOC_FETCH_TIMEOUT" in res.stderr and "QUENLOC_XSF_DIR" in res.stderr
    assert ("too slow" in res.stderr) == (stall == "trickle")
    assert list(cache.iterdir()) == []


def test_fetch_timeout_must_be_a_positive_number(index, tmp_path):
    res = run_fetch(index.url, tmp_path / "cache", timeout="0")
    assert res.returncode == 1
    assert "QUENLOC_FETCH_TIMEOUT must be a positive number of seconds, got '0'" in res.stderr


@pytest.fixture(scope="module")
def good_cache(tmp_path_factory):
    server = FakeIndex()
    try:
        cache = tmp_path_factory.mktemp("good") / "cache"
        res = run_fetch(server.url, cache)
        assert res.returncode == 0, res.stderr
    finally:
        server.close()
    return cache


def _write(path, data):
    path.write_bytes(data)


DAMAGE = {
    "emptied header": (
        lambda d: _write(d / "include/xsf/bessel.h", b""),
        "include/xsf/bessel.h has changed (0 bytes",
    ),
    "removed header": (lambda d: (d / "include/xsf/amos/amos.h").unlink(), "include/xsf/amos/amos.h is missing"),
    "stray header": (lambda d: _write(d / "include/xsf/cmath.h", b"#error\n"), "include/xsf/cmath.h is not in the manifest"),
    "no manifest": (lambda d: (d / "MANIFEST.sha256").unlink(), "MANIFEST.sha256 is missing"),
    "corrupt manifest": (lambda d: _write(d / "MANIFEST.sha256", b"garbage\n"), "MANIFEST.sha256 is corrupt (line 1"),
}


@pytest.mark.parametrize("damage", DAMAGE)
@pytest.mark.parametrize("reachable", [True, False])
def test_damaged_cache_is_named_and_fetched_again(index, dead_url, good_cache, tmp_path, damage, reachable):
    cache = tmp_path / "cache"
    shutil.copytree(good_cache, cache)
    spoil, problem = DAMAGE[damage]
    spoil(cache / CACHED)
    res = run_fetch(index.url if reachable else dead_url, cache)
    assert f"cached xsf headers in {cache / CACHED} failed verification: {problem}" in res.stderr
    if reachable:
        assert res.returncode == 0, res.stderr
        assert index.downloads == 1
        assert_cache_intact(cache)
    else:
        assert res.returncode == 1
        assert "Fetching them again failed" in res.stderr and dead_url in res.stderr
        assert "QUENLOC_XSF_DIR" in res.stderr


def test_intact_cache_needs_no_network(good_cache, dead_url):
    res = run_fetch(dead_url, good_cache)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[-1] == str(good_cache / CACHED / "include")
    assert res.stderr == ""


def test_configure_with_a_silent_index_stops_with_a_message(index, tmp_path):
    """CMake passes the script's message on and points to QUENLOC_XSF_DIR."""
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    index.stall = "silent"
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and k != "QUENLOC_XSF_DIR"}
    env.update(
        PIP_INDEX_URL=index.url,
        QUENLOC_CACHE_DIR=str(tmp_path / "cache"),
        QUENLOC_FETCH_TIMEOUT="1",
        NO_PROXY="127.0.0.1",
    )
    pybind11_dir = subprocess.run(
        [sys.executable, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True, check=True
    ).stdout.strip()
    args = [cmake, "-S", str(ROOT), "-B", str(tmp_path / "build"), f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11_dir}", "-DQUENLOC_XSF_DIR="]
    ninja = shutil.which("ninja", path=str(Path(sys.executable).parent))
    if ninja:
        args += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    res = subprocess.run(
        args,
        env=env, capture_output=True, text=True, timeout=300,
    )
    out = " ".join((res.stdout + res.stderr).split())  # CMake wraps its messages
    assert res.returncode != 0
    assert "xsf could not be obtained" in out
    assert f"package index {index.url} did not answer within 1 s" in out
    assert "QUENLOC_XSF_DIR" in out


@pytest.mark.parametrize("first_fetch", ["succeeds", "fails"])
@pytest.mark.parametrize("start", ["no cache", "no manifest", "emptied header"])
def test_two_fetches_at_once_replace_the_cache_one_after_the_other(index, good_cache, tmp_path, start, first_fetch):
    """A second build that finds the cache missing or damaged while a first one
    is fetching it waits, then uses the first one's copy, or fetches its own
    if the first fetch failed; never two replacements at once."""
    cache = tmp_path / "cache"
    if start != "no cache":
        shutil.copytree(good_cache, cache)
        DAMAGE[start][0](cache / CACHED)
    index.hold = threading.Event()
    if first_fetch == "fails":
        index.first_archive = OTHER_ARCHIVE
    # a time limit well above the hold, so that only the lock decides
    command = fetch_command(index.url, cache, timeout="30")
    first = subprocess.Popen(**command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    second = None
    try:
        assert index.requested.wait(60), "the first fetch never asked for the archive"
        second = subprocess.Popen(**command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # It says that it waits, or (unlocked) goes on and asks for the archive too.
        seen = []
        for line in second.stderr:
            seen.append(line)
            if "waiting for it" in line:
                break
        index.hold.set()
        out1, err1 = first.communicate(timeout=120)
        out2, err2 = second.communicate(timeout=120)
    finally:
        index.hold.set()
        for proc in (first, second):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
    err2 = "".join(seen) + err2
    assert f"another build is fetching the xsf headers into {cache}; waiting for it" in err2
    assert out2.splitlines()[-1] == str(cache / CACHED / "include"), err2
    assert second.returncode == 0, err2
    if first_fetch == "succeeds":
        assert first.returncode == 0, err1
        assert index.downloads == 1
        assert "failed verification" not in err2  # it found the fresh copy
    else:
        assert first.returncode == 1
        assert f"has sha256 {sha256(OTHER_ARCHIVE)}" in err1
        assert index.downloads == 2
        assert ("failed verification" in err2) == (start != "no cache")
    assert_cache_intact(cache)


def test_without_fcntl_the_cache_is_still_checked_and_replaced(index, good_cache, tmp_path):
    """Where fcntl is missing (Windows) the fetch runs unlocked, as before."""
    cache = tmp_path / "cache"
    shutil.copytree(good_cache, cache)
    DAMAGE["no manifest"][0](cache / CACHED)
    res = run_fetch(index.url, cache, fcntl=False)
    assert res.returncode == 0, res.stderr
    assert "MANIFEST.sha256 is missing" in res.stderr
    assert index.downloads == 1
    assert_cache_intact(cache)


def test_a_lock_held_too_long_ends_with_a_message(index, good_cache, tmp_path):
    """A build that hangs while holding the cache's lock does not hang the next:
    that one gives up after 21 times QUENLOC_FETCH_TIMEOUT and leaves the cache as it was."""
    import fcntl

    cache = tmp_path / "cache"
    shutil.copytree(good_cache, cache)
    DAMAGE["emptied header"][0](cache / CACHED)
    fd = os.open(cache, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        res = run_fetch(index.url, cache, timeout="0.1")
    finally:
        os.close(fd)
    assert res.returncode == 1
    assert "waiting for it (at most 2.1 s)" in res.stderr
    assert f"another process still holds the lock on {cache} after 2.1 s; no xsf headers" in res.stderr
    assert "QUENLOC_XSF_DIR" in res.stderr
    assert index.downloads == 0
    assert (cache / CACHED / "include/xsf/bessel.h").read_bytes() == b""
