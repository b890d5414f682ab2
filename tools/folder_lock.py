"""An exclusive lock on a folder, shared by the build backend and fetch_xsf.py.

The lock is flock() on the folder's own descriptor: no lock file is left
behind, and the kernel drops the lock when its holder exits or is killed, so a
stopped build never blocks the next one.  Without flock (no fcntl module, as on
Windows, or a file system that refuses it) the block runs unlocked, as builds
did before there was a lock.
"""

from __future__ import annotations

import contextlib
import os
import sys
import time
from collections.abc import Iterator
from pathlib import Path

try:
    import fcntl
except ImportError:  # not POSIX
    fcntl = None  # type: ignore[assignment]

# How often a waiter with a time limit tries again.
POLL = 0.2


@contextlib.contextmanager
def folder_lock(folder: Path, waiting: str, timeout: float | None = None) -> Iterator[None]:
    """Hold an exclusive lock on the existing `folder` for the block.

    If another process holds it, `waiting` is printed on stderr once and this
    one waits: without limit when `timeout` is None, else at most `timeout`
    seconds before raising TimeoutError.
    """
    if fcntl is None:
        yield
        return
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:  # unreadable: the block itself reports what is wrong
        yield
        return
    try:
        _acquire(fd, folder, waiting, timeout)
        yield
    finally:
        # closing the descriptor releases the lock
        os.close(fd)


def _acquire(fd: int, folder: Path, waiting: str, timeout: float | None) -> None:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return
    except BlockingIOError:
        pass
    except OSError:  # a file system without flock: go on unlocked
        return
    print(waiting, file=sys.stderr, flush=True)
    if timeout is None:
        fcntl.flock(fd, fcntl.LOCK_EX)
        return
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(
                    f"another process still holds the lock on {folder} after {timeout:g} s"
                ) from None
            time.sleep(min(POLL, left))
