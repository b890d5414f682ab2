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


@pytest.mark.parametrize("command", [[], ["info"], ["eval"], ["map"], ["rates"], ["pattern"]])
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
FIELD = ["eval", "--eps", "2", "--dipole", "z", "--source", "0,0,0.5", "--x", "0", "--y", "0", "--z", "1"]
RATES = ["rates", "--eps", "-10-1j", "--nz", "5"]
PATTERN = ["pattern", "--eps", "2.25", "--dipole", "z", "--z", "0.1", "--out", "x"]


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
        ([*EVAL, "--eps", "2", "--rho", "1e300"], "--rho: rho must be at most 1e+08 / max(k_p, |k_m|) = 7.071e+07"),
        ([*EVAL, "--eps", "2", "--rho", "0:1:10000000000"], "--rho: 10000000000 points in '0:1:10000000000' need about"),
        ([*EVAL, "--eps", "2", "--p", "30"], "--p: p must be in 1 .. 12, got 30"),
        ([*EVAL, "--eps", "2", "--threads", "0"], "--threads: must be at least 1, got 0"),
        ([*EVAL, "--eps", "2", "--threads", "3000000000"], "--threads: n_threads must be at most 2147483647"),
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
        ([*MAP, "--dipole", "x", "--uniform", "--out", "x"], "--uniform is for --plane xy"),
        (["frobnicate"], "invalid choice"),
        # eval of a dipole's field
        ([*EVAL, "--eps", "2", "--field", "H"], "--field is for a dipole's field: give --dipole as well"),
        (["eval", "--eps", "2", "--rho", "1", "--z", "1"], "the following arguments are required: --zp"),
        ([*FIELD, "--rho", "1"], "--rho is for the six integrals"),
        (["eval", "--eps", "2", "--dipole", "z", "--x", "0", "--y", "0", "--z", "1"], "--dipole needs --source"),
        ([*FIELD, "--source", "0,0"], "--source: give the point as 'x,y,z', got '0,0'"),
        ([*FIELD, "--z", "0.5"], "--x, --y, --z: r and r_source coincide"),
        ([*FIELD, "--z", "1e300"], "--x, --y, --z: the heights z of r must be at most"),
        ([*FIELD, "--x", "0,1", "--y", "0,1,2"], "--x, --y and --z must have equal lengths or length 1"),
        ([*FIELD, "--field", "B"], "--field: invalid choice: 'B'"),
        # rates
        ([*RATES, "--z", "0,1"], "--z gives the heights; it does not go with --nz"),
        (["rates", "--eps", "2", "--z", "0,1"], "--z: z must be nonzero"),
        (["rates", "--eps", "-10-1j", "--z", "-1"], "--z: heights below the interface (an emitter inside the lower "
                                                     "medium) need a lossless lower medium"),
        (["rates", "--eps", "2", "--z-min", "-1", "--z-max", "1"], "--z-min and --z-max must be nonzero and on one side"),
        (["rates", "--eps", "2", "--z-min", "2", "--z-max", "1"], "--z-min must be below --z-max, got 2 and 1"),
        (["rates", "--eps", "2", "--z", "1e300"], "--z: |z| must be at most 1e+06"),
        ([*RATES, "--rtol", "1"], "--rtol: rtol must be in 1e-12 .. 0.01, got 1.0"),
        ([*RATES, "--threads", "0"], "--threads: must be at least 1, got 0"),
        ([*RATES, "--nz", "1e12"], "--nz 1000000000000: 1000000000000 heights need about"),
        ([*RATES, "--orientation", "diagonal"], "--orientation: invalid choice: 'diagonal'"),
        ([*RATES, "--out", "/no/such/folder/r"], "--out: folder '/no/such/folder' does not exist"),
        # pattern
        ([*PATTERN, "--z", "0"], "--z: z must be nonzero"),
        (["pattern", "--eps", "-10-1j", "--dipole", "z", "--z", "-0.1", "--out", "x"],
         "--z: z < 0 puts the dipole into the lower medium, which must then be lossless"),
        ([*PATTERN, "--bfp", "1.6"], "--bfp: na must be within (0, n) with n = 1.5"),
        ([*PATTERN, "--eps", "-10-1j", "--bfp", "0.5"], "--medium: medium='lower' needs a transparent lower medium"),
        ([*PATTERN, "--pixels", "5"], "--pixels is for the back focal plane: give --bfp NA as well"),
        ([*PATTERN, "--dipole", "0,0,0"], "--dipole: the dipole moment must not be zero"),
        ([*PATTERN, "--nangles", "3"], "--nangles: must be at least 8, got 3"),
        (PATTERN[:-2], "the following arguments are required: --out"),
        # map on either side of the interface
        ([*MAP, "--z-min", "-1", "--out", "x"], "--z-min must be >= 0 for the six integrals"),
        ([*MAP, "--part", "scattered", "--out", "x"], "--part is for a dipole's field (--dipole)"),
        ([*MAP, "--dipole", "z", "--zp", "0.5", "--z-min", "-1", "--z-max", "2", "--nz", "3", "--out", "x"],
         "the grid's point at rho = 0, z = 0.5 meets the source (--zp)"),
        ([*MAP, "--dipole", "z", "--zp", "0.5", "--z-min", "2", "--z-max", "1", "--out", "x"],
         "--z-max must be above --z-min (2), got 1"),
        (["map", "--eps", "2", "--dipole", "z", "--zp", "0.3", "--plane", "xy", "--height", "0.3", "--nxy", "5",
          "--out", "x"], "--height equals --zp: the middle point of an odd --nxy would meet the source"),
        (["map", "--eps", "2", "--dipole", "z", "--zp", "0.3", "--plane", "xy", "--height", "1", "--z-min", "0",
          "--out", "x"], "--z-min is for --plane rz"),
        # --layer: EPS:THICKNESS split at the last colon, top down
        ([*RATES, "--layer", "2.25"], "--layer: expected EPS:THICKNESS, got '2.25'"),
        ([*RATES, "--layer", "2.25:"], "--layer: expected EPS:THICKNESS, got '2.25:'"),
        ([*RATES, "--layer", "-10-1j:0.5:1"], "--layer: EPS of '-10-1j:0.5:1' is not a complex number"),
        ([*RATES, "--layer", "inf:1"], "--layer: must be a finite complex number, got 'inf' in 'inf:1'"),
        ([*RATES, "--layer", "2:-1"], "--layer: the thickness must be >= 0, got -1 in '2:-1'"),
        ([*RATES, "--layer", "2:nan"], "--layer: must be a finite number, got 'nan' in '2:nan'"),
        ([*RATES, "--layer", "2+1j:1"], "--layer: layer 1 (top down): eps = (2+1j) is a gain medium"),
        ([*RATES, *["--layer", "2:0.1"] * 17], "--layer: a stack has at most 16 layers, got 17"),
        ([*RATES, "--layer", "gold:45"], "--layer: a material needs --wavelength, got 'gold'"),
        (["rates", "--eps", "2", "--layer", "3:1", "--z", "0.5,-0.5"], "--z: an emitter at z = -0.5 lies inside "
                                                                      "the stack of layers (-1 < z < 0, in 1/k_p)"),
        ([*FIELD, "--layer", "3:1", "--source", "0,0,-0.5"], "--source: the dipole at z = -0.5 lies inside the stack"),
        ([*MAP, "--layer", "3:1", "--dipole", "z", "--zp", "-0.5", "--out", "x"],
         "--zp: the source at z = -0.5 lies inside the stack"),
        (["map", "--eps", "2", "--layer", "3:1", "--dipole", "z", "--zp", "0.5", "--plane", "xy", "--height", "-0.2",
          "--out", "x"], "--height: the plane at z = -0.2 lies inside the stack"),
        ([*EVAL, "--eps", "2", "--layer", "3:1"], "--layer: the six integrals are those of two media"),
        ([*MAP, "--wavelength", "500", "--out", "x"], "--wavelength: the six integrals are those of two media"),
        (["eval", "--eps", "gold", "--rho", "1", "--z", "1", "--zp", "-1"], "--eps: a material needs --wavelength"),
        # --wavelength and materials
        ([*RATES, "--eps", "gold"], "--eps: a material needs --wavelength, got 'gold'"),
        ([*RATES, "--eps-upper", "silver"], "--eps-upper: a material needs --wavelength"),
        ([*RATES, "--unit", "um"], "--unit is the unit of --wavelength: give --wavelength as well"),
        ([*RATES, "--eps", "gld", "--wavelength", "600"], "--eps: not a complex number: 'gld'"),
        (["rates", "--eps", "nosuch.csv", "--wavelength", "600", "--z", "1"], "--eps: 'nosuch.csv' is neither a "
                                                                            "shipped material"),
        (["rates", "--eps", "gold", "--wavelength", "300", "--z", "10"],
         "--eps: gold: wavelength 300 nm is outside the range where the model holds (400 nm to 2000 nm)"),
        (["rates", "--eps", "2", "--layer", "Au:45", "--wavelength", "2.5", "--unit", "um", "--z", "10"],
         "--layer: gold: wavelength 2500 nm is outside the range"),
        (["rates", "--eps", "2", "--eps-upper", "silver", "--wavelength", "600", "--z", "10"],
         "--eps-upper: eps_upper must be real and > 0 (a lossless medium above) at every wavelength"),
        ([*RATES, "--wavelength", ""], "--wavelength: empty"),
        ([*RATES, "--wavelength", "abc"], "--wavelength: not a number: 'abc'"),
        ([*RATES, "--wavelength", "0,500"], "--wavelength: wavelengths must be > 0, got 0 in '0,500'"),
        ([*RATES, "--wavelength", "400:800"], "--wavelength: '400:800' is not START:STOP:STEP"),
        ([*RATES, "--wavelength", "400:300:2"], "--wavelength: STOP must not be below START in '400:300:2'"),
        ([*RATES, "--wavelength", "400:800:0"], "--wavelength: the step must be > 0, got 0 in '400:800:0'"),
        ([*RATES, "--wavelength", "1:1e9:1"], "--wavelength: '1:1e9:1' gives 1e+09 wavelengths, more than the 10000"),
        ([*RATES, "--wavelength", "400:800:100", "--unit", "cm"], "--unit: invalid choice: 'cm'"),
        # several wavelengths: a spectrum at one height; one wavelength elsewhere
        ([*RATES, "--wavelength", "400:800:100"], "--nz: a spectrum (several wavelengths) is computed at one height"),
        (["rates", "--eps", "2", "--wavelength", "400:800:100"], "--wavelength: a spectrum (several wavelengths) is "
                                                                "computed at one height: give it as --z H"),
        (["rates", "--eps", "2", "--wavelength", "400:800:100", "--z", "1,2"], "--z: a spectrum (several "
                                                                              "wavelengths) is computed at one height, "
                                                                              "got 2 heights"),
        ([*PATTERN, "--wavelength", "500,600"], "--wavelength: the pattern takes one wavelength, got 2"),
        ([*MAP, "--dipole", "z", "--wavelength", "500,600", "--out", "x"],
         "--wavelength: the map takes one wavelength"),
        ([*FIELD, "--wavelength", "500:600:50"], "--wavelength: eval takes one wavelength, got 3"),
        ([*MAP, "--dipole", "z", "--layer", "3:1", "--scheduler", "tcp://localhost:1", "--out", "x"],
         "--scheduler does not go with --layer or --wavelength"),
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
    from quenloc import COMPONENTS, _figures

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
        fig = _figures.map_figure(data["rho"], data["z"], -0.2, vals[:, :, c], title="t", quantity=quantity,
                                  component=COMPONENTS[c])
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


