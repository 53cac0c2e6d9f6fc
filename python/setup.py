"""Build settings beyond pyproject.toml: a package that carries the library
(placed by `cmake --install <build> --component python --prefix python`) is
built as a wheel for this platform; without it the wheel is pure Python."""
import pathlib
import re

from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent
BINARIES = ("libZRInterM.so", "libZRInterM.dylib", "ZRInterM.dll")
PROGRAMS = ("zri-gateway", "zri-gateway.exe")
VERSION = re.search(r'__version__ = "([^"]+)"', (HERE / "zrinter" / "_version.py").read_text()).group(1)

cmdclass = {}
if any((HERE / "zrinter" / name).exists() for name in BINARIES):
    try:
        from setuptools.command.bdist_wheel import bdist_wheel
    except ImportError:
        from wheel.bdist_wheel import bdist_wheel

    class PlatformWheel(bdist_wheel):
        """Any CPython 3 on this platform: the library is loaded by ctypes, not linked."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return ("py3", "none", super().get_tag()[2])

    cmdclass["bdist_wheel"] = PlatformWheel

setup(
    version=VERSION,
    packages=["zrinter"],
    # py.typed, and the library and emulator when the CMake install placed them here.
    package_data={"zrinter": ["py.typed", *BINARIES, *PROGRAMS]},
    cmdclass=cmdclass,
)
