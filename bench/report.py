"""Output of a benchmark script, printed and kept in bench/results/<name>.md
(the documentation includes those files, so every figure comes from a run)."""

import sys
from pathlib import Path

RESULTS = Path(__file__).resolve().parent / "results"


class _Tee:
    def __init__(self, path, out):
        self.file = open(path, "w")
        self.out = out

    def write(self, text):
        self.out.write(text)
        self.file.write(text)

    def flush(self):
        self.out.flush()
        self.file.flush()


def tee_to(name: str) -> None:
    """From now on, stdout also goes to bench/results/<name>.md."""
    RESULTS.mkdir(parents=True, exist_ok=True)
    sys.stdout = _Tee(RESULTS / f"{name}.md", sys.stdout)
