"""The six integrals on a Dask cluster.

:func:`quenloc.six_integrals` hands its work here when it gets a
``dask.distributed.Client`` (``client=``) or Dask arrays for ``rho``, ``z`` or
``zp``. Everything is validated on the caller's side first, exactly as for a
local call, so bad input raises the same errors before anything is sent. The
rows that come back are bit for bit those of the local computation.

Units of work
-------------
Both methods need a view of all points at once (the adaptive method's memo of
distinct triples, the column method's grouping by equal rho and each column's
smallest ``z - zp``), so the coordinates are gathered on the caller's side
(Dask-array inputs are computed first) and cut into tasks there.

* Adaptive method (``"batch"``): the distinct triples, in the memo's order,
  are cut into ``TASKS_PER_THREAD * T`` near-equal chunks, where ``T`` is the
  number of Dask threads of all workers together. A triple's row depends only
  on the triple and the settings, so any cut gives the local rows.
* Column method (``"columns"``): whole columns are the unit. With
  ``target = ceil(n / (TASKS_PER_THREAD * T))``, the whole columns are dealt
  out in turn (in increasing rho) to ``ceil(m / target)`` tasks, ``m`` their
  members together, so every task holds about `target` members and a like
  mix of near (cheap) and far (dear) columns. A column is split
  only when it is too big to be a unit: more than ``share = ceil(n / T)``
  members, the threshold of the native core's own split of big columns across
  its threads with its threads replaced by the cluster's. Such a column is cut
  into pieces of consecutive members, ``target`` rounded up to a multiple of
  32 (the restart blocks of the native member sums, so that a piece's rows are
  those of the whole column), each its own task. A
  column's rule depends on its rho and its smallest ``z - zp`` (``s_min``),
  and its resolution on three probe members (the smallest, the largest and
  the middle ``z - zp``), so every piece carries those of them it lacks as
  extra members, whose rows are dropped: each piece builds the column's own
  rule at the column's resolution and gives the local rows.

Thread layout
-------------
Intended: worker processes with one Dask thread each (``--nthreads 1``), and
the host's cores shared out among them for OpenMP. Every task sets its
OpenMP team (the column method's ``n_threads`` and, for both methods,
the calling thread's OpenMP team size) to its worker's share:

* ``n_threads`` given to :func:`quenloc.six_integrals` (> 0): that many per task;
* else ``OMP_NUM_THREADS`` of the worker process, when it is set above 1
  (a batch job's explicit layout; Dask's nanny sets it to 1 by default,
  which is taken as "not set");
* else the cores the worker process may run on (its CPU affinity) divided by
  the Dask threads of all workers on the same host, at least 1;

and never more than the cores the worker process may run on, whatever
``OMP_NUM_THREADS`` or `n_threads` say.

Results
-------
NumPy inputs with a client give a NumPy array; Dask-array inputs give a Dask
array (chunked like the broadcast inputs, with the component axis whole) whose
blocks are already being computed. With Dask-array inputs and no client, the
current client (``distributed.get_client()``) is used; without one the work
runs locally and the result is wrapped in a Dask array.

An error inside a task (for instance the adaptive tail's RuntimeError) reaches
the caller with its type and message; the remaining tasks are cancelled.
"""

from __future__ import annotations

import math
import os
import uuid
from dataclasses import dataclass, field
from typing import Iterator, Optional, Sequence

import numpy as np

try:
    import dask
    import dask.array as da
    import distributed
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "quenloc's cluster support needs dask and distributed: pip install 'quenloc[dask]'"
    ) from exc

from . import _near_interface, _request
from ._grouping import column_tasks, distinct_triples, triple_chunks
from ._registry import kernel_set

__all__ = ["TASKS_PER_THREAD", "Submitted", "submit", "worker_threads"]

#: Tasks per Dask thread of the cluster: enough for the scheduler to balance
#: columns of unequal cost and for a progress bar to move, few enough that the
#: per-task overhead stays small against the work.
TASKS_PER_THREAD = 4


# ---------------------------------------------------------------------------
# The hook of six_integrals


def has_dask_input(*values) -> bool:
    """Whether any value is a Dask collection."""
    return any(dask.is_dask_collection(v) for v in values)


@dataclass
class Target:
    """Where a :func:`quenloc.six_integrals` call runs and what it returns."""

    client: Optional["distributed.Client"]
    lazy: Sequence  # the Dask inputs, for the chunks of a Dask result
    dask_out: bool

    def wrap(self, out: np.ndarray):
        """A locally computed result, as the caller expects it."""
        if not self.dask_out:
            return out
        if isinstance(out, tuple):  # (values, error estimates)
            chunks = _out_chunks(out[0].shape[:-1], self.lazy, out[0].shape[-1])
            return da.from_array(out[0], chunks=chunks), da.from_array(out[1], chunks=chunks[:-1])
        return da.from_array(out, chunks=_out_chunks(out.shape[:-1], self.lazy, out.shape[-1]))

    def compute(self, request):
        job = _submit(self.client, request)
        return job.to_dask(self.lazy) if self.dask_out else job.result()


