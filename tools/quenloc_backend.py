"""The build backend: scikit-build-core's, one build at a time per checkout.

`pip install .` builds in build/{wheel_tag} below the checkout and keeps that
folder, so that the next build recompiles only what changed.  Two builds
started together would configure and compile in it at once and break each
other (mixed CMake caches, test compiles whose files vanish), so the wheel and
editable hooks hold an exclusive lock on build/ for the whole build.  A lock in
CMakeLists.txt would not do: scikit-build-core runs configure, compile and
install as three separate CMake processes, and such a lock ends with the
first.  A second build waits for the first and then reuses its folder.
"""

from __future__ import annotations

from pathlib import Path

from scikit_build_core import build as _skbuild
from scikit_build_core.build import *  # noqa: F403  the other hooks as they are

from folder_lock import folder_lock


def _one_build_at_a_time():
    # pip runs the hooks in the project's root, which build-dir is relative to.
    folder = Path("build")
    folder.mkdir(exist_ok=True)
    return folder_lock(
        folder,
        f"quenloc: another build of {Path.cwd()} is running in {folder.resolve()}; "
        "waiting for it to finish",
    )


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with _one_build_at_a_time():
        return _skbuild.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    with _one_build_at_a_time():
        return _skbuild.build_editable(wheel_directory, config_settings, metadata_directory)
