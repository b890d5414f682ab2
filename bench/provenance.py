"""Where a benchmark's numbers come from: the header of its Markdown output
(date, machine, versions with the git commit, command, run time).  The
documentation shows these files as they are and names the commit they record.
"""

import datetime
import os
import platform
import subprocess
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def versions(packages=("quenloc", "numpy", "scipy", "mpmath")) -> dict:
    out = {"python": platform.python_version()}
    for pkg in packages:
        try:
            out[pkg] = metadata.version(pkg)
        except metadata.PackageNotFoundError:
            out[pkg] = "-"
    try:
        rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        out["quenloc"] += f" (git {rev}{' + local changes' if dirty else ''})"
    except (OSError, subprocess.CalledProcessError):
        pass
    return out


def machine() -> str:
    cpu = platform.processor() or "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} logical cores, {platform.system()} {platform.release()}"


def header(title: str, command: str, seconds: float, packages=("quenloc", "numpy", "scipy", "mpmath")) -> list:
    """Markdown lines: the title and the provenance list."""
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return [
        f"# {title}",
        "",
        f"- date: {date}",
        f"- machine: {machine()}",
        "- versions: " + ", ".join(f"{k} {v}" for k, v in versions(packages).items()),
        f"- command: `{command}` (run time {seconds:.0f} s)",
        "",
    ]
