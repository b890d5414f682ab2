"""What one call may take of the machine: OpenMP teams and memory.

Teams.  Every parallel region of the native core runs a team of at most
:func:`team_cap` threads: OpenMP's own count (``OMP_NUM_THREADS`` or the
processors), but never more than the processors this process may run on,
whatever the environment says (a CPU-bound loop gains nothing from more
threads than processors, and the runtime fails creating tens of thousands).
A request ``n_threads`` is an integer up to :data:`THREADS_REQUEST_MAX`
(None, 0 or less: the cap itself), lowered to the cap.

Memory.  A column of the column method holds its rules (the finer one
while it is built, and the coarser one beside it) in memory that grows with
its node count; :func:`column_node_budget` gives every column a node budget
before anything is allocated: :data:`COLUMN_MEMORY_SHARE` of the memory
available to the process, shared out among the team's threads (each builds
a column at a time).  While the column method searches a column's
resolution the budget is also never above :data:`COLUMN_NODES_MAX`, which
bounds the time one column's search takes (Ctrl-C is seen between native
calls) and makes the budget the same on every machine with about 1 GB of
memory available per thread.
"""

from __future__ import annotations

import contextlib
import numbers
import os
from pathlib import Path
from typing import Iterator, Optional

try:
    from . import _platform
except ImportError:  # no native core: the NumPy fallbacks run on one thread
    _platform = None

#: Largest thread request accepted (a C int, as the native drivers take it;
#: larger ones are refused, smaller ones lowered to the cap).
THREADS_REQUEST_MAX = 2**31 - 1

#: Share of the available memory that the columns of one call may take.
COLUMN_MEMORY_SHARE = 0.5

#: Most nodes of one column's rule while its resolution is searched: a rule
#: costs 0.25 to 0.8 us a node to build on one core, so a column whose search
#: runs to this budget (each rule from the first resolution up, the coarser
#: kept beside the finer) takes at most 0.9 s, and at its peak holds at most
#: column_bytes_per_node bytes a node (bench/column_budget.py).
COLUMN_NODES_MAX = 1 << 20

#: Memory that :func:`column_node_budget` assumes when the machine does not
#: say what is available.
MEMORY_UNKNOWN = 4 << 30


def processors() -> int:
    """The processors this process may run on (its CPU affinity)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not Linux
        return max(1, os.cpu_count() or 1)


def team_cap() -> int:
    """The largest OpenMP team of a call: OpenMP's own count for this
    thread, at most :func:`processors`."""
    own = _platform.openmp_max_threads() if _platform is not None else 1
    return max(1, min(own, processors()))


def check_threads(n_threads) -> Optional[int]:
    """`n_threads` checked: None or an integer up to
    :data:`THREADS_REQUEST_MAX` (TypeError or ValueError naming it)."""
    if n_threads is None:
        return None
    if isinstance(n_threads, bool) or not isinstance(n_threads, numbers.Integral):
        raise TypeError(f"n_threads must be an integer, got {type(n_threads).__name__}")
    n = int(n_threads)
    if n > THREADS_REQUEST_MAX:
        raise ValueError(f"n_threads must be at most {THREADS_REQUEST_MAX} (teams are capped at the "
                         f"{processors()} processors this process may run on), got {n}")
    return n


def team_size(n_threads: Optional[int], cap: Optional[int] = None) -> int:
    """The team for a request: `cap` (default :func:`team_cap`) unless a
    positive request is smaller."""
    most = team_cap() if cap is None else max(1, cap)
    return most if n_threads is None or n_threads <= 0 else min(int(n_threads), most)


@contextlib.contextmanager
def openmp_team(n_threads: Optional[int], cap: Optional[int] = None) -> Iterator[int]:
    """Set the calling thread's OpenMP team to :func:`team_size` for the
    native calls inside (the adaptive method takes no thread count), and
    yield it.  The setting is per thread: other Python threads keep theirs.
    Always set, even for the default, so that an absurd ``OMP_NUM_THREADS``
    never reaches a parallel region."""
    team = team_size(n_threads, cap)
    if _platform is None:
        yield team
        return
    before = _platform.set_openmp_threads(team)
    try:
        yield team
    finally:
        _platform.set_openmp_threads(before)


def available_memory() -> Optional[int]:
    """Bytes of memory this process can still take, or None if unknown:
    MemAvailable, capped by the cgroup's limit and by the process's limit of
    address space (``ulimit -v``) when there are such."""
    avail = None
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    avail = int(line.split()[1]) * 1024
                    break
    except (OSError, ValueError, IndexError):
        pass
    if avail is None:
        try:
            avail = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        except (AttributeError, ValueError, OSError):
            return None
    try:
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
        used = int(Path("/sys/fs/cgroup/memory.current").read_text())
        if limit != "max":
            avail = min(avail, max(int(limit) - used, 0))
    except (OSError, ValueError):
        pass
    try:
        import resource

        soft = resource.getrlimit(resource.RLIMIT_AS)[0]
        if soft != resource.RLIM_INFINITY:
            size = int(Path("/proc/self/statm").read_text().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            avail = min(avail, max(soft - size, 0))
    except (ImportError, OSError, ValueError, IndexError):
        pass
    return avail


def column_bytes_per_node(nc: int, weights: int = 1) -> int:
    """Bytes a thread holds per node of a column's finer rule while it is
    built, with the coarser rule (half the nodes) beside it: the nodes and
    their `weights` Bessel weights (complex, up to twice their size while
    they grow), both roots and `nc` factors (complex) before they are
    packed, and the pack (4 + 2 nc doubles a node)."""
    growing = 2 * 16 * (1 + weights)
    pack = 8 * (4 + 2 * nc)
    fine = growing + 32 + 16 * nc + pack
    coarse = (growing + pack) // 2
    return fine + coarse


def column_node_budget(nc: int, team: int, weights: int = 1, *, search: bool = True,
                       memory: Optional[int] = None) -> int:
    """Most nodes of one column's rule for a call of `team` threads with
    `nc` integrals whose rule carries `weights` Bessel weights per node (see
    the module's notes); `search`: the column method choosing its resolution,
    whose columns also stay within :data:`COLUMN_NODES_MAX`."""
    avail = available_memory() if memory is None else memory
    if avail is None:
        avail = MEMORY_UNKNOWN
    nodes = COLUMN_MEMORY_SHARE * avail / max(1, team) // column_bytes_per_node(nc, weights)
    if search:
        nodes = min(nodes, COLUMN_NODES_MAX)
    return int(max(1, nodes))