# ----------------------------------------------------------------------------
# Ctrl-C while map writes its files


def _lines_in(call) -> int:
    """The number of lines Python executes in `call()`."""
    count = [0]

    def tracer(frame, event, arg):
        count[0] += event == "line"
        return tracer

    sys.settrace(tracer)
    try:
        call()
    finally:
        sys.settrace(None)
    return count[0]


def _interrupted_runs(call, moments):
    """For each n in `moments` run `call()` with a real SIGINT raised at the n-th
    line that Python executes in it; yield (hit, the exception that came out or
    None)."""
    for n in moments:
        count, hit = [0], [False]

        def tracer(frame, event, arg):
            if event == "line":
                count[0] += 1
                if count[0] == n:
                    hit[0] = True
                    signal.raise_signal(signal.SIGINT)
            return tracer

        error = None
        sys.settrace(tracer)
        try:
            call()
        except BaseException as exc:  # the interrupt is what is under test
            error = exc
        finally:
            sys.settrace(None)
        yield hit[0], error


@pytest.mark.parametrize("png", ["bytes", "figure"])
def test_ctrl_c_at_any_moment_of_writing_is_exit_status_130_and_leaves_no_file(tmp_path, png):
    """A real SIGINT at every line executed while the .npz (several arrays, as a
    dipole's map has) and a PNG are written and the pair renamed (for the drawn
    figure, whose lines are mostly matplotlib's, at 16 of them): each ends as
    status 130 with no file, or, once both files are in place, with both whole
    and a message that says so; no interrupt is lost or dropped by a finalizer.
    np.savez, interrupted in its ZIP bookkeeping, raised its own error in the
    interrupt's place ("Can't close the ZIP file ...", status 2), and renames
    or temporaries interrupted half-way left files behind."""
    import argparse
    import contextlib
    import gc

    from quenloc import _figures, _outputs, cli

    signal.signal(signal.SIGINT, signal.default_int_handler)
    arrays = {"x": np.linspace(-1, 1, 9), "E": np.ones((9, 9, 3), complex), "plane": "xy",
              "integral_names": np.array(["a", "b"]), "settings": json.dumps({"rtol": 1e-10})}
    rho, z = np.linspace(0, 4, 9), np.linspace(0, 2, 5)
    field = np.exp(-1j * rho[:, None]) / (1.0 + z[None, :])

    def draw(tmp):
        if png == "bytes":
            Path(tmp).write_bytes(b"\x89PNG")
        else:
            _figures.map_figure(rho, z, -0.1, field, title="t", quantity="abs", component="U").savefig(tmp, format="png")

    written = []

    def write():
        _outputs.write_all_or_nothing([(tmp_path / "m.npz", lambda tmp: _outputs.write_npz(tmp, arrays)),
                                       (tmp_path / "m.png", draw)], 0o644, written=written)

    def clear():
        written.clear()
        for p in tmp_path.iterdir():
            p.unlink()

    write()  # first imports and caches, then a run as the interrupted ones go
    clear()
    lines = _lines_in(write)
    clear()
    moments = range(1, lines + 1) if png == "bytes" else np.linspace(1, lines, 16).astype(int)
    nothing, dropped = 0, []
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: dropped.append(f"{u.exc_value!r} in {u.object!r}")
    try:
        for hit, error in _interrupted_runs(write, moments):
            if not hit:  # past the last line of this run
                continue
            assert error is not None, "an interrupt was lost"
            stderr = io.StringIO()
            with contextlib.redirect_stderr(stderr):
                status = cli._failure(error, argparse.Namespace(map_written=list(written)))
            assert status == 130, f"{error!r} ended as status {status}: {stderr.getvalue()}"
            names = sorted(p.name for p in tmp_path.iterdir())
            if names == []:
                nothing += 1
                assert stderr.getvalue() == "quenloc: interrupted; no files were written\n"
            else:
                assert names == ["m.npz", "m.png"] and written == [str(tmp_path / n) for n in names]
                assert stderr.getvalue() == f"quenloc: interrupted after {written[0]} and {written[1]} were written\n"
                assert np.load(tmp_path / "m.npz")["E"].shape == (9, 9, 3)
                clear()
        error = None
        gc.collect()  # what an interrupted writer left behind is finalized now
    finally:
        sys.unraisablehook = previous_hook
    assert dropped == []  # e.g. "Exception ignored in ZipFile.__del__", or an interrupt dropped there
    assert nothing > 0.9 * len(moments)