def target(client, rho, z, zp):
    """Resolve the client and materialise Dask inputs: ``(target, rho, z, zp)``."""
    if client is not None and not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a dask.distributed.Client, got {type(client).__name__}")
    values = (rho, z, zp)
    lazy = [v for v in values if dask.is_dask_collection(v)]
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:  # no client: Dask inputs, computed here
            client = None
    if lazy:
        computed = iter(dask.compute(*lazy, scheduler=client) if client is not None else dask.compute(*lazy))
        values = tuple(np.asarray(next(computed)) if dask.is_dask_collection(v) else v for v in values)
    return Target(client, lazy, bool(lazy)), *values


def _out_chunks(shape, lazy, nc: int = 6) -> tuple:
    """Chunks of a result with `nc` integrals per point: per axis those of the
    first Dask input that spans it, else whole."""
    chunks = []
    for ax, size in enumerate(shape):
        ch = (size,)
        for x in lazy:
            k = ax - (len(shape) - x.ndim)
            x_chunks = getattr(x, "chunks", None)
            if x_chunks is not None and k >= 0 and x.shape[k] == size and not any(math.isnan(c) for c in x_chunks[k]):
                ch = x_chunks[k]
                break
        chunks.append(ch)
    return tuple(chunks) + ((nc,),)


# ---------------------------------------------------------------------------
# Public entry for callers that follow the tasks (the command line's map)


def submit(client, k_p, k_m, rho, z, zp, **options) -> "Submitted":
    """Validate like :func:`quenloc.six_integrals` and submit the work to `client`.

    Takes the same keyword options as :func:`quenloc.six_integrals` (without
    ``client``). Returns a :class:`Submitted` whose ``futures`` can be followed
    (``distributed.as_completed``) and whose ``result()`` is the NumPy array
    ``six_integrals`` would return.
    """
    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a dask.distributed.Client, got {type(client).__name__}")
    return _submit(client, _request.check(k_p, k_m, rho, z, zp, **options))


