"""What Python sees of the native module: import, attributes, signatures,
argument conversion and exception translation."""

import ast
import glob
import importlib
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

MODULE_DOC = (
    "quenloc#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
    "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks without it."
)
BATCH_DOC = (
    "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
    "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE triples only."
)
COLUMNS_DOC = (
    "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
    "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over "
    "columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's grouping "
    "belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never raised above it. "
    "No rtol: the fixed rule's resolution is `p` and its extents the e^{-60} dead range."
)
BATCH_ARGS = ["k_p", "k_m", "rho", "z", "zp", "rtol", "lam_mult", "depth", "detour", "gx", "gw"]
COLUMNS_ARGS = ["k_p", "k_m", "rho", "offsets", "z", "zp", "lam_mult", "p", "detour", "n_threads", "gx", "gw"]


def run_python(code, env=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full_env, timeout=300
    )


def batch_kwargs(gauss8, **over):
    gx, gw = gauss8
    kw = dict(k_p=1.0, k_m=1.5 - 0.01j, rho=[0.5], z=[0.2], zp=[-0.1], rtol=1e-8, lam_mult=20.0, depth=20,
              detour=0.5, gx=gx, gw=gw)
    kw.update(over)
    return kw


def columns_kwargs(gauss8, **over):
    gx, gw = gauss8
    kw = dict(k_p=1.0, k_m=1.5 - 0.01j, rho=[0.5], offsets=[0, 2], z=[0.2, 0.4], zp=[-0.1, -0.1],
              lam_mult=20.0, p=2, detour=0.5, n_threads=0, gx=gx, gw=gw)
    kw.update(over)
    return kw


def test_attributes_and_docstrings(accel):
    assert accel.__doc__ == MODULE_DOC and len(MODULE_DOC) == 175
    assert accel.near_interface_680 is True
    assert accel.near_interface_columns_899 is True
    public = sorted(n for n in vars(accel) if not n.startswith("__"))
    assert public == sorted(
        ["near_interface_680", "near_interface_columns_899", "near_interface_six_batch", "near_interface_six_columns"]
    )
    for fn, doc, args in (
        (accel.near_interface_six_batch, BATCH_DOC, BATCH_ARGS),
        (accel.near_interface_six_columns, COLUMNS_DOC, COLUMNS_ARGS),
    ):
        sig, _, body = fn.__doc__.partition("\n")
        assert sig.startswith(fn.__name__ + "(")
        assert re.findall(r"(?:\(|, )(\w+):", sig) == args
        assert body.strip() == doc


