"""Where the package finds the library: beside itself, else ZRINTER_LIBRARY,
else the system loader; and what it says when none works."""
import json
import os
import pathlib
import shutil

import pytest

import zrinter
from conftest import run_python

PROBE = """
import json, sys
sys.path.insert(0, {package!r})
import zrinter
try:
    print(json.dumps({{"path": zrinter.library_path(), "module": zrinter.__file__}}))
except zrinter.LibraryNotFoundError as e:
    print(json.dumps({{"error": str(e), "tried": e.tried, "module": zrinter.__file__}}))
"""


@pytest.fixture
def bare_package(tmp_path):
    """A copy of the installed package's Python files alone, without library or emulator."""
    source = pathlib.Path(zrinter.__file__).parent
    target = tmp_path / "pkg" / "zrinter"
    shutil.copytree(source, target, ignore=shutil.ignore_patterns("*.so*", "*.dll", "zri-gateway*", "__pycache__"))
    return target


def lookup(package_dir, **env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("ZRINTER_LIBRARY", "LD_LIBRARY_PATH")}
    env.update({k: str(v) for k, v in env_changes.items()})
    # In a folder of its own: a libZRInterB2C loaded on the way writes its log file there.
    r = run_python(PROBE.format(package=str(package_dir.parent)), env=env, cwd=package_dir.parent.parent)
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    assert result["module"].startswith(str(package_dir)), "the probe must import the bare copy"
    return result


def test_without_any_copy_the_error_lists_every_place_tried(bare_package):
    result = lookup(bare_package)
    tried = [place for place, _ in result["tried"]]
    assert str(bare_package / "libZRInterM.so") in tried
    assert "libZRInterM.so" in tried  # the system loader, by name
    assert "ZRINTER_LIBRARY" in result["error"]
    for place, why in result["tried"]:
        assert place in result["error"] and why


@pytest.mark.parametrize(
    "named, expected",
    [
        ("src/libZRInterM.so", "src/libZRInterM.so"),
        ("src/libZRInterB2C.so", "src/libZRInterM.so"),  # the core beside the other library of the pair
        ("src", "src/libZRInterM.so"),  # a folder
    ],
)
def test_zrinter_library_names_the_core_its_sibling_or_its_folder(bare_package, build_dir, named, expected):
    assert lookup(bare_package, ZRINTER_LIBRARY=build_dir / named)["path"] == str(build_dir / expected)


def test_the_copy_beside_the_package_comes_first(bare_package, build_dir, tmp_path):
    shutil.copy(build_dir / "src" / "libZRInterM.so", bare_package / "libZRInterM.so")
    other = tmp_path / "other"
    shutil.copytree(build_dir / "src", other, ignore=shutil.ignore_patterns("CMakeFiles", "*.a"))
    assert lookup(bare_package, ZRINTER_LIBRARY=other / "libZRInterM.so")["path"] == str(
        bare_package / "libZRInterM.so")


def test_the_system_loader_is_asked_last(bare_package, build_dir):
    assert lookup(bare_package, LD_LIBRARY_PATH=build_dir / "src")["path"].startswith(str(build_dir / "src"))


def test_a_file_that_is_not_the_core_is_reported_and_passed_over(bare_package, tmp_path, build_dir):
    junk = tmp_path / "libZRInterM-junk.so"
    junk.write_text("not a library")
    result = lookup(bare_package, ZRINTER_LIBRARY=junk)
    reasons = dict((place, why) for place, why in result["tried"])
    assert str(junk) in reasons and reasons[str(junk)]
    # A shared library without the core's functions is not taken either.
    other = tmp_path / "libOther.so"
    shutil.copy(build_dir / "src" / "libZRInterB2C.so", other)
    result = lookup(bare_package, ZRINTER_LIBRARY=other)
    assert "not the interface core" in dict(result["tried"])[str(other)]
