"""The quenloc command line, run as a user runs it: in a subprocess."""

import csv
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

QUENLOC = shutil.which("quenloc", path=os.path.dirname(sys.executable)) or "quenloc"


def run(*args, timeout=300):
    return subprocess.run([QUENLOC, *args], capture_output=True, text=True, timeout=timeout)


def test_info_reports_versions_and_the_vector_path():
    out = run("info")
    assert out.returncode == 0, out.stderr
    keys = {line.split("  ")[0].strip() for line in out.stdout.splitlines()}
    assert {"quenloc", "numpy", "python", "built for python", "xsf", "openmp threads", "column method path"} <= keys
    assert "3.10" in out.stdout and "SciPy" in out.stdout
    assert "vectorised" in out.stdout or "portable" in out.stdout


@pytest.mark.parametrize("command", [[], ["info"], ["eval"], ["map"]])
def test_help_everywhere(command):
    out = run(*command, "--help")
    assert out.returncode == 0 and "usage: quenloc" in out.stdout


def test_eval_formats_agree_and_parse():
    base = ["eval", "--eps", "-10-1j", "--rho", "0,0.5,2", "--z", "0.2", "--zp", "-0.1"]
    table = run(*base)
    assert table.returncode == 0, table.stderr
    rows_csv = list(csv.DictReader(io.StringIO(run(*base, "--format", "csv").stdout)))
    doc = json.loads(run(*base, "--format", "json").stdout)
    assert len(rows_csv) == len(doc["points"]) == 3
    assert doc["components"] == ["U", "V", "W", "W_P", "V_PM", "W_M"]
    for row, point in zip(rows_csv, doc["points"]):
        assert float(row["rho"]) == point["rho"]
        assert complex(float(row["V_PM_re"]), float(row["V_PM_im"])) == complex(*point["V_PM"])
    # Equal media: U is exp(-ikR)/R.
    eq = json.loads(run("eval", "--k-m", "1", "--rho", "3", "--z", "0.5", "--zp", "-0.5", "--format", "json").stdout)
    r = np.hypot(3.0, 1.0)
    assert abs(complex(*eq["points"][0]["U"]) - np.exp(-1j * r) / r) < 1e-9
    assert len(table.stdout.splitlines()) == 2 + 3


@pytest.mark.parametrize(
    "args, words",
    [
        (["eval", "--eps", "2.25", "--rho", "1", "--z", "-1", "--zp", "-0.1"], "z must be >= 0"),
        (["eval", "--eps", "x", "--rho", "1", "--z", "1", "--zp", "-0.1"], "not a complex number"),
        (["eval", "--eps", "2", "--rho", "1,2", "--z", "1,2,3", "--zp", "-0.1"], "equal lengths"),
        (["eval", "--eps", "2", "--rho", "0", "--z", "0", "--zp", "0"], "coincide"),
        (["eval", "--eps", "-10+1j", "--rho", "1", "--z", "1", "--zp", "-0.1"], "--eps"),
        (["eval", "--rho", "1", "--z", "1", "--zp", "-0.1"], "--eps"),
        (["map", "--eps", "2", "--zp", "-0.1", "--nrho", "1", "--out", "x"], "--nrho"),
        (["map", "--eps", "2", "--zp", "-0.1", "--component", "Q", "--out", "x"], "--component"),
        (["map", "--eps", "2", "--zp", "-0.1", "--out", "/no/such/folder/map"], "does not exist"),
        (["frobnicate"], "invalid choice"),
    ],
)
def test_bad_input_is_one_line_and_exit_status_2(args, words):
    out = run(*args)
    assert out.returncode == 2
    lines = out.stderr.strip().splitlines()
    assert len(lines) == 1 and words in lines[0] and "Traceback" not in out.stderr


def test_map_writes_png_and_npz_matching_the_closed_form(tmp_path):
    prefix = tmp_path / "equal"
    out = run("map", "--k-m", "1", "--zp", "-0.2", "--rho-max", "6", "--z-max", "3", "--nrho", "13", "--nz", "7",
              "--chunk", "4", "--quantity", "phase", "--out", str(prefix))
    assert out.returncode == 0, out.stderr
    png = Path(str(prefix) + ".png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 5000
    data = np.load(str(prefix) + ".npz")
    rho, z, vals = data["rho"], data["z"], data["values"]
    assert vals.shape == (13, 7, 6) and complex(data["k_m"]) == 1.0 and float(data["zp"]) == -0.2
    assert json.loads(str(data["settings"]))["p"] == 3
    r = np.hypot(rho[:, None], z[None, :] + 0.2)
    err = np.abs(vals[:, :, 0] - np.exp(-1j * r) / r) / np.abs(1 / r)
    assert err.max() < 1e-7
    assert sorted(p.name for p in tmp_path.iterdir()) == ["equal.npz", "equal.png"]


def test_ctrl_c_stops_cleanly_and_writes_nothing(tmp_path):
    prefix = tmp_path / "big"
    proc = subprocess.Popen(
        [QUENLOC, "map", "--eps", "-10-1j", "--zp", "-0.1", "--rho-max", "60", "--nrho", "4000", "--nz", "400",
         "--chunk", "1", "--out", str(prefix)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    time.sleep(4.0)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130
    assert err.strip().splitlines()[-1] == "quenloc: interrupted; no files were written"
    assert list(tmp_path.iterdir()) == []
