"""The quenloc command line, run as a user runs it: in a subprocess."""

import csv
import io
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

QUENLOC = shutil.which("quenloc", path=os.path.dirname(sys.executable)) or "quenloc"


def run(*args, timeout=300, preexec_fn=None):
    return subprocess.run([QUENLOC, *args], capture_output=True, text=True, timeout=timeout, preexec_fn=preexec_fn)


def one_line(err):
    lines = err.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in err, err
    return lines[0]


def test_info_reports_versions_and_the_vector_path():
    out = run("info")
    assert out.returncode == 0, out.stderr
    keys = {line.split("  ")[0].strip() for line in out.stdout.splitlines()}
    assert {"quenloc", "numpy", "python", "built for python", "xsf", "openmp threads", "column method path"} <= keys
    assert "3.10" in out.stdout and "SciPy" in out.stdout
    path = next(line.split()[3] for line in out.stdout.splitlines() if line.startswith("column method path"))
    assert path in ("avx512", "avx2", "portable")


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


EVAL = ["eval", "--rho", "1", "--z", "1", "--zp", "-0.1"]  # later values replace these
MAP = ["map", "--eps", "2", "--zp", "-0.1", "--nrho", "5", "--nz", "5"]


@pytest.mark.parametrize(
    "args, words",
    [
        (["eval", "--eps", "2.25", "--rho", "1", "--z", "-1", "--zp", "-0.1"], "--z: z must be >= 0"),
        ([*EVAL, "--eps", "x"], "--eps: not a complex number: 'x'"),
        ([*EVAL, "--eps", "inf"], "--eps: must be a finite complex number, got 'inf'"),
        ([*EVAL, "--eps", "2", "--rho", "1,2", "--z", "1,2,3"], "equal lengths"),
        (["eval", "--eps", "2", "--rho", "0", "--z", "0", "--zp", "0"], "coincide"),
        ([*EVAL, "--eps", "-10+1j"], "--eps: gain medium"),
        (EVAL, "--eps --k-m is required"),
        ([*EVAL, "--k-m", "-1+1j"], "--k-m must have Re >= 0 and Im <= 0"),
        ([*EVAL, "--k-m", "1e200"], "--k-m: k_m must have |k_m| <= 1e+06 * k_p"),
        ([*EVAL, "--eps", "2", "--rho", ""], "--rho: empty list"),
        ([*EVAL, "--eps", "2", "--rho", "1,,2"], "--rho: empty entry in '1,,2'"),
        ([*EVAL, "--eps", "2", "--rho", "1,nan"], "--rho: must be a finite number, got 'nan' in '1,nan'"),
        ([*EVAL, "--eps", "2", "--rho", "0:1:0"], "--rho: count in '0:1:0' must be at least 1"),
        ([*EVAL, "--eps", "2", "--rho", "1e300"], "--rho: rho must be at most 1e+03 / max(k_p, |k_m|) = 707.1"),
        ([*EVAL, "--eps", "2", "--rho", "0:1:10000000000"], "--rho: 10000000000 points in '0:1:10000000000' need about"),
        ([*EVAL, "--eps", "2", "--p", "30"], "--p: p must be in 1 .. 12, got 30"),
        ([*EVAL, "--eps", "2", "--threads", "0"], "--threads: must be at least 1, got 0"),
        ([*MAP, "--zp", "nan", "--out", "x"], "--zp: must be a finite number, got 'nan'"),
        ([*MAP, "--zp", "-inf", "--out", "x"], "--zp: must be a finite number, got '-inf'"),
        ([*MAP, "--zp", "0.5", "--out", "x"], "--zp must be <= 0 (the source is in the lower medium), got 0.5"),
        ([*MAP, "--nrho", "1", "--out", "x"], "--nrho: must be at least 2, got 1"),
        ([*MAP, "--component", "Q", "--out", "x"], "--component must be one of U, V, W, W_P, V_PM, W_M, got 'Q'"),
        ([*MAP, "--out", ""], "--out is empty"),
        ([*MAP, "--out", "/no/such/folder/map"], "--out: folder '/no/such/folder' does not exist"),
        ([*MAP, "--out", "/no/such/folder/"], "--out: folder '/no/such/folder/' does not exist"),
        # /proc takes no new files, even from root (for whom a read-only mode is no obstacle).
        ([*MAP, "--out", "/proc/quenloc-map"], "--out: cannot write to '/proc'"),
        # Refused at once, before any allocation.
        ([*MAP, "--nrho", "100000000", "--nz", "100000", "--out", "x"], "--nrho 100000000 x --nz 100000: 1e+13 points need about"),
        ([*MAP, "--quantity", "E2", "--out", "x"], "--quantity E2 is a dipole's field: give --dipole as well"),
        ([*MAP, "--plane", "xy", "--out", "x"], "--plane xy maps the field of a dipole: give --dipole as well"),
        ([*MAP, "--dipole", "z", "--component", "E", "--quantity", "re", "--out", "x"],
         "--quantity re needs one component of the vector E"),
        ([*MAP, "--dipole", "0,0,0", "--out", "x"], "the dipole moment must not be zero"),
        (["frobnicate"], "invalid choice"),
    ],
)
def test_bad_input_is_one_line_naming_the_option_and_exit_status_2(args, words):
    out = run(*args)
    assert out.returncode == 2
    assert words in one_line(out.stderr)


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
    settings = json.loads(str(data["settings"]))
    assert settings["p"] is None and settings["rtol"] == 1e-10
    r = np.hypot(rho[:, None], z[None, :] + 0.2)
    err = np.abs(vals[:, :, 0] - np.exp(-1j * r) / r) / np.abs(1 / r)
    assert err.max() < 1e-10
    assert sorted(p.name for p in tmp_path.iterdir()) == ["equal.npz", "equal.png"]


