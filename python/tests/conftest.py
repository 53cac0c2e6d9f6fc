"""Shared fixtures of the zrinter tests. They run against the installed
package; ZRINTER_TEST_BUILD names the CMake build whose library and emulator
they use for the lookup tests, ZRINTER_TEST_SOURCE the source tree."""
import os
import pathlib
import socket
import subprocess
import sys
import textwrap

import pytest

# Every wait of these tests is bounded by this many seconds.
WAIT = 10.0


def _directory(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"{variable} must name the directory (scripts/ci-stages/40-python.sh sets it)")
    return pathlib.Path(value).resolve()


@pytest.fixture(scope="session")
def build_dir():
    return _directory("ZRINTER_TEST_BUILD")


@pytest.fixture(scope="session")
def source_dir():
    return _directory("ZRINTER_TEST_SOURCE")


@pytest.fixture
def free_port():
    """A port of 127.0.0.1 that nothing listens on (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_python(code, *, env=None, timeout=60, cwd=None):
    """Runs code in a new interpreter of this environment; the finished process (output as text)."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        cwd=cwd,
    )


pytest_plugins = ["pytester"]
