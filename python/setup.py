"""Build settings beyond pyproject.toml: a package that carries the library
(placed by `cmake --install <build> --component python --prefix python`) is
built as a wheel for this platform; without it the wheel is pure Python."""
import pathlib

from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent
BINARIES = ("libZRInterM.so", "libZRInterM.dylib", "ZRInterM.dll")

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

setup(cmdclass=cmdclass)
