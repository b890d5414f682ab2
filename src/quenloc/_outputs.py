"""Files written all or nothing, and what is known before writing them.

Several outputs (a map's ``.npz`` and its ``.png``) are written to temporary
files beside their places and renamed only when all are whole; Ctrl-C at any
moment leaves no file, or every file, and is never lost in a writer's cleanup.
Before the work starts: the paths of an output prefix, whether its folder can
be written, and whether the work fits in the memory available.
"""

from __future__ import annotations

import os
import signal
import tempfile
import threading
import zipfile
from pathlib import Path
from typing import Callable, Optional, Sequence

import numpy as np

from ._resources import available_memory


class OutputError(Exception):
    """An output could not be written (the message names the file and what was written)."""


# ----------------------------------------------------------------------------
# Ctrl-C while writing


def _python_sigint_handler() -> Optional[object]:
    """The SIGINT handler if this is the main thread and the handler is
    Python's own or one of :class:`_RememberedInterrupt`'s, else None (then
    Ctrl-C cannot raise here, or someone else handles it)."""
    if threading.current_thread() is not threading.main_thread():
        return None
    handler = signal.getsignal(signal.SIGINT)
    if handler is signal.default_int_handler or isinstance(getattr(handler, "__self__", None),
                                                            _RememberedInterrupt):
        return handler
    return None


class _RememberedInterrupt:
    """Inside ``with``, Ctrl-C (SIGINT) raises KeyboardInterrupt at once, as
    usual, and is also remembered: one raised where Python cannot pass it on
    (a finalizer or a weakref callback, which print and drop it) still stops
    the work at the next :meth:`poll`."""

    def __enter__(self) -> "_RememberedInterrupt":
        self.seen = False
        if _python_sigint_handler() is not None:
            signal.signal(signal.SIGINT, self._handle)  # last: Ctrl-C from here on is seen
        return self

    def _handle(self, signum, frame) -> None:
        self.seen = True
        raise KeyboardInterrupt

    def poll(self) -> None:
        if self.seen:
            raise KeyboardInterrupt

    def __exit__(self, kind, exc, tb) -> None:
        # Python's own handler back (also one left by an __enter__ that Ctrl-C cut short).
        handler = _python_sigint_handler()
        if handler is not None and handler is not signal.default_int_handler:
            signal.signal(signal.SIGINT, signal.default_int_handler)


class _DeferredInterrupt:
    """Inside ``with``, Ctrl-C (SIGINT) is recorded instead of raised, and
    raised as KeyboardInterrupt by :meth:`poll` or at the end of the block:
    bookkeeping that must not stop half-way (a ZIP entry's header, a pair of
    renames, the list of temporary files) runs inside; long writes poll
    between pieces."""

    def __enter__(self) -> "_DeferredInterrupt":
        self.pending = False
        self._previous = None
        if _python_sigint_handler() is not None:
            self._previous = signal.signal(signal.SIGINT, self._record)  # last
        return self

    def _record(self, signum, frame) -> None:
        self.pending = True

    def poll(self) -> None:
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt

    def __exit__(self, kind, exc, tb) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)  # first
        if self.pending:
            raise KeyboardInterrupt