@pytest.mark.parametrize("plane", [["--plane", "rz", "--azimuth", "30", "--nrho", "9", "--nz", "5"],
                                   ["--plane", "xy", "--height", "0.4", "--rho-max", "3", "--nxy", "7"]],
                         ids=["rz", "xy"])
def test_dipole_map_for_equal_media_is_the_homogeneous_dipole_field(tmp_path, plane):
    """E of a tilted dipole, in units of k_p^3 |p| / (4 pi eps0 eps_p): 4 pi G p / |p|
    with the closed form of G, lengths in 1/k_p."""
    prefix = tmp_path / "dipole"
    out = run("map", "--k-m", "1", "--zp", "-0.2", "--dipole", "1,0,1j", "--component", "Ez", "--quantity", "re",
              *plane, "--out", str(prefix))
    assert out.returncode == 0, out.stderr
    data = np.load(str(prefix) + ".npz")
    E = data["E"]
    if plane[1] == "rz":
        a = np.radians(30.0)
        rho, z = np.meshgrid(data["rho"], data["z"], indexing="ij")
        d = np.stack([rho * np.cos(a), rho * np.sin(a), z + 0.2], axis=-1)
    else:
        x, y = np.meshgrid(data["x"], data["y"], indexing="ij")
        d = np.stack([x, y, np.full_like(x, 0.6)], axis=-1)
    R = np.linalg.norm(d, axis=-1)[..., None]
    u, q = d / R, 1j / R
    p = np.array([1.0, 0.0, 1j]) / np.sqrt(2.0)
    up = (u * p).sum(axis=-1)[..., None]
    ref = np.exp(-1j * R) / R * ((1 - q + q * q) * p - (1 - 3 * q + 3 * q * q) * u * up)
    assert E.shape == ref.shape
    assert np.abs(E - ref).max() < 1e-9 * np.abs(ref).max()


