# Signatures of the native module _platform, for editors and type checkers;
# its docstrings describe the functions.
built_for_python: str
compiler: str
xsf_source: str
vector_library: str

def vector_path() -> str: ...
def openmp_max_threads() -> int: ...
def set_openmp_threads(n: int) -> int: ...
