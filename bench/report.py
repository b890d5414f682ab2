"""Output of a benchmark script, printed and kept in bench/results/<name>.md
under a header that says where it comes from (bench/provenance.py); the
documentation includes those files, so every figure comes from a run.  And
the one timing rule of the speed scripts, :func:`best_of`."""

import sys
import time

from provenance import ROOT, header

RESULTS = ROOT / "bench" / "results"


class _Tee:
    def __init__(self, path, out, title, command):
        self.path, self.out, self.title, self.command = path, out, title, command
        self.text = []
        self.start = time.perf_counter()

    def write(self, text):
        self.out.write(text)
        self.text.append(text)

    def flush(self):
        self.out.flush()

    def close(self):
        lines = header(self.title, self.command, time.perf_counter() - self.start)
        self.path.write_text("\n".join(lines) + "\n" + "".join(self.text))


def tee_to(name: str, title: str, command: str):
    """From now on stdout also goes to bench/results/<name>.md, written with
    its provenance header when `done()` is called at the end of the run."""
    RESULTS.mkdir(parents=True, exist_ok=True)
    sys.stdout = _Tee(RESULTS / f"{name}.md", sys.stdout, title, command)


def done():
    """Write the output kept since `tee_to`."""
    if isinstance(sys.stdout, _Tee):
        tee, sys.stdout = sys.stdout, sys.stdout.out
        tee.close()


def best_of(fn, repeats: int = 5) -> float:
    """The shortest of `repeats` wall-clock times of fn() in seconds: the
    run least disturbed by the rest of the machine."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)