@pytest.mark.parametrize("quantity", ["abs", "phase"])
def test_a_component_zero_everywhere_is_drawn_as_a_note_without_a_colour_scale(tmp_path, quantity):
    from quenloc import cli

    prefix = tmp_path / "equal"
    out = run("map", "--eps", "1", "--zp", "-0.2", "--nrho", "13", "--nz", "7", "--component", "W",
              "--quantity", quantity, "--out", str(prefix))
    assert out.returncode == 0, out.stderr
    # The closing line: the computation and the writing, each labelled and timed.
    assert re.fullmatch(r"computed 91 points in \d+\.\d\d s \([\d,]+ points/s, column method, \d+ threads?\); "
                        rf"wrote {re.escape(str(prefix))}\.npz and {re.escape(str(prefix))}\.png in \d+\.\d\d s",
                        out.stdout.strip()), out.stdout
    assert Path(str(prefix) + ".png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    data = np.load(str(prefix) + ".npz")
    vals = data["values"]
    assert not vals[:, :, [2, 3, 5]].any() and np.abs(vals[:, :, [0, 1, 4]]).min() > 0  # equal media: W, W_P, W_M vanish

    def drawn(c):
        fig = cli.map_figure(data["rho"], data["z"], -0.2, vals[:, :, c], title="t", quantity=quantity,
                             component=cli.COMPONENTS[c])
        return len(fig.axes), [t.get_text() for ax in fig.axes for t in ax.texts]

    axes, texts = drawn(2)
    assert axes == 1 and "W is identically zero here" in texts  # no colour bar, a note instead
    axes, texts = drawn(0)
    assert axes == 2 and not any("zero" in t for t in texts)  # the map and its colour bar


@pytest.mark.parametrize("out, stem", [("sub/", "sub/quenloc_map"), ("sub/field.npz", "sub/field")])
def test_map_writes_into_a_folder_and_gives_the_files_the_umask_modes(tmp_path, out, stem):
    (tmp_path / "sub").mkdir()
    done = run(*MAP, "--out", str(tmp_path / out), preexec_fn=lambda: os.umask(0o027))
    assert done.returncode == 0, done.stderr
    written = sorted(tmp_path.joinpath("sub").iterdir())
    assert [p.name for p in written] == [Path(stem).name + ".npz", Path(stem).name + ".png"]
    assert all(p.stat().st_mode & 0o777 == 0o640 for p in written)  # not the 0600 of a temporary file
    assert str(tmp_path / stem) + ".npz" in done.stdout


def test_a_failed_write_is_one_line_exit_status_1_and_leaves_nothing(tmp_path):
    # Files are capped at 16 kB (as a full disk would stop them): the check before computing
    # passes, the map's files do not.
    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (16_000, 16_000))

    out = run(*MAP, "--nrho", "30", "--nz", "30", "--out", str(tmp_path / "m"), preexec_fn=small_files)
    assert out.returncode == 1
    assert one_line(out.stderr) == f"quenloc: error: --out: cannot write '{tmp_path / 'm.npz'}': File too large; no files were written"
    assert list(tmp_path.iterdir()) == []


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


def test_main_job_draws_every_map_and_finds_the_plasmon(tmp_path):
    # The main job on a small grid for the six integrals (the dipoles' maps keep their size).
    script = Path(__file__).resolve().parents[1] / "examples" / "near_field_maps.py"
    done = subprocess.run([sys.executable, str(script), "--out", str(tmp_path), "--nrho", "24", "--nz", "12",
                           "--sample", "20"], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    names = {p.name for p in tmp_path.iterdir()}
    for stem in ["map_glass", "map_metal"] + [f"dipole_{d}_{m}" for d in "zx" for m in ("glass", "metal")]:
        assert {stem + ".npz", stem + ".png"} <= names
    assert "plasmon_metal.png" in names
    worst = [float(w) for w in re.findall(r"  (\S+) \(on \d+ points\)", done.stdout)]
    assert len(worst) == 2 and max(worst) < 1e-9
    # Read off the map over rho 15..30 the plasmon still beats with the space wave: a percent, not better.
    spp = float(re.search(r"relative difference (\S+)\)", done.stdout).group(1))
    assert spp < 1e-2