def worker_threads(client) -> dict[str, int]:
    """OpenMP team per worker address, by the rule in the module's notes."""
    try:
        workers = client.scheduler_info(n_workers=-1)["workers"]  # all of them, not the first few
    except TypeError:  # distributed before n_workers=: lists every worker
        workers = client.scheduler_info()["workers"]
    facts = client.run(_worker_facts)
    per_host: dict[str, int] = {}
    for addr, info in workers.items():
        per_host[info["host"]] = per_host.get(info["host"], 0) + int(info["nthreads"])
    teams = {}
    for addr, info in workers.items():
        cores, omp = facts.get(addr, (1, 0))
        teams[addr] = min(omp, cores) if omp > 1 else max(1, cores // max(1, per_host[info["host"]]))
    return teams


@dataclass
class Submitted:
    """Work on a cluster: one future per task and how to put the rows together."""

    client: "distributed.Client"
    futures: list
    points: list  #: rows of the result each future fills (for a progress bar)
    positions: list  # per future: rows of `buffer` it fills
    n_buffer: int
    inverse: Optional[np.ndarray]  # buffer row of every point (adaptive memo), else None
    flat: tuple
    shape: tuple
    _done: object = field(default=None, repr=False)
    method: Optional[str] = None  #: for the message about rows that are not finite
    error: bool = False  #: the tasks return (rows, error estimates)
    nc: int = 6  #: integrals per point

    def as_completed(self) -> Iterator[tuple[object, int]]:
        """``(future, points)`` as the tasks finish."""
        weight = {f.key: p for f, p in zip(self.futures, self.points)}
        for fut in distributed.as_completed(self.futures):
            yield fut, weight[fut.key]

    def cancel(self) -> None:
        self.client.cancel(self.futures)

    def result(self):
        """The rows, in the shape of the broadcast points plus (nc,), and with
        ``error=True`` their error estimates; raises a task's error."""
        if self._done is None:
            try:
                parts = self.client.gather(self.futures)
            except BaseException:
                self.cancel()
                raise
            self._done = _assemble(self.n_buffer, self.positions, parts, self.inverse, self.flat, self.shape,
                                   self.method, self.error, self.nc)
        return self._done

    def to_dask(self, lazy):
        """The result as a Dask array, put together on the cluster."""
        positions, inverse, flat = self.client.scatter([self.positions, self.inverse, self.flat], broadcast=False)
        whole = self.client.submit(
            _assemble, self.n_buffer, positions, self.futures, inverse, flat, self.shape, self.method, self.error,
            self.nc, key=f"quenloc-assemble-{uuid.uuid4().hex}", pure=False,
        )
        chunks = _out_chunks(self.shape, lazy, self.nc)
        if not self.error:
            arr = da.from_delayed(dask.delayed(whole), shape=self.shape + (self.nc,), dtype=np.complex128)
            return arr.rechunk(chunks)
        both = dask.delayed(whole)
        arr = da.from_delayed(both[0], shape=self.shape + (self.nc,), dtype=np.complex128)
        err = da.from_delayed(both[1], shape=self.shape, dtype=np.float64)
        return arr.rechunk(chunks), err.rechunk(chunks[:-1])


# ---------------------------------------------------------------------------
# Planning (caller's side)


def _submit(client, request) -> Submitted:
    flat, shape = request.flat, request.shape
    n = flat[0].size
    nc = kernel_set(request.family).nc
    error = request.error
    if n == 0:
        empty = np.empty(shape + (nc,), dtype=np.complex128)
        done = (empty, np.empty(shape)) if error else empty
        return Submitted(client, [], [], [], 0, None, flat, shape, done, error=error, nc=nc)
    # The settings go to every task without the points; the backend was
    # resolved on this side, so QUENLOC_BACKEND on a worker cannot differ.
    settings = request.without_points()
    user_threads = request.n_threads
    teams = {} if user_threads is not None and user_threads > 0 else worker_threads(client)
    slots = max(1, sum(client.nthreads().values()))
    tag = uuid.uuid4().hex
    futures, points, positions = [], [], []
    if request.method == "batch":
        uniq, inverse = distinct_triples(*flat)
        counts = np.bincount(inverse, minlength=uniq.shape[0])
        for i, (lo, hi) in enumerate(triple_chunks(uniq.shape[0], slots * TASKS_PER_THREAD)):
            futures.append(client.submit(
                _task, settings, *(np.ascontiguousarray(uniq[lo:hi, j]) for j in range(3)), 0, teams,
                key=f"quenloc-batch-{tag}-{i}", pure=False,
            ))
            positions.append(np.arange(lo, hi))
            points.append(int(counts[lo:hi].sum()))
        return Submitted(client, futures, points, positions, uniq.shape[0], inverse, flat, shape, method="batch",
                         error=error, nc=nc)

    rho, z, zp = flat
    for i, (pos, col_rho, col_n, extra) in enumerate(column_tasks(rho, z, zp, slots, TASKS_PER_THREAD)):
        tz, tzp = np.concatenate([z[pos], z[extra]]), np.concatenate([zp[pos], zp[extra]])
        col_n = col_n + extra.size if extra.size else col_n
        futures.append(client.submit(
            _task, settings, np.repeat(col_rho, col_n), tz, tzp, int(extra.size), teams,
            key=f"quenloc-columns-{tag}-{i}", pure=False,
        ))
        positions.append(pos)
        points.append(int(pos.size))
    return Submitted(client, futures, points, positions, rho.size, None, flat, shape, method="columns", error=error,
                     nc=nc)


# ---------------------------------------------------------------------------
# Tasks (workers' side)


def _worker_facts() -> tuple[int, int]:
    """(cores this process may run on, OMP_NUM_THREADS or 0)."""
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        cores = os.cpu_count() or 1
    try:
        omp = int(os.environ.get("OMP_NUM_THREADS", "0").split(",")[0])
    except ValueError:
        omp = 0
    return cores, omp


def _team(user_threads, teams) -> int:
    """The task's OpenMP team, never above the cores its worker may run on
    (the worker's own OpenMP count is 1 under Dask's nanny, so that is the cap)."""
    cores = _worker_facts()[0]
    if user_threads is not None and user_threads > 0:
        return min(user_threads, cores)
    try:
        worker = distributed.get_worker()
        if worker.address in teams:
            return min(teams[worker.address], cores)
        nthreads = worker.state.nthreads
    except ValueError:  # not on a worker (a task run in the caller's process)
        nthreads = 1
    omp = _worker_facts()[1]
    return min(omp, cores) if omp > 1 else max(1, cores // max(1, nthreads))


def _task(settings, rho, z, zp, n_extra, teams):
    """A task's rows (and estimates) under the request's settings, without
    its last `n_extra` points (a split column's probe members)."""
    out = _near_interface.evaluate(settings.with_team(_team(settings.n_threads, teams)), rho, z, zp)
    keep = slice(0, z.size - n_extra)
    return (out[0][keep], out[1][keep]) if settings.error else out[keep]


def _assemble(n_buffer, positions, parts, inverse, flat, shape, method=None, error=False, nc=6):
    buf = np.empty((n_buffer, nc), dtype=np.complex128)
    errs = np.empty(n_buffer) if error else None
    for pos, part in zip(positions, parts):
        if error:
            buf[pos], errs[pos] = part
        else:
            buf[pos] = part
    out = buf if inverse is None else buf[inverse]
    _near_interface.raise_if_not_finite(out, flat, method)
    out = out.reshape(tuple(shape) + (nc,))
    if not error:
        return out
    return out, (errs if inverse is None else errs[inverse]).reshape(tuple(shape))