def interrupted(exc: BaseException) -> bool:
    """Whether `exc` is Ctrl-C or was raised while Ctrl-C propagated: cleanup
    code (a ``finally`` closing a half-written ZIP file, say) may raise its own
    error in place of the KeyboardInterrupt, which must still count as one."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, KeyboardInterrupt):
            return True
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return False


# ----------------------------------------------------------------------------
# Writing


def write_all_or_nothing(outputs: Sequence[tuple[Path, Callable[[str], None]]], mode: int,
                         written: Optional[list] = None) -> None:
    """Write every output to a temporary file beside it, then rename them all:
    an interruption or error leaves no half-written file and no partial set
    (short of a rename failing after another succeeded, which the message
    reports). `outputs` are pairs of a path and a function that writes the
    file at the path it is given. The files get `mode`; the temporaries are
    created private. A failure to write raises :class:`OutputError` naming
    the file; Ctrl-C raises KeyboardInterrupt, whatever error the interrupted
    writer's cleanup raised in its place. `written` (a list) gets each path
    once it is in place: Ctrl-C before the renames leaves it empty and no
    file; Ctrl-C during them is taken after both.
    """
    temps: list[str] = []
    written = [] if written is None else written
    path = outputs[0][0]
    with _RememberedInterrupt() as interrupt:
        try:
            with _DeferredInterrupt():  # no temporary file may escape the list
                for path, _ in outputs:
                    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=path.suffix)
                    temps.append(tmp)
                    os.close(fd)
            for (path, write), tmp in zip(outputs, temps):
                write(tmp)
                os.chmod(tmp, mode)
            with _DeferredInterrupt():  # every file renamed, or none
                interrupt.poll()  # also an interrupt that a writer's finalizer swallowed
                for (path, _), tmp in zip(outputs, temps):
                    os.replace(tmp, path)
                    written.append(str(path))
        except BaseException as exc:
            with _DeferredInterrupt():  # a second Ctrl-C waits for the cleanup
                for tmp in temps[len(written):]:
                    try:
                        os.unlink(tmp)
                    except OSError:
                        pass
            if interrupted(exc) or interrupt.seen:
                if isinstance(exc, KeyboardInterrupt):
                    raise
                raise KeyboardInterrupt from exc
            if isinstance(exc, OSError):
                done = f"only {' and '.join(written)} was written" if written else "no files were written"
                raise OutputError(f"cannot write {str(path)!r}: {exc.strerror or exc}; {done}") from None
            raise


class _Polled:
    """A writable file that raises a remembered Ctrl-C before each write."""

    def __init__(self, fh, poll: Callable[[], None]):
        self._fh, self._poll = fh, poll

    def write(self, data) -> int:
        self._poll()
        return self._fh.write(data)


def write_npz(path: str, arrays: dict) -> None:
    """What ``np.savez`` writes (uncompressed, ZIP64 entries), but Ctrl-C is
    taken only between pieces of 16 MiB, never inside the ZIP's bookkeeping:
    np.savez interrupted there closes the archive in a ``finally`` that fails
    ("Can't close the ZIP file while there is an open writing handle") and
    hides the interrupt. Object arrays are refused (np.load would need
    allow_pickle)."""
    with _DeferredInterrupt() as interrupt:
        # In a function of its own, so that the archive's objects (whose
        # finalizers would swallow an interrupt) are gone before Ctrl-C raises again.
        _zip_arrays(path, arrays, interrupt.poll)


def _zip_arrays(path: str, arrays: dict, poll: Callable[[], None]) -> None:
    with open(path, "wb") as fh, zipfile.ZipFile(fh, mode="w", compression=zipfile.ZIP_STORED,
                                                 allowZip64=True) as archive:
        for name, value in arrays.items():
            with archive.open(name + ".npy", mode="w", force_zip64=True) as entry:
                np.lib.format.write_array(_Polled(entry, poll), np.asanyarray(value), allow_pickle=False)


def new_file_mode() -> int:
    """The mode a new file gets from open(): 0o666 less the umask (read by
    setting it, so call this before other threads start)."""
    mask = os.umask(0o077)
    os.umask(mask)
    return 0o666 & ~mask


# ----------------------------------------------------------------------------
# Before the work


def memory_shortfall(points: int, per_point: int) -> Optional[str]:
    """What is wrong when `points` points of `per_point` bytes would not fit
    in the memory available (:func:`quenloc._resources.available_memory`), else None."""
    need = points * per_point
    avail = available_memory()
    if avail is not None and need > avail:
        return f"need about {need / 1e9:.3g} GB of memory, but only {avail / 1e9:.3g} GB are available"
    return None


def output_paths(value: str, stem: str, suffixes: Sequence[str] = (".npz", ".png")) -> tuple[Path, ...]:
    """The files of an output prefix `value` (not empty), one per suffix: the
    prefix with each suffix (one of them already on it is dropped), or, for a
    folder (a value that ends with a separator or names an existing folder),
    `stem` with each suffix in it. ValueError when the folder does not exist
    or a file's place is a folder."""
    seps = "".join(s for s in (os.sep, os.altsep) if s)
    if value.endswith(tuple(seps)) or os.path.isdir(value):
        if not os.path.isdir(value):
            if os.path.exists(value.rstrip(seps)):
                raise ValueError(f"{value!r} is not a folder")
            raise ValueError(f"folder {value!r} does not exist")
        prefix = Path(value) / stem
    else:
        prefix = Path(value)
        if prefix.suffix.lower() in suffixes:
            prefix = prefix.with_suffix("")
        folder = prefix.parent
        if folder.exists() and not folder.is_dir():
            raise ValueError(f"{str(folder)!r} is not a folder")
        if not folder.is_dir():
            raise ValueError(f"folder {str(folder)!r} does not exist")
    paths = tuple(prefix.with_name(prefix.name + suffix) for suffix in suffixes)
    for path in paths:
        if path.is_dir():
            raise ValueError(f"{str(path)!r} is a folder, so the map cannot be written there")
    return paths


def check_writable(folder: Path) -> None:
    """Create and remove a file in `folder`: fails now (ValueError) rather than after the work."""
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".quenloc-check-")
        os.close(fd)
        os.unlink(tmp)
    except OSError as exc:
        raise ValueError(f"cannot write to {str(folder)!r}: {exc.strerror or exc}") from None
