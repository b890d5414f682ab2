"""How points are grouped for the two methods, locally and on a Dask cluster
alike: rho below resolution counted as 0, the distinct triples of the
adaptive method, the columns of equal rho, and the pieces of about a quarter
of a second in which long calls go to the native core (Ctrl-C is seen
between them), whole columns or restart-aligned slices of one.
"""

from __future__ import annotations

import time
from typing import NamedTuple

import numpy as np

from ._np_base import K_RHO_ZERO, PI
from ._np_drivers import probe_members


def on_axis_below_resolution(k_p, k_m, rho) -> np.ndarray:
    """rho as float64, with distances below K_RHO_ZERO / max(k_p, |k_m|) set to 0."""
    r = np.asarray(rho, dtype=np.float64)
    limit = K_RHO_ZERO / max(abs(float(k_p)), abs(complex(k_m)), 1e-300)
    tiny = np.abs(r) < limit
    return np.where(tiny & (r >= 0.0), 0.0, r) if tiny.any() else r


def distinct_triples(rho: np.ndarray, z: np.ndarray, zp: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct triples (u, 3) in increasing order and, for every point,
    the index of its triple; -0.0 and 0.0 are one value."""
    triples = np.stack([rho, z, zp], axis=1) + 0.0
    uniq, inverse = np.unique(triples, axis=0, return_inverse=True)
    return uniq, np.asarray(inverse).reshape(-1)


class Columns(NamedTuple):
    """Points grouped into columns of equal rho (in increasing rho, -0.0 and
    0.0 one column): the members of column c are ``order[offsets[c]:offsets[c
    + 1]]``, in the order of the points."""

    rho: np.ndarray
    counts: np.ndarray
    offsets: np.ndarray
    order: np.ndarray


def columns_of(rho: np.ndarray) -> Columns:
    col_rho, col_of = np.unique(rho + 0.0, return_inverse=True)
    col_of = np.asarray(col_of).reshape(-1)
    order = np.argsort(col_of, kind="stable")
    counts = np.bincount(col_of, minlength=col_rho.size)
    offsets = np.zeros(col_rho.size + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    return Columns(col_rho, counts, offsets, order)


# A long call is cut into pieces of about this many seconds: Ctrl-C, which
# Python delivers between native calls, then stops it within about a second.
PIECE_SECONDS = 0.25
FIRST_PIECE_UNITS = 64.0


def timed_pieces(n: int, units: np.ndarray):
    """Consecutive ranges [lo, hi) of n items of estimated cost `units`, each
    about PIECE_SECONDS long once the first pieces have timed the rate."""
    cum = np.concatenate([[0.0], np.cumsum(units)])
    target = FIRST_PIECE_UNITS
    lo = 0
    while lo < n:
        hi = int(np.searchsorted(cum, cum[lo] + target, side="right")) - 1
        hi = min(n, max(hi, lo + 1))
        t0 = time.perf_counter()
        yield lo, hi
        dt = time.perf_counter() - t0
        rate = (cum[hi] - cum[lo]) / max(dt, 1e-4)
        target = min(4.0 * target, max(FIRST_PIECE_UNITS, rate * PIECE_SECONDS))
        lo = hi


# Work of a column in units of one member's sum over its rule: building the
# rule costs about this many member sums.
RULE_MEMBERS = 32.0

# The native member sums restart their recurrence every this many members of
# a column (counted from its first member): slices of a column are multiples
# of it, so that a row does not depend on the cut.
RESTART = 32


#: Nodes of a column's far-zone rule, for the pieces' sizes: two loops of
#: about 12 seed panels a side at p = 3 with 8 Gauss points.
FAR_COLUMN_NODES = 3000.0


def column_pieces(k_p, k_m, col_rho, offsets, z, zp, lam_mult, min_columns=1, far=False):
    """Pieces of a column call, each about PIECE_SECONDS long: ``(columns,
    member rows, extra rows)``. Whole columns are the unit, at least
    `min_columns` of them in a piece (one per thread: a piece of one column
    leaves the other threads idle while its rule is built); a column too
    large for one piece is cut into slices of its members, whole multiples
    of RESTART members but the last, and each slice carries, as extra rows
    appended after its own, the column's probe members it lacks (among them
    the member with the smallest z - zp, which sizes the rule), so that each
    slice builds the column's rule, chooses the column's resolution and
    gives the rows of the whole column."""
    counts = np.diff(offsets)
    busy = np.flatnonzero(counts > 0)
    kk = max(k_p, abs(k_m))
    none = np.zeros(0, dtype=np.intp)
    # Nodes of a column's rule grow with the periods of J0(lam rho) on the
    # near path; on the far-zone path (`far`) they do not grow.
    if far:
        nodes = np.full(busy.size, FAR_COLUMN_NODES)
    else:
        nodes = 30.0 + lam_mult * kk * np.abs(col_rho[busy]) / (2.0 * PI)
    units = nodes * (counts[busy] + RULE_MEMBERS)
    target = FIRST_PIECE_UNITS * 64.0
    i = 0
    while i < busy.size:
        t0 = time.perf_counter()
        c = busy[i]
        if units[i] > 4.0 * target and counts[c] > RESTART:
            # one column, cut into member slices of about `target` units each
            lo, hi = int(offsets[c]), int(offsets[c + 1])
            probes = lo + probe_members(z[lo:hi], zp[lo:hi])
            step = restart_multiple(target / nodes[i])
            done = 0.0
            start = lo
            while start < hi:
                t1 = time.perf_counter()
                members = np.arange(start, min(hi, start + step))
                yield np.array([c]), members, probes[(probes < start) | (probes >= start + members.size)]
                dt = time.perf_counter() - t1
                rate = nodes[i] * (members.size + RULE_MEMBERS) / max(dt, 1e-4)
                start += members.size
                step = restart_multiple(min(4.0 * step, rate * PIECE_SECONDS / nodes[i]))
                done += nodes[i] * members.size
            target = max(target, min(4.0 * target, done / max(time.perf_counter() - t0, 1e-4) * PIECE_SECONDS))
            i += 1
            continue
        j = int(np.searchsorted(np.cumsum(units[i:]), target, side="right")) + i
        j = min(busy.size, max(j, i + min_columns))
        cols = busy[i:j]
        yield cols, np.concatenate([np.arange(offsets[c], offsets[c + 1]) for c in cols]), none
        dt = time.perf_counter() - t0
        target = min(4.0 * target, max(FIRST_PIECE_UNITS, units[i:j].sum() / max(dt, 1e-4) * PIECE_SECONDS))
        i = j


def restart_multiple(members: float) -> int:
    """`members` rounded down to a multiple of RESTART, at least RESTART."""
    return RESTART * max(1, int(members) // RESTART)


# ---------------------------------------------------------------------------
# Tasks of a cluster, cut from the same distinct triples and columns.


def triple_chunks(u: int, tasks: int) -> list[tuple[int, int]]:
    """The distinct triples [lo, hi) of each of about `tasks` near-equal tasks."""
    size = -(-u // tasks)
    return [(lo, min(u, lo + size)) for lo in range(0, u, size)]


def column_tasks(rho, z, zp, slots: int, per_slot: int):
    """Tasks of the column method for `slots` threads with `per_slot` tasks
    each: ``(positions, column rhos, members per column, extra)``.

    `positions` are the points a task fills, column by column; `extra` are
    the points added at the end of a piece of a split column (none for whole
    columns): the column's probe members that the piece lacks, among them
    the one with the smallest z - zp, so that the piece builds the column's
    rule and chooses the column's resolution. Pieces hold a multiple of
    RESTART members, where the column's blocks of member sums start.
    """
    n = rho.size
    cols = columns_of(rho)
    col_rho, counts, offsets, order = cols
    share = -(-n // slots)
    target = -(-n // (slots * per_slot))
    target_slice = RESTART * -(-target // RESTART)
    none = np.zeros(0, dtype=np.intp)
    tasks = []
    whole = np.flatnonzero(counts <= share)
    for c in np.flatnonzero(counts > share):
        members = order[offsets[c] : offsets[c + 1]]
        probes = members[probe_members(z[members], zp[members])]
        for lo in range(0, members.size, target_slice):
            piece = members[lo : lo + target_slice]
            tasks.append((piece, col_rho[[c]], np.array([piece.size]), probes[~np.isin(probes, piece)]))
    # Whole columns are dealt out in turn, in increasing rho, so that every task
    # gets a like mix of near (cheap) and far (dear) columns.
    n_whole = -(-int(counts[whole].sum()) // target)
    for j in range(min(n_whole, whole.size)):
        picked = whole[j::n_whole]
        pos = np.concatenate([order[offsets[c] : offsets[c + 1]] for c in picked])
        tasks.append((pos, col_rho[picked], counts[picked], none))
    return tasks