def test_import_is_multiphase_and_numpy_is_lazy(accel):
    # PyInit_ of a multi-phase module returns its static module definition:
    # named, no docstring, no methods, no per-module state, create and exec slots.
    out = run_python(
        f"""
        import ctypes
        lib = ctypes.PyDLL({accel.__file__!r})
        init = lib.PyInit__near_interface_accel
        init.restype = ctypes.c_void_p
        class Slot(ctypes.Structure):
            _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]
        class Def(ctypes.Structure):
            _fields_ = [("refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p), ("m_init", ctypes.c_void_p),
                        ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                        ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t), ("m_methods", ctypes.c_void_p),
                        ("m_slots", ctypes.POINTER(Slot))]
        d = Def.from_address(init())
        deftype = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "PyModuleDef_Type"))
        slots, i = [], 0
        while d.m_slots[i].slot:
            slots.append(d.m_slots[i].slot)
            i += 1
        print(d.ob_type == deftype, d.m_name.decode(), d.m_doc, d.m_size, d.m_methods, slots)
        """
    )
    assert out.returncode == 0, out.stderr
    # Py_mod_create = 1, Py_mod_exec = 2
    assert out.stdout.strip() == "True _near_interface_accel None 0 None [1, 2]"
    out = run_python(
        f"""
        import sys
        # The bare extension, without the package (whose Python layer uses NumPy).
        sys.path.insert(0, {os.path.dirname(accel.__file__)!r})
        import _near_interface_accel as m
        before = "numpy" in sys.modules
        m.near_interface_six_batch(1.0, 1.0, [], [], [], 1e-8, 20.0, 20, 0.5, [0.0], [2.0])
        print(before, "numpy" in sys.modules)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "True"]


def other_interpreter():
    here = f"{sys.version_info[0]}.{sys.version_info[1]}"
    for path in sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))):
        if f"/versions/{here}." not in path and os.access(path, os.X_OK):
            return path
    for name in ("python3.11", "python3.12", "python3.9"):
        for d in os.environ.get("PATH", "").split(os.pathsep):
            path = os.path.join(d, name)
            if os.access(path, os.X_OK) and name[6:] != here:
                return path
    return None


def test_version_check_refuses_another_interpreter(accel, tmp_path):
    other = other_interpreter()
    if other is None:
        pytest.skip("no second CPython on this machine")
    # Under the plain ".so" suffix every CPython will try to load it.
    (tmp_path / "_near_interface_accel.so").symlink_to(accel.__file__)
    code = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import _near_interface_accel
        except ImportError as exc:
            print(exc)
        """
    )
    out = subprocess.run([other, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.startswith(
        "Python version mismatch: module was compiled for Python 3.10, but the interpreter version is incompatible: "
    ), out.stdout + out.stderr


def test_array_conversions_give_the_same_result(accel, gauss8):
    ref = accel.near_interface_six_batch(**batch_kwargs(gauss8, rho=np.array([0.5, 1.0]), z=np.array([0.2, 0.0]),
                                                        zp=np.array([-0.1, -0.5])))
    assert ref.dtype == np.complex128 and ref.shape == (2, 6) and ref.flags.c_contiguous
    wide = np.array([[0.5, 9.0], [1.0, 9.0]])
    variants = [
        dict(rho=[0.5, 1.0], z=(0.2, 0.0), zp=[-0.1, -0.5]),
        dict(rho=wide[:, 0], z=np.array([0.2, 9, 0.0])[::2], zp=np.array([-0.1, -0.5])),
    ]
    for v in variants:
        got = accel.near_interface_six_batch(**batch_kwargs(gauss8, **v))
        np.testing.assert_array_equal(got, ref)
    # Integer arrays and float32 arrays are cast: the same values give the same rows.
    ints = accel.near_interface_six_batch(**batch_kwargs(gauss8, rho=np.array([1, 2]), z=np.array([0, 1]),
                                                         zp=np.array([-1, -1])))
    flts = accel.near_interface_six_batch(**batch_kwargs(gauss8, rho=[1.0, 2.0], z=[0.0, 1.0], zp=[-1.0, -1.0]))
    np.testing.assert_array_equal(ints, flts)
    f32 = accel.near_interface_six_batch(**batch_kwargs(gauss8, rho=np.array([0.5], np.float32)))
    f64 = accel.near_interface_six_batch(**batch_kwargs(gauss8, rho=[float(np.float32(0.5))]))
    np.testing.assert_array_equal(f32, f64)
    # offsets given as floats are truncated to integers.
    a = accel.near_interface_six_columns(**columns_kwargs(gauss8, offsets=[0.0, 2.9]))
    b = accel.near_interface_six_columns(**columns_kwargs(gauss8, offsets=[0, 2]))
    np.testing.assert_array_equal(a, b)


def test_scalar_conversions(accel, gauss8):
    ref = accel.near_interface_six_batch(**batch_kwargs(gauss8))
    got = accel.near_interface_six_batch(**batch_kwargs(gauss8, k_p=np.float64(1.0), k_m=np.complex128(1.5 - 0.01j),
                                                        depth=np.int32(20), rtol=np.float32(1e-8).item()))
    assert got.shape == ref.shape
    # An int for a float and a real for k_m are accepted.
    accel.near_interface_six_batch(**batch_kwargs(gauss8, k_p=1, k_m=2, lam_mult=20))
    # Positional call with the same values.
    kw = batch_kwargs(gauss8)
    np.testing.assert_array_equal(accel.near_interface_six_batch(*[kw[a] for a in BATCH_ARGS]), ref)


@pytest.mark.parametrize(
    "fn, over",
    [
        ("batch", dict(depth=2.0)),
        ("batch", dict(depth=2**31)),
        ("batch", dict(rho="abc")),
        ("batch", dict(k_m="1")),
        ("batch", dict(rtol="x")),
        ("columns", dict(p=3.0)),
        ("columns", dict(n_threads=1.5)),
        ("columns", dict(offsets=object())),
    ],
)
def test_unconvertible_arguments_are_type_errors(accel, gauss8, fn, over):
    func = accel.near_interface_six_batch if fn == "batch" else accel.near_interface_six_columns
    kwargs = (batch_kwargs if fn == "batch" else columns_kwargs)(gauss8, **over)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        func(**kwargs)


@pytest.mark.parametrize("missing", ["k_p", "gw", "depth"])
def test_every_argument_is_required(accel, gauss8, missing):
    kw = batch_kwargs(gauss8)
    del kw[missing]
    with pytest.raises(TypeError):
        accel.near_interface_six_batch(**kw)


def test_two_dimensional_array_passes_conversion_and_is_rejected_by_the_body(accel, gauss8):
    with pytest.raises(ValueError, match=r"^array has incorrect number of dimensions: 2; expected 1$"):
        accel.near_interface_six_batch(**batch_kwargs(gauss8, rho=[[0.5]]))
    with pytest.raises(ValueError, match=r"^array has incorrect number of dimensions: 0; expected 1$"):
        accel.near_interface_six_batch(**batch_kwargs(gauss8, z=0.2))


def test_installed_package_has_no_test_module(accel):
    from pathlib import Path

    installed = {p.name.split(".")[0] for p in Path(accel.__file__).parent.iterdir()}
    assert "_near_interface_accel" in installed and "_quenloc_probe" not in installed


NATIVE_MODULES = ["_near_interface_accel", "_near_interface_ext", "_platform"]
STUB_TYPES = {"bool": bool, "str": str}


@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_type_stub_matches_the_module(name):
    """The .pyi installed beside each native module names what the module
    has: its functions with the arguments in their order, its attributes
    with the type of their values."""
    mod = importlib.import_module(f"quenloc.{name}")
    stub = ast.parse(Path(mod.__file__).with_name(f"{name}.pyi").read_text())
    funcs = {n.name: [a.arg for a in n.args.args] for n in stub.body if isinstance(n, ast.FunctionDef)}
    attrs = {n.target.id: n.annotation.id for n in stub.body
             if isinstance(n, ast.AnnAssign) and not n.target.id.startswith("_")}
    assert sorted([*funcs, *attrs]) == sorted(n for n in vars(mod) if not n.startswith("_"))
    for fname, args in funcs.items():
        sig = getattr(mod, fname).__doc__.partition("\n")[0]
        assert sig.startswith(fname + "("), sig
        assert re.findall(r"(?:\(|, )(\w+):", sig) == args, fname
    for aname, type_name in attrs.items():
        assert type(getattr(mod, aname)) is STUB_TYPES[type_name], aname


def test_installed_package_carries_no_cpp_sources(accel):
    installed = [p.name for p in Path(accel.__file__).parent.iterdir()]
    assert [n for n in installed if n.endswith((".cpp", ".hpp", ".h"))] == []
    assert all(f"{name}.pyi" in installed for name in NATIVE_MODULES)
