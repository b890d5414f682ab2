"""What a column of the column method costs at its node budget: time and memory.

quenloc._resources gives every column a budget of nodes before it builds
anything: half the available memory shared by the threads, and at most
COLUMN_NODES_MAX nodes while the column's resolution is searched, so that one
column's search (each rule from the first resolution up to the budget, the
coarser kept beside the finer) stays under a second and Ctrl-C, which Python
sees between native calls, stops a call within about a second.  For columns
whose search runs to the budget (an rtol no rule meets), on one thread, this
prints the nodes of the finest rule, the time of the whole search, the time
per node built, and the peak memory per node of the finest rule against
quenloc._resources.column_bytes_per_node, each case in a fresh process.

    .venv/bin/python bench/column_budget.py
"""

import json
import subprocess
import sys

from report import done, tee_to

from quenloc import _resources

CASE = """
import json, resource, time
import numpy as np
from quenloc import _near_interface_ext as ext, gauss_legendre, k_medium
from quenloc import _np_column as npc, _resources
gx, gw = gauss_legendre(8)
k_m, rho, fields = {k_m!r}, {rho!r}, {fields!r}
budget = {budget!r}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
args = (1.0, k_m, [rho], [0, 1], [0.0], [-0.1], 4.0, 2.0, 1, gx, gw, 1e-15, 1, 10, False, budget)
t0 = time.perf_counter()
vals, _, p, est = ext.field_columns_rtol(*args, 10) if fields else ext.six_columns_rtol(*args)
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
nodes = [npc.column_node_estimate(rho, 1.0, k_m, 0.1, 4.0, q, 8) for q in range(1, int(p[0]) + 1)]
print(json.dumps(dict(p=int(p[0]), nodes=nodes[-1], built=sum(nodes) + nodes[0] / 2, seconds=dt, peak=peak)))
"""

MEDIA = {"glass": 1.5, "metal": complex(0.15749, -3.16618)}
RHOS = (100.0, 300.0, 1000.0)


def run(k_m, rho, fields, budget):
    code = CASE.format(k_m=k_m, rho=rho, fields=fields, budget=float(budget))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    tee_to("column_budget", "What a column costs at its node budget", "python bench/column_budget.py")
    print("```")
    cap = _resources.COLUMN_NODES_MAX
    print(f"COLUMN_NODES_MAX = {cap} nodes; one thread; rtol 1e-15 (never met: every search runs to the budget)")
    print(f"{'integrals':<10} {'medium':<6} {'rho':>6} {'p':>3} {'nodes':>9} {'search s':>9} {'ns/node built':>14} "
          f"{'peak B/node':>12} {'budget B/node':>14}")
    worst = 0.0
    for fields in (False, True):
        per_node = _resources.column_bytes_per_node(10, 3) if fields else _resources.column_bytes_per_node(6)
        for name, k_m in MEDIA.items():
            for rho in RHOS:
                r = run(k_m, rho, fields, cap)
                worst = max(worst, r["seconds"])
                print(f"{'fields' if fields else 'six':<10} {name:<6} {rho:>6g} {r['p']:>3} {r['nodes']:>9.3g} "
                      f"{r['seconds']:>9.2f} {1e9 * r['seconds'] / r['built']:>14.0f} "
                      f"{r['peak'] / r['nodes']:>12.0f} {per_node:>14}", flush=True)
    print(f"longest search at the budget: {worst:.2f} s")
    print("```")
    done()


if __name__ == "__main__":
    main()