SLOW_WRITER = """
import sys, time
import numpy as np
from matplotlib.figure import Figure
from quenloc import _figures, _maps, _outputs, cli

# The map's values at once, a small picture, and a slow disk: the time goes to writing the .npz.
_maps.compute_map = lambda k_p, k_m, rho, z, zp, **options: np.full((rho.size, z.size, 6), 1 + 1j)
_figures.map_figure = lambda *args, **kwargs: Figure(figsize=(1, 1))
write = _outputs._Polled.write
started = []

def slow(self, data):
    if not started:
        started.append(print("writing", file=sys.stderr, flush=True))
    time.sleep(0.05)
    return write(self, data)

_outputs._Polled.write = slow
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("delay", [0.0, 0.07, 0.3])
def test_ctrl_c_while_map_writes_its_npz_exits_130_and_leaves_nothing(tmp_path, delay):
    proc = subprocess.Popen([sys.executable, "-c", SLOW_WRITER, *MAP, "--nrho", "1000", "--nz", "1000",
                             "--out", str(tmp_path / "m")], stderr=subprocess.PIPE, text=True)
    assert proc.stderr.readline() == "writing\n"
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    err = proc.stderr.read()
    assert proc.wait(timeout=60) == 130
    assert one_line(err) == "quenloc: interrupted; no files were written"
    assert list(tmp_path.iterdir()) == []


# ----------------------------------------------------------------------------
# What the pictures say


def _bar_and_notes(fig):
    mesh = fig.axes[0].collections[0]
    return mesh.colorbar, " ".join(t.get_text() for ax in fig.axes for t in ax.texts)


RHO, Z = np.linspace(0.0, 10.0, 41), np.linspace(0.0, 5.0, 21)
WAVE = np.cos(RHO[:, None] - Z[None, :])  # within +-1 everywhere
RAMP = np.repeat(np.linspace(0.1, 1.1, 41)[:, None], 21, axis=1)  # 0.1 along rho = 0, 1.1 along rho = 10


def _with(value, i, j, base=WAVE):
    data = base.copy()
    data[i, j] = value
    return data


@pytest.mark.parametrize(
    "data, quantity, limits, extend, words",
    [
        # A spike of 1242 at the point nearest the source, on the automatic scale of a real part.
        (_with(1242.0, 0, 0), "re", {}, "max", [r"$1.24\times10^{3}$ near the source"]),
        (_with(-1242.0, 0, 0), "re", {}, "min", [r"$-1.24\times10^{3}$ near the source"]),
        (_with(-7.5, 40, 20, _with(1242.0, 0, 0)), "re", {}, "both",
         [r"$-7.5$ at $\rho = 10$, $z = 5$ and $1.24\times10^{3}$ near the source"]),
        # Limits given: the modulus cut above, and below.
        (RAMP, "abs", {"vmax": 0.5}, "max", [r"clipped to $0.1$ … $0.5$: the values reach $1.1$ at $\rho = 10$, $z = 0$"]),
        (RAMP, "abs", {"vmin": 0.5}, "min", ["clipped to $0.5$ … $1.1$: the values reach $0.1$ near the source"]),
        # Within the scale: no mark.
        (RAMP, "abs", {}, "neither", None),
        (WAVE, "re", {"vmin": -2.0, "vmax": 2.0}, "neither", None),
        (WAVE, "phase", {}, "neither", None),
    ],
    ids=["spike-above", "spike-below", "both-ends", "vmax", "vmin", "modulus", "limits-wide", "phase"],
)
def test_a_clipped_colour_scale_is_marked_on_the_bar_and_in_a_note(data, quantity, limits, extend, words):
    from quenloc import _figures

    fig = _figures.plane_figure(RHO, Z, data, quantity=quantity, label="L", title="t", plane="rz", zp=-0.1, **limits)
    bar, notes = _bar_and_notes(fig)
    assert bar.extend == extend
    if words is None:
        assert "clipped" not in notes
    else:
        assert "colour scale clipped" in notes
        for w in words:
            assert w in notes, notes


def test_the_automatic_scale_weighs_area_not_points_on_a_grid_finer_near_the_source():
    """The xy plane's grid is finer near the source: a percentile over its
    points would be one of the source's spike and wash the waves out."""
    from quenloc import _figures, _maps

    x = _maps.xy_axis(10.0, 61, 0.2)
    r = np.hypot(x[:, None], x[None, :])
    data = np.cos(r) + 50.0 * (r < 0.5)  # waves of amplitude 1, a spike over a disc of radius 0.5 (0.2 % of the area)
    assert (r < 0.5).mean() > 0.005  # more than 0.5 % of the points
    bar, notes = _bar_and_notes(_figures.plane_figure(x, x, data, quantity="re", label="L", title="t", plane="xy",
                                                      zp=-0.1, height=0.1))
    assert 0.9 < bar.norm.vmax < 1.01 and bar.extend == "max"
    assert r"reach $51$ above the source" in notes


@pytest.mark.parametrize("n", [2, 3, 8, 61, 139])
@pytest.mark.parametrize("depth", [0.0, 0.2, 1.0, 50.0])
def test_the_xy_grid_is_finer_near_the_source_symmetric_and_spans_the_plane(n, depth):
    from quenloc import _maps

    x = _maps.xy_axis(10.0, n, depth)
    step = np.diff(x)
    assert x.size == n and x[0] == -10.0 and x[-1] == 10.0 and np.all(step > 0)
    assert np.array_equal(x, -x[::-1])
    if n % 2:
        assert x[n // 2] == 0.0  # above the source
    uniform = 20.0 / (n - 1)
    if depth / 4 >= uniform or depth == 0:  # a source in the plane: no near-field scale to resolve
        assert np.allclose(step, uniform)
    elif n > 8:
        middle = step[(n - 1) // 2]
        assert abs(middle - depth / 4) < 0.01 * depth  # depth/4 at the centre
        assert np.all(np.diff(step[(n - 1) // 2:]) >= -1e-12)  # widening outwards


def test_a_source_in_the_plane_xy_between_the_points_is_mapped(tmp_path):
    # --zp 0 and --height 0 with an even --nxy: no point meets the source.
    out = run("map", "--eps", "2", "--zp", "0", "--dipole", "z", "--plane", "xy", "--height", "0", "--nxy", "6",
              "--rho-max", "2", "--out", str(tmp_path / "m"))
    assert out.returncode == 0 and out.stderr == "", out.stderr
    data = np.load(tmp_path / "m.npz")
    assert np.allclose(np.diff(data["x"]), 0.8) and np.isfinite(data["E"]).all()


@pytest.mark.parametrize(
    "args, words",
    [
        # The corner of the grid is fine; its first column, 1e-30 from the source on the interface, is not.
        (["--zp", "0", "--rho-min", "1e-30", "--nrho", "5", "--nz", "5"],
         "source and observer nearly coincide (rho=1e-30, z=0, zp=0)"),
        # The points next to the source, 3.5e-21 from it, are too close; the corners, 1.4e-18 away, are not.
        (["--zp", "0", "--dipole", "z", "--plane", "xy", "--height", "0", "--nxy", "400", "--rho-max", "1e-18"],
         "source and observer nearly coincide (rho=3.54e-21, z=0, zp=0)"),
    ],
    ids=["rz", "xy"],
)
def test_map_checks_every_point_of_its_grid_before_computing(tmp_path, monkeypatch, capsys, args, words):
    from quenloc import _maps, cli

    def never(*a, **kw):
        raise AssertionError("computed before every point was checked")

    monkeypatch.setattr(_maps, "compute_map", never)
    monkeypatch.setattr(_maps, "compute_points", never)
    status = cli.main(["map", "--eps", "2", *args, "--no-progress", "--out", str(tmp_path / "m")], out=io.StringIO())
    assert status == 2
    assert words in one_line(capsys.readouterr().err)
    assert list(tmp_path.iterdir()) == []


def test_uniform_xy_grid_is_equally_spaced(tmp_path):
    out = run("map", "--eps", "2", "--zp", "-0.1", "--dipole", "x", "--plane", "xy", "--height", "0.1",
              "--rho-max", "2", "--nxy", "5", "--uniform", "--out", str(tmp_path / "m"))
    assert out.returncode == 0, out.stderr
    data = np.load(tmp_path / "m.npz")
    assert np.array_equal(data["x"], np.linspace(-2, 2, 5)) and np.array_equal(data["y"], data["x"])


@pytest.mark.parametrize(
    "c, text",
    [(2.25, "2.25"), (-10 - 1j, "-10 - i"), (0.1579 - 3.166j, "0.1579 - 3.166i"), (1j, "i"), (-2j, "-2i"),
     (3 + 0.5j, "3 + 0.5i"), (-1, "-1")],
)
def test_complex_numbers_are_written_as_a_physicist_writes_them(c, text):
    from quenloc import _figures

    assert _figures.tex_complex(c) == text


@pytest.mark.parametrize(
    "args, says",
    [
        ([], [r"$|U|$ above a lossy metal ($\varepsilon = -10 - i$), source at $z' = -0.1/k_p$"]),
        (["--component", "V_PM", "--quantity", "re"], [r"$\mathrm{Re}\,V\_PM$ above a lossy metal"]),
        (["--eps-upper", "2.25"], [r"$|U|$ in a dielectric ($\varepsilon_p = 2.25$) above a lossy metal "
                                   r"($\varepsilon_m = -10 - i$)" "\n" r"source at $z' = -0.1/k_p$"]),
        (["--dipole", "z", "--component", "Ez", "--quantity", "re"],
         [r"$\mathrm{Re}\,E_z$ of a vertical dipole at $z' = -0.1/k_p$ in a lossy metal ($\varepsilon = -10 - i$)"
          "\n" "in vacuum above it, in the $x$–$z$ plane through the dipole"]),
        (["--dipole", "x", "--plane", "xy", "--height", "0.1"],
         [r"$|E|^2$ of a horizontal dipole along $x$ at $z' = -0.1/k_p$", r"in the plane $z = 0.1/k_p$"]),
        (["--dipole", "1,1j,0", "--azimuth", "30"],
         [r"a dipole $\mathbf{p} \propto (1, i, 0)$", "in the vertical plane through the dipole at azimuth 30°"]),
    ],
    ids=["U", "V_PM", "dielectric-above", "vertical-dipole", "horizontal-dipole", "rotating-dipole"],
)
def test_titles_say_what_is_drawn_in_words_and_symbols(tmp_path, monkeypatch, args, says):
    from quenloc import _figures, cli

    titles = []
    figure = _figures.plane_figure
    monkeypatch.setattr(_figures, "plane_figure", lambda *a, **kw: titles.append(kw["title"]) or figure(*a, **kw))
    grid = ["--nxy", "5"] if "xy" in args else ["--nrho", "5", "--nz", "5"]
    status = cli.main(["map", "--eps", "-10-1j", "--zp", "-0.1", *grid, *args, "--out", str(tmp_path / "m")],
                      out=io.StringIO())
    assert status == 0  # the PNG was drawn, so its mathtext parses
    (title,) = titles
    for words in says:
        assert words in title, title
    assert not re.search(r"\beps\b|-10-1j|; (abs|re)$", title)  # no option names or values as typed


def test_the_sources_label_is_off_the_interface_line():
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    from quenloc import _figures

    fig = _figures.plane_figure(RHO, Z, RAMP, quantity="abs", label="L", title="t", plane="rz", zp=-0.1)
    FigureCanvasAgg(fig).draw()
    ax = fig.axes[0]
    label = next(t for t in ax.texts if t.get_text().startswith("source"))
    box = label.get_window_extent().transformed(ax.transData.inverted())
    assert box.y1 < 0.0 and box.y0 > ax.get_ylim()[0]  # within the lower medium's band, below z = 0


def _imported_modules(path: Path) -> set:
    """The quenloc modules a source file imports (relative imports, also inside functions)."""
    import ast

    names = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            names |= {node.module} if node.module else {a.name for a in node.names}
    return names


def test_the_command_lines_modules_import_one_way_down():
    """cli -> _maps, _figures, _outputs -> the rest: the three do not import
    one another, and nothing imports cli (the main job, benchmarks and tests
    use the three as a library without the command line's state)."""
    import quenloc

    package = Path(quenloc.__file__).parent
    imports = {p.stem: _imported_modules(p) for p in package.glob("*.py")}
    assert {"_maps", "_figures", "_outputs"} <= imports["cli"]
    assert [m for m, names in imports.items() if "cli" in names] == []
    for m in ("_maps", "_figures", "_outputs"):
        assert imports[m] & {"cli", "_maps", "_figures", "_outputs"} == set(), m


# ----------------------------------------------------------------------------
# An emitter: rates and pattern; a dipole's field at points; maps on either side


def _homogeneous_dipole(d, p, k=1.0):
    """E and H of the unit dipole p in an unbounded medium of wavenumber k (units
    of k_p) at offsets d, in the units of the command line: 4 pi G0 p and
    4 pi i (curl G0) p with G0 = (I + grad grad / k^2) exp(-ikR) / (4 pi R)."""
    R = np.linalg.norm(d, axis=-1)[..., None]
    u, q = d / R, 1j / (k * R)
    up = (u * p).sum(axis=-1)[..., None]
    g = np.exp(-1j * k * R) / R
    E = g * ((1 - q + q * q) * p - (1 - 3 * q + 3 * q * q) * u * up)
    H = 1j * np.cross(-(1j * k + 1 / R) * g * u, p)
    return E, H


RATE_CASES = {
    # Equal media: nothing reflected, half the power up and half down (closed form).
    "equal": ["--eps", "1"],
    # In units of 1/k_p the rates depend on k_m = n_lower / n_upper alone: these two are one case.
    "glass-over-vacuum": ["--eps-upper", "2.25", "--eps", "9"],
    "k_m": ["--k-m", "2"],
    "metal": ["--eps", "-10-1j"],
}


@pytest.mark.parametrize("fmt", ["csv", "json", "table"])
@pytest.mark.parametrize("case", list(RATE_CASES))
def test_rates_are_decay_rates_in_the_units_of_the_command_line(case, fmt):
    import quenloc

    z = [-0.7, 0.05, 0.5, 5.0] if case != "metal" else [0.05, 0.5, 5.0]
    out = run("rates", *RATE_CASES[case], "--z", ",".join(map(str, z)), "--error", "--format", fmt)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    if fmt == "csv":
        table = {k: np.array([float(r[k]) for r in csv.DictReader(io.StringIO(out.stdout))])
                 for k in out.stdout.splitlines()[0].split(",")}
    elif fmt == "json":
        doc = json.loads(out.stdout)
        assert doc["orientations"] == ["perpendicular", "parallel"]
        table = {"z": np.array([h["z"] for h in doc["heights"]]),
                 "error": np.array([h["error"] for h in doc["heights"]])}
        for o in doc["orientations"]:
            for part in doc["parts"]:
                table[f"{o}_{part}"] = np.array([h[o][part] for h in doc["heights"]])
    else:
        lines = out.stdout.splitlines()
        names = lines[1].split()
        assert names[:3] == ["z", "perp.total", "perp.up"] and names[-1] == "error"
        values = np.array([[float(v) for v in line.split()] for line in lines[2:]])
        short = {"perp": "perpendicular", "par": "parallel", "nonrad": "nonradiative", "qstatic": "quasi_static"}
        table = {"_".join(short.get(w, w) for w in n.split(".")): values[:, i] for i, n in enumerate(names)}
    assert np.array_equal(table["z"], z)
    eps_upper = 2.25 if case == "glass-over-vacuum" else 1.0
    eps = {"equal": 1.0, "glass-over-vacuum": 9.0, "k_m": 4.0, "metal": -10 - 1j}[case]
    ref = quenloc.decay_rates(1.0 / np.sqrt(eps_upper), eps_upper, eps, z, error=True)
    perp_q, par_q = quenloc.quasi_static_rates(1.0 / np.sqrt(eps_upper), eps_upper, eps, z)
    digits = 1e-6 if fmt == "table" else 0.0  # the table prints seven digits
    for o, q in (("perpendicular", perp_q), ("parallel", par_q)):
        for part in ("total", "up", "down", "nonradiative", "plasmon"):
            want = getattr(getattr(ref, o), part)
            assert np.abs(table[f"{o}_{part}"] - want).max() <= digits * np.abs(want).max(), (o, part)
        assert np.abs(table[f"{o}_quasi_static"] - q).max() <= digits * np.abs(q).max()
    assert np.all(table["error"] < 1e-8)
    if case == "equal":
        for o in ("perpendicular", "parallel"):
            assert np.allclose(table[f"{o}_total"], 1.0, rtol=1e-8, atol=0)
            assert np.allclose(table[f"{o}_up"], 0.5, rtol=1e-8, atol=0)
    if case == "glass-over-vacuum":
        other = run("rates", *RATE_CASES["k_m"], "--z", ",".join(map(str, z)), "--format", "csv")
        rows = list(csv.DictReader(io.StringIO(other.stdout)))
        assert np.allclose([float(r["parallel_total"]) for r in rows], table["parallel_total"], rtol=max(digits, 1e-12),
                           atol=0)


@pytest.mark.parametrize(
    "args, orientations, parts, quasi",
    [
        (["--eps", "-10-1j"], ["perpendicular", "parallel"], ["total", "up", "nonradiative", "plasmon"], True),
        (["--eps", "2.25", "--orientation", "isotropic", "--format", "json"], ["isotropic"], ["total", "up", "down"],
         False),
    ],
    ids=["metal", "glass-isotropic"],
)
def test_rates_out_writes_the_numbers_and_a_figure_of_the_parts(tmp_path, monkeypatch, args, orientations, parts,
                                                                  quasi):
    """The figure has a panel per orientation with the parts that are not
    zero everywhere (no light into a metal, nothing absorbed by glass), the
    quasi-static law where it is not zero, and the line of the unbounded medium."""
    from quenloc import _figures, cli

    figures = []
    draw = _figures.rates_figure
    monkeypatch.setattr(_figures, "rates_figure", lambda *a, **kw: figures.append(draw(*a, **kw)) or figures[-1])
    stdout = io.StringIO()
    assert cli.main(["rates", *args, "--nz", "30", "--out", str(tmp_path / "r")], out=stdout) == 0
    suffix = ".json" if "json" in args else ".csv"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r" + suffix, "r.png"]
    assert re.fullmatch(rf"computed the decay rates at 30 heights in \d+\.\d\d s \(\d+ threads?\); wrote "
                        rf"{re.escape(str(tmp_path / ('r' + suffix)))} and {re.escape(str(tmp_path / 'r.png'))} in "
                        r"\d+\.\d\d s", stdout.getvalue().strip()), stdout.getvalue()
    text = (tmp_path / ("r" + suffix)).read_text()
    if suffix == ".json":
        assert len(json.loads(text)["heights"]) == 30 and json.loads(text)["orientations"] == orientations
    else:
        assert len(text.splitlines()) == 31 and text.startswith("z,perpendicular_total,")
    (fig,) = figures
    titles = [ax.get_title() for ax in fig.axes if ax.get_title()]
    assert len(titles) == len(orientations) and all(o in t for o, t in zip(orientations, titles))
    legend = [t.get_text() for t in fig.legends[0].get_texts()]
    wanted = [_figures.RATE_STYLES[p]["label"] for p in parts] + ["unbounded medium (rate 1)"]
    assert [t for t in legend if not t.startswith("quasi-static")] == wanted
    assert any(t.startswith("quasi-static") for t in legend) == quasi
    log_panels = [ax for ax in fig.axes if ax.get_yscale() == "log"]
    assert len(log_panels) == len(orientations) and all(ax.get_xscale() == "log" for ax in log_panels)


def _pattern_reference(k0, eps_upper, eps_lower, p, z, psi, azimuth):
    """The pattern along the directions of the polar diagram (psi clockwise from +z)."""
    import quenloc

    opposite = psi > np.pi
    theta = np.where(opposite, 2 * np.pi - psi, psi)
    phi = np.radians(azimuth) + np.where(opposite, np.pi, 0.0)
    return quenloc.emission_pattern(k0, eps_upper, eps_lower, p, z, theta, phi)


@pytest.mark.parametrize(
    "media, dipole, z, extra",
    [
        (["--eps", "2.25"], "z", 0.05, ["--bfp", "1.4"]),
        (["--eps", "-10-1j"], "1,0,1j", 0.3, ["--azimuth", "30"]),
        (["--eps-upper", "2.25", "--eps", "1"], "x", -0.2, ["--bfp", "0.9", "--medium", "upper", "--pixels", "31"]),
    ],
    ids=["glass-bfp", "metal-rotating", "below-upper-objective"],
)
def test_pattern_writes_the_emission_pattern_and_splits_the_decay_rate(tmp_path, media, dipole, z, extra):
    import quenloc

    out = run("pattern", *media, "--dipole", dipole, "--z", str(z), *extra, "--out", str(tmp_path / "p"))
    assert out.returncode == 0 and out.stderr == "", out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.npz", "p.png"]
    data = np.load(tmp_path / "p.npz")
    eps_upper = 2.25 if "--eps-upper" in media else 1.0
    eps = complex(media[-1].replace("i", "j"))
    k0 = 1 / np.sqrt(eps_upper)
    p = data["dipole"]
    ref = _pattern_reference(k0, eps_upper, eps, p, z, data["psi"], float(data["azimuth"]))
    assert np.allclose(data["power"], ref, rtol=1e-12, atol=0)
    rates = quenloc.decay_rates(k0, eps_upper, eps, [z])
    unit = p / np.linalg.norm(p)
    a, b = abs(unit[2]) ** 2, abs(unit[0]) ** 2 + abs(unit[1]) ** 2
    for part in ("total", "up", "down", "nonradiative", "plasmon"):
        want = a * getattr(rates.perpendicular, part)[0] + b * getattr(rates.parallel, part)[0]
        assert float(data[f"rate_{part}"]) == pytest.approx(want, rel=1e-12, abs=1e-300)
    # The powers radiated up and down are the pattern integrated over each half-space.
    theta = np.linspace(0, np.pi, 2001)
    phi = np.linspace(0, 2 * np.pi, 121)[:-1]
    f = quenloc.emission_pattern(k0, eps_upper, eps, p, z, theta[:, None], phi[None, :]).mean(axis=1)
    weight = 2 * np.pi * np.sin(theta) * np.gradient(theta)
    up = (f * weight)[theta < np.pi / 2].sum()
    assert up == pytest.approx(float(data["rate_up"]), rel=2e-3)
    shares = re.search(r"radiated up (\S+) \((\S+)%\), down (\S+)", out.stdout)
    assert float(shares.group(1)) == pytest.approx(float(data["rate_up"]), rel=1e-3)
    assert float(shares.group(2)) == pytest.approx(100 * float(data["rate_up"] / data["rate_total"]), abs=0.06)
    if "--bfp" in extra:
        sx, sy, img = quenloc.back_focal_plane(k0, eps_upper, eps, p, z, float(extra[1]),
                                               medium=extra[3] if "--medium" in extra else "lower",
                                               n_pixels=int(extra[-1]) if "--pixels" in extra else 201)
        assert np.array_equal(data["s_x"], sx) and np.array_equal(data["bfp"], img, equal_nan=True)
    else:
        assert "bfp" not in data
    if dipole == "z":
        # Just above glass the light goes into it at the critical angle, asin(1 / 1.5) from -z.
        peak = re.search(r"into the lower medium, (\S+)° from -z", out.stdout)
        assert abs(float(peak.group(1)) - np.degrees(np.arcsin(1 / 1.5))) < 0.5
        assert "critical angle 41.81°" in out.stdout


def test_pattern_of_equal_media_is_the_dipoles_own(tmp_path):
    """(3 / 8 pi) sin^2 of the angle from the dipole, on both sides of a
    fictitious interface; a quarter of the total up and down each for p along x ..."""
    out = run("pattern", "--eps", "1", "--dipole", "x", "--z", "0.4", "--nangles", "361", "--out", str(tmp_path / "p"))
    assert out.returncode == 0, out.stderr
    data = np.load(tmp_path / "p.npz")
    psi = data["psi"]
    assert np.allclose(data["power"], 3 / (8 * np.pi) * np.cos(psi) ** 2, rtol=0, atol=1e-12)  # sin^2 from the x axis
    assert float(data["rate_up"]) == pytest.approx(0.5, rel=1e-8) and float(data["rate_total"]) == pytest.approx(1.0)
    assert "critical angle" not in out.stdout


@pytest.mark.parametrize("fmt", ["json", "csv", "table"])
@pytest.mark.parametrize(
    "field, part, source, z",
    [
        ("E", "total", "0.2,-0.1,0.3", "-0.4,0.1,1.5"),   # source above, observers below and above it
        ("H", "total", "0,0,-0.5", "-0.2,-1,0.7"),        # source below
        ("E", "scattered", "0,0,0.5", "0.1,0.9"),          # equal media reflect nothing
    ],
    ids=["E-above", "H-below", "scattered"],
)
def test_eval_of_a_dipoles_field_for_equal_media_is_the_closed_form(field, part, source, z, fmt):
    out = run("eval", "--k-m", "1", "--dipole", "1,0,1j", "--source", source, "--x", "0.3", "--y", "0.4",
              "--z", z, "--field", field, "--part", part, "--error", "--format", fmt)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    names = [f"{field}{c}" for c in "xyz"]
    if fmt == "json":
        doc = json.loads(out.stdout)
        assert doc["field"] == field and doc["part"] == part
        pts = doc["points"]
        got = np.array([[complex(*pt[n]) for n in names] for pt in pts])
        zs, errs = [pt["z"] for pt in pts], [pt["error"] for pt in pts]
    elif fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(out.stdout)))
        got = np.array([[complex(float(r[f"{n}_re"]), float(r[f"{n}_im"])) for n in names] for r in rows])
        zs, errs = [float(r["z"]) for r in rows], [float(r["error"]) for r in rows]
    else:
        lines = out.stdout.splitlines()
        assert lines[1].split() == ["x", "y", "z", *names, "error"]
        cells = [line.split() for line in lines[2:]]
        got = np.array([[complex(c) for c in row[3:6]] for row in cells])
        zs, errs = [float(row[2]) for row in cells], [float(row[6]) for row in cells]
    zs = np.array(zs)
    assert np.array_equal(zs, [float(v) for v in z.split(",")])
    src = np.array([float(v) for v in source.split(",")])
    d = np.stack([np.full_like(zs, 0.3 - src[0]), np.full_like(zs, 0.4 - src[1]), zs - src[2]], axis=-1)
    E, H = _homogeneous_dipole(d, np.array([1, 0, 1j]) / np.sqrt(2))
    ref = np.zeros_like(E) if part == "scattered" else (E if field == "E" else H)
    scale = np.abs(E if field == "E" else H).max()
    assert np.abs(got - ref).max() <= (1e-6 if fmt == "table" else 1e-9) * scale
    assert max(errs) < 1e-8


def test_eval_of_a_dipoles_field_is_green_tensors():
    """Glass below, the dipole above, observers on both sides."""
    import quenloc

    out = run("eval", "--eps", "2.25", "--dipole", "x", "--source", "0,0,0.2", "--x", "0.5", "--y", "0:1:3",
              "--z", "-0.3", "--field", "H", "--format", "json")
    assert out.returncode == 0, out.stderr
    pts = json.loads(out.stdout)["points"]
    got = np.array([[complex(*pt[f"H{c}"]) for c in "xyz"] for pt in pts])
    r = np.array([[0.5, y, -0.3] for y in (0.0, 0.5, 1.0)])
    _, C = quenloc.green_tensor(1.0, 1.0, 2.25, r, [0, 0, 0.2], curl=True)
    assert np.abs(got - 4j * np.pi * C[..., 0]).max() <= 1e-14 * np.abs(got).max()


def test_eval_error_estimates_the_six_integrals_error():
    import quenloc

    base = ["eval", "--eps", "-10-1j", "--rho", "0,2", "--z", "0.3", "--zp", "-0.1", "--method", "batch"]
    with_error = list(csv.DictReader(io.StringIO(run(*base, "--error", "--format", "csv").stdout)))
    without = list(csv.DictReader(io.StringIO(run(*base, "--format", "csv").stdout)))
    assert [r.pop("error") for r in with_error] and with_error == without  # the values do not change
    _, errs = quenloc.six_integrals(1.0, quenloc.k_medium(1.0, -10 - 1j), [0.0, 2.0], 0.3, -0.1, method="batch",
                                    error=True)
    table = run(*base, "--error").stdout.splitlines()
    assert table[1].split()[-1] == "error"
    assert [float(line.split()[-1]) for line in table[2:]] == pytest.approx(list(errs), rel=0.01)


@pytest.mark.parametrize(
    "zp, extra, placements",
    [
        (0.5, [], ["down", "above"]),                                  # source above, the default grid: z -2.5 .. 5
        (-0.3, ["--z-min", "-2", "--z-max", "2"], ["below", "up"]),      # source below, observers on both sides
        (0.4, ["--plane", "xy", "--height", "-0.3", "--nxy", "6", "--rho-max", "2"], ["down"]),
    ],
    ids=["above", "below", "xy-below"],
)
@pytest.mark.parametrize("part", ["total", "scattered"])
def test_dipole_map_on_either_side_for_equal_media_is_the_closed_form(tmp_path, zp, extra, placements, part):
    grid = [] if "xy" in extra else ["--nrho", "7", "--nz", "8", "--rho-max", "3"]
    out = run("map", "--k-m", "1", "--zp", str(zp), "--dipole", "1,1j,1", "--component", "Hz", "--quantity", "re",
              "--part", part, *grid, *extra, "--out", str(tmp_path / "m"))
    assert out.returncode == 0 and out.stderr == "", out.stderr
    data = np.load(tmp_path / "m.npz")
    assert list(data["placements"]) == placements and str(data["part"]) == part
    if "xy" in extra:
        x, y = np.meshgrid(data["x"], data["y"], indexing="ij")
        z = np.full_like(x, -0.3)
    else:
        rho, z = np.meshgrid(data["rho"], data["z"], indexing="ij")
        x, y = rho, np.zeros_like(rho)
        assert data["z"][0] == (-2.5 if zp > 0 else -2.0) and data["z"][-1] == (5.0 if zp > 0 else 2.0)
    d = np.stack([x, y, z - zp], axis=-1)
    E0, H0 = E, H = _homogeneous_dipole(d, np.array([1, 1j, 1]) / np.sqrt(3))
    same_side = (z >= 0) == (zp > 0)
    if part == "scattered":  # no interface, nothing scattered; the other side sees the whole field
        E, H = (np.where(same_side[..., None], 0, F) for F in (E, H))
    for got, ref, whole in ((data["E"], E, E0), (data["H"], H, H0)):
        # Point by point: the grid passes close to the source, where the field is large.
        assert np.all(np.abs(got - ref).max(axis=-1) <= 1e-9 * np.abs(whole).max(axis=-1))
    names = [k for k in data.files if k.startswith("integrals")]
    assert names == (["integrals"] if len(placements) == 1 else [f"integrals_{p}" for p in placements])


@pytest.mark.parametrize("eps, zp, extra", [("-10-1j", 0.5, []), ("2.25", -0.3, ["--z-min", "-2", "--z-max", "2"])],
                         ids=["above-metal", "below-glass"])
def test_dipole_map_on_either_side_is_green_tensors(tmp_path, eps, zp, extra):
    """Observers in both media: each side takes its own wavenumber, the source's side its direct field."""
    import quenloc

    out = run("map", "--eps", eps, "--zp", str(zp), "--dipole", "0,1,1", "--component", "H", "--nrho", "5",
              "--nz", "8", "--rho-max", "2", "--azimuth", "40", *extra, "--out", str(tmp_path / "m"))
    assert out.returncode == 0, out.stderr
    data = np.load(tmp_path / "m.npz")
    rho, z = np.meshgrid(data["rho"], data["z"], indexing="ij")
    a = np.radians(40.0)
    r = np.stack([rho * np.cos(a), rho * np.sin(a), z], axis=-1)
    G, C = quenloc.green_tensor(1.0, 1.0, complex(eps.replace("i", "j")), r, [0, 0, zp], curl=True)
    p = np.array([0, 1, 1]) / np.sqrt(2)
    for got, ref in ((data["E"], 4 * np.pi * G @ p), (data["H"], 4j * np.pi * C @ p)):
        assert np.all(np.abs(got - ref).max(axis=-1) <= 1e-12 * np.abs(ref).max(axis=-1))


def test_map_with_the_source_above_draws_the_interface_through_the_map(tmp_path, monkeypatch):
    from quenloc import _figures, cli

    figures = []
    draw = _figures.plane_figure
    monkeypatch.setattr(_figures, "plane_figure", lambda *a, **kw: figures.append(draw(*a, **kw)) or figures[-1])
    status = cli.main(["map", "--eps", "-10-1j", "--zp", "0.5", "--dipole", "z", "--nrho", "6", "--nz", "7",
                       "--out", str(tmp_path / "m")], out=io.StringIO())
    assert status == 0
    (fig,) = figures
    ax = fig.axes[0]
    lines = [ln for ln in ax.lines if list(ln.get_ydata()) == [0, 0]]
    assert len(lines) == 1 and lines[0].get_color() == "tab:cyan"
    assert ax.get_ylim() == (-2.5, 5.0)  # the map's own heights, both sides
    texts = [t.get_text() for t in ax.texts]
    assert {"interface z = 0", "upper medium", "lower medium", "source, z' = 0.5"} <= set(texts)
    assert "on both sides of the interface" in ax.get_title()


SLOW = """
import sys, time
from quenloc import _figures, cli

def slow(*args, **kwargs):
    print("{stage}", file=sys.stderr, flush=True)
    time.sleep(60)

if "{stage}" == "computing":
    cli.decay_rates = slow
else:
    _figures.save_png = slow
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("stage", ["computing", "writing"])
@pytest.mark.parametrize("command", [["rates", "--eps", "2", "--nz", "4"],
                                     ["pattern", "--eps", "2", "--dipole", "z", "--z", "0.1"]], ids=["rates", "pattern"])
def test_ctrl_c_in_rates_and_pattern_exits_130_and_leaves_nothing(tmp_path, command, stage):
    proc = subprocess.Popen([sys.executable, "-c", SLOW.replace("{stage}", stage), *command, "--out",
                             str(tmp_path / "o")], stderr=subprocess.PIPE, text=True)
    assert proc.stderr.readline() == f"{stage}\n"
    proc.send_signal(signal.SIGINT)
    err = proc.stderr.read()
    assert proc.wait(timeout=60) == 130
    assert one_line(err) == "quenloc: interrupted; no files were written"
    assert list(tmp_path.iterdir()) == []


def test_main_job_draws_the_emitters_pictures(tmp_path):
    script = Path(__file__).resolve().parents[1] / "examples" / "emitter_rates.py"
    done = subprocess.run([sys.executable, str(script), "--out", str(tmp_path), "--nz", "40"], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    names = {p.name for p in tmp_path.iterdir()}
    assert {"rates_metal.png", "rates_metal.csv", "rates_glass.png", "rates_glass.csv", "pattern_glass.png",
            "pattern_glass.npz"} <= names
    timed = [line for line in done.stdout.splitlines() if re.search(r"\.png .*in \d+\.\d\d s", line)]
    assert len(timed) == 3, done.stdout


# ----------------------------------------------------------------------------
# Stacks of layers (--layer) and wavelengths (--wavelength, --unit, materials)


def _main(*argv):
    """cli.main in this process: the status and what the command printed."""
    from quenloc import cli

    out = io.StringIO()
    status = cli.main([str(a) for a in argv], out=out)
    return status, out.getvalue()


def _columns(text):
    rows = list(csv.DictReader(io.StringIO(text)))
    return {k: np.array([float(r[k]) for r in rows]) for k in rows[0]}


K633 = 2 * np.pi / 633.0  # k_p of vacuum at 633 nm, in 1/nm

#: The same structure and points with lengths given by L (nm -> the unit of a
#: variant): a lossy film 45 nm thick on glass, the emitter 20 nm above it.
SAME_PHYSICS = {
    "rates": lambda L: ["rates", "--eps", "2.25", "--layer", f"-10-1j:{L(45)}", "--z", f"{L(20)},{L(-80)}",
                        "--format", "csv"],
    "eval": lambda L: ["eval", "--eps", "2.25", "--layer", f"-10-1j:{L(45)}", "--dipole", "1,0,1j", "--source",
                       f"0,0,{L(20)}", "--x", L(30), "--y", L(-10), "--z", f"{L(60)},{L(-100)}", "--field", "H",
                       "--format", "csv"],
    "pattern": lambda L: ["pattern", "--eps", "2.25", "--layer", f"-10-1j:{L(45)}", "--dipole", "x", "--z", L(20),
                          "--bfp", "1.2", "--pixels", "21", "--nangles", "73"],
    "map": lambda L: ["map", "--eps", "2.25", "--layer", f"-10-1j:{L(45)}", "--dipole", "z", "--zp", L(20),
                      "--rho-max", L(300), "--z-min", L(-160), "--z-max", L(140), "--nrho", "6", "--nz", "7"],
}


@pytest.mark.parametrize("command", list(SAME_PHYSICS))
def test_a_wavelength_in_nm_or_um_is_the_same_physics_as_lengths_in_units_of_1_over_k_p(tmp_path, command):
    """633 nm with lengths in nm, 0.633 um with lengths in um and no
    wavelength with lengths times k_p = 2 pi / 633 nm are one structure: the
    rates, the fields (in units of k_p) and the patterns agree."""
    variants = {"nm": (lambda x: repr(float(x)), ["--wavelength", "633"]),
                "um": (lambda x: repr(x / 1000.0), ["--wavelength", "0.633", "--unit", "um"]),
                "k_p": (lambda x: repr(x * K633), [])}
    results = {}
    for name, (L, extra) in variants.items():
        argv = SAME_PHYSICS[command](L) + extra
        if command in ("pattern", "map"):
            argv += ["--out", tmp_path / name]
        status, text = _main(*argv)
        assert status == 0, (name, text)
        if command in ("pattern", "map"):
            data = np.load(tmp_path / f"{name}.npz")
            keys = ["power", "bfp", "rate_total", "rate_down", "rate_plasmon"] if command == "pattern" else ["E"]
            results[name] = {k: data[k] for k in keys}
        else:
            table = _columns(text)
            results[name] = {k: v for k, v in table.items() if k not in ("x", "y", "z")}
    for name in ("um", "k_p"):
        for key, want in results["nm"].items():
            got = results[name][key]
            assert np.array_equal(np.isnan(got), np.isnan(want)), (name, key)
            scale = np.nanmax(np.abs(want))
            assert np.nanmax(np.abs(got - want)) <= 1e-9 * scale, (name, key)
    if command == "map":  # the row at z = -10 nm is inside the film: not computed
        E = results["nm"]["E"]
        assert np.isnan(E[:, 3]).all() and np.isfinite(np.delete(E, 3, axis=1)).all()


def _drude_metal(wavelength_m):
    """eps of the shipped drude_metal in closed form: 1 - wp^2 / (E^2 - i gamma E), wp 9 eV, gamma 0.1 eV."""
    from scipy.constants import c, e, h

    energy = h * c / e / wavelength_m
    return 1 - 81.0 / (energy * energy - 0.1j * energy)


@pytest.mark.parametrize(
    "args, same",
    [
        # A layer of the upper medium moves the interface down by its thickness.
        (["--wavelength", "633", "--eps", "gold", "--layer", "1:20", "--z", "10"],
         ["--wavelength", "633", "--eps", "gold", "--z", "30"]),
        # A layer of the lower medium is more of it.
        (["--eps", "-10-1j", "--layer", "-10-1j:0.5", "--z", "0.3,2"], ["--eps", "-10-1j", "--z", "0.3,2"]),
        # A material is its permittivity at the wavelength (in metres, whatever the unit).
        (["--wavelength", "0.5", "--unit", "um", "--eps", "drude_metal", "--z", "0.01"],
         ["--wavelength", "500", "--eps", repr(_drude_metal(500e-9)), "--z", "10"]),
        (["--wavelength", "500", "--eps", "2.25", "--layer", "drude:20", "--z", "10"],
         ["--wavelength", "500", "--eps", "2.25", "--layer", f"{_drude_metal(500e-9)!r}:20", "--z", "10"]),
    ],
    ids=["upper-layer-shifts", "lower-layer-adds-nothing", "material-um", "layer-material"],
)
def test_rates_through_a_stack_and_at_a_wavelength_keep_their_identities(args, same):
    results = []
    for argv in (args, same):
        status, text = _main("rates", *argv, "--format", "csv")
        assert status == 0, text
        results.append(_columns(text))
    for key, want in results[1].items():
        if key != "z" and not key.endswith("quasi_static"):
            assert np.abs(results[0][key] - want).max() <= 1e-10 * np.abs(want).max() + 1e-300, key


@pytest.mark.parametrize("z", ["0.1,1", "-0.7"], ids=["above", "below"])
def test_a_dipoles_field_through_a_layer_of_the_lower_medium_is_that_of_two_media(z):
    base = ["eval", "--eps", "-10-1j", "--dipole", "1,1j,0", "--source", "0,0,0.3", "--x", "0.4", "--y", "0.2",
            "--z", z, "--format", "json"]
    fields = []
    for extra in (["--layer", "-10-1j:0.5"], []):
        status, text = _main(*base, *extra)
        assert status == 0, text
        fields.append(np.array([[complex(*pt[f"E{c}"]) for c in "xyz"] for pt in json.loads(text)["points"]]))
    assert np.abs(fields[0] - fields[1]).max() <= 1e-9 * np.abs(fields[1]).max()


FILM_633 = ["--wavelength", "633", "--eps", "2.25", "--layer", "gold:45", "--layer", "2:10"]
FILM_API = dict(layers=[("gold", 45.0), (2.0, 10.0)], length_unit=1e-9)


def test_rates_at_a_wavelength_are_decay_rates_with_layers_and_materials():
    import quenloc

    status, text = _main("rates", *FILM_633, "--eps-upper", "1.33", "--z", "20,-100", "--format", "json")
    assert status == 0, text
    doc = json.loads(text)
    assert doc["wavelength"] == 633 and doc["lengths_in"] == "nm" and "quasi_static" not in doc["parts"]
    ref = quenloc.decay_rates(K633, 1.33, 2.25, [20.0, -100.0], **FILM_API)
    for o in ("perpendicular", "parallel"):
        for part in ("total", "up", "down", "nonradiative", "plasmon"):
            got = [h[o][part] for h in doc["heights"]]
            assert got == list(getattr(getattr(ref, o), part)), (o, part)


def test_eval_at_a_wavelength_is_green_tensor_in_units_of_k_p():
    import quenloc

    status, text = _main("eval", "--wavelength", "0.6", "--unit", "um", "--eps", "silver", "--layer", "2.25:0.05",
                         "--dipole", "z", "--source", "0,0,0.02", "--x", "0.05", "--y", "0", "--z", "0.1,-0.2",
                         "--format", "json")
    assert status == 0, text
    got = np.array([[complex(*pt[f"E{c}"]) for c in "xyz"] for pt in json.loads(text)["points"]])
    k0 = 2 * np.pi / 0.6
    G = quenloc.green_tensor(k0, 1.0, "silver", [[0.05, 0, 0.1], [0.05, 0, -0.2]], [0, 0, 0.02],
                             layers=[(2.25, 0.05)], length_unit=1e-6)
    assert np.abs(got - 4 * np.pi * G[..., 2] / k0).max() <= 1e-14 * np.abs(got).max()


def test_pattern_at_a_wavelength_is_emission_pattern_and_back_focal_plane_with_layers(tmp_path):
    import quenloc

    status, text = _main("pattern", *FILM_633, "--dipole", "x", "--z", "30", "--bfp", "1.4", "--pixels", "31",
                         "--out", tmp_path / "p")
    assert status == 0, text
    assert "absorbed or guided" in text and "of it into bound modes" in text
    data = np.load(tmp_path / "p.npz")
    ref = _pattern_reference(K633, 1.0, 2.25, [1, 0, 0], 30.0, data["psi"], 0.0)  # no layers: must differ
    psi = data["psi"]
    theta = np.where(psi > np.pi, 2 * np.pi - psi, psi)
    phi = np.where(psi > np.pi, np.pi, 0.0)
    want = quenloc.emission_pattern(K633, 1.0, 2.25, [1, 0, 0], 30.0, theta, phi, **FILM_API)
    assert np.array_equal(data["power"], want) and not np.allclose(data["power"], ref)
    _, _, image = quenloc.back_focal_plane(K633, 1.0, 2.25, [1, 0, 0], 30.0, 1.4, n_pixels=31, **FILM_API)
    assert np.array_equal(data["bfp"], image, equal_nan=True)
    rates = quenloc.decay_rates(K633, 1.0, 2.25, [30.0], **FILM_API)
    assert float(data["rate_total"]) == rates.parallel.total[0]
    assert str(data["unit"]) == "nm" and float(data["wavelength"]) == 633.0
    assert np.array_equal(data["layer_thickness"], [45.0, 10.0])
    assert data["layer_eps"][0] == quenloc.materials.GOLD.eps(633e-9)


def test_map_through_a_stack_is_green_tensor_and_leaves_the_stack_grey(tmp_path, monkeypatch):
    import quenloc
    from quenloc import _figures

    figures = []
    draw = _figures.plane_figure
    monkeypatch.setattr(_figures, "plane_figure", lambda *a, **kw: figures.append(draw(*a, **kw)) or figures[-1])
    status, text = _main("map", *FILM_633, "--dipole", "0,1,1", "--component", "H", "--zp", "30", "--z-min", "-160",
                         "--z-max", "140", "--nz", "7", "--nrho", "5", "--rho-max", "300", "--azimuth", "40",
                         "--out", tmp_path / "m")
    assert status == 0, text
    data = np.load(tmp_path / "m.npz")
    z = data["z"]
    inside = (z > -55) & (z < 0)
    assert list(inside) == [False, False, False, True, False, False, False]
    rho, zz = np.meshgrid(data["rho"], z[~inside], indexing="ij")
    a = np.radians(40.0)
    r = np.stack([rho * np.cos(a), rho * np.sin(a), zz], axis=-1)
    G, C = quenloc.green_tensor(K633, 1.0, 2.25, r, [0, 0, 30.0], curl=True, **FILM_API)
    p = np.array([0, 1, 1]) / np.sqrt(2)
    for got, ref in ((data["E"], 4 * np.pi * G @ p / K633), (data["H"], 4j * np.pi * C @ p / K633**2)):
        assert np.isnan(got[:, inside]).all()
        assert np.abs(got[:, ~inside] - ref).max() <= 1e-13 * np.abs(ref).max()
    (fig,) = figures
    ax = fig.axes[0]
    assert ax.get_xlabel() == r"$\rho$ [nm]" and ax.get_ylabel() == "$z$ [nm]"
    faces = sorted({ln.get_ydata()[0] for ln in ax.lines if ln.get_color() == "tab:cyan"})
    assert faces == [-55.0, -45.0, 0.0]
    assert "stack of 2 layers" in [t.get_text() for t in ax.texts]
    assert r"$\lambda = 633\,\mathrm{nm}$" in ax.get_title() and "layers (top down: $45\\,\\mathrm{nm}$ of gold" \
        in ax.get_title()


@pytest.mark.parametrize("text, count, first, last", [
    ("400:800:2", 201, 400.0, 800.0), ("0.4:0.8:0.002", 201, 0.4, 0.8), ("400:801:2", 201, 400.0, 800.0),
    ("633", 1, 633.0, 633.0), ("700,500,600", 3, 700.0, 600.0), ("500:500:1", 1, 500.0, 500.0),
])
def test_wavelengths_start_stop_step_include_stop_on_the_grid(text, count, first, last):
    from quenloc import cli

    w = cli.parse_wavelengths(text)
    assert w.size == count and w[0] == first and w[-1] == last
    if count > 3:
        assert np.allclose(np.diff(w), w[1] - w[0], rtol=1e-9, atol=0)


def test_rates_over_wavelengths_write_a_spectrum_and_its_figure(tmp_path, monkeypatch):
    import quenloc
    from quenloc import _figures

    figures = []
    draw = _figures.spectrum_figure
    monkeypatch.setattr(_figures, "spectrum_figure", lambda *a, **kw: figures.append(draw(*a, **kw)) or figures[-1])
    status, text = _main("rates", "--wavelength", "400:800:2", "--eps", "drude_metal", "--z", "10",
                         "--out", tmp_path / "spectrum")
    assert status == 0, text
    assert re.fullmatch(r"computed the decay rates at 201 wavelengths in \d+\.\d\d s \(\d+ threads?\); wrote .*"
                        r"spectrum\.csv and .*spectrum\.png in \d+\.\d\d s", text.strip()), text
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spectrum.csv", "spectrum.png"]
    assert (tmp_path / "spectrum.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    table = _columns((tmp_path / "spectrum.csv").read_text())
    names = ["wavelength"] + [f"{o}_{p}" for o in ("perpendicular", "parallel")
                              for p in ("total", "up", "down", "nonradiative", "plasmon")]
    assert list(table) == names
    wl = np.linspace(400, 800, 201)
    assert np.allclose(table["wavelength"], wl, rtol=1e-15, atol=0)
    ref = quenloc.decay_rates(2 * np.pi / table["wavelength"], 1.0, "drude_metal", [10.0], length_unit=1e-9)
    for o in ("perpendicular", "parallel"):
        for p in ("total", "up", "down", "nonradiative", "plasmon"):
            assert np.array_equal(table[f"{o}_{p}"], getattr(getattr(ref, o), p)[:, 0]), (o, p)
    (fig,) = figures
    panels = [ax for ax in fig.axes if ax.get_title()]
    assert [ax.get_title() for ax in panels] == ["perpendicular to the interface", "parallel to the interface"]
    assert panels[0].get_yscale() == "log" and panels[0].get_xlabel() == "vacuum wavelength [nm]"
    radiated = next(ln for ln in panels[0].lines if ln.get_label() == "radiated (up + down)")
    assert np.allclose(radiated.get_ydata(), table["perpendicular_up"] + table["perpendicular_down"], rtol=1e-15)
    legend = [t.get_text() for t in fig.legends[0].get_texts()]
    assert legend[:3] == ["total", "radiated (up + down)", "nonradiative (absorbed)"]
    assert "at $z = 10\\,\\mathrm{nm}$ above drude_metal" in fig._suptitle.get_text()


def test_a_spectrum_beside_a_stack_on_standard_output(tmp_path):
    import quenloc

    status, text = _main("rates", "--wavelength", "500:700:100", "--eps", "2.25", "--layer", "gold:45", "--z", "30",
                         "--orientation", "isotropic", "--error", "--format", "json")
    assert status == 0, text
    doc = json.loads(text)
    assert doc["layers"] == [{"eps": "gold", "thickness": 45.0}] and doc["z"] == 30.0
    assert [w["wavelength"] for w in doc["wavelengths"]] == [500.0, 600.0, 700.0]
    ref = quenloc.decay_rates(2 * np.pi / np.array([500.0, 600.0, 700.0]), 1.0, 2.25, [30.0],
                              layers=[("gold", 45.0)], length_unit=1e-9, error=True)
    assert [w["isotropic"]["total"] for w in doc["wavelengths"]] == list(ref.isotropic.total[:, 0])
    assert all(w["error"] < 1e-8 for w in doc["wavelengths"])
    status, table = _main("rates", "--wavelength", "500:700:100", "--eps", "2.25", "--layer", "gold:45", "--z", "30")
    lines = table.splitlines()
    assert lines[0].startswith("eps_upper = 1, eps_lower = 2.25; layers top down (eps, thickness in nm): gold 45; "
                               "height z = 30 nm; wavelengths in nm")
    assert lines[1].split()[:3] == ["wavelength", "perp.total", "perp.up"] and len(lines) == 5


def test_main_job_draws_the_films_and_spectra(tmp_path):
    script = Path(__file__).resolve().parents[1] / "examples" / "films_spectra.py"
    done = subprocess.run([sys.executable, str(script), "--out", str(tmp_path)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert {"film_bfp.png", "film_bfp.npz", "spectrum_drude.png", "spectrum_drude.csv"} <= {p.name for p in
                                                                                              tmp_path.iterdir()}
    # the ring where the film's plasmon leaks into the glass, and the quenching at the Drude metal's resonance
    ring = re.search(r"brightest pixel lies at n sin\(theta\) = ([\d.]+).*Re k_sp / k0 = ([\d.]+)", done.stdout)
    assert ring and abs(float(ring.group(1)) - float(ring.group(2))) < 0.01, done.stdout
    peaks = re.findall(r"quenching peaks at (\d+) nm \(Re eps = -1 at (\d+) nm\)", done.stdout)
    assert len(peaks) == 2 and all(abs(int(a) - int(b)) <= 5 for a, b in peaks), done.stdout
