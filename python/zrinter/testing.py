"""Testing against the gateway emulator ``zri-gateway``, with pytest or without.

The pytest plugin (registered when the package is installed) offers two
fixtures:

``zri_gateway``
    an emulator on an ephemeral port of 127.0.0.1 for one test, stopped
    after it; its scenario comes from the test's ``zri_gateway`` marker::

        @pytest.mark.zri_gateway(users={"CUST001": "secret"}, answers={3001: "{3}|Y|IF2412|3521.4"})
        def test_quote(zri_gateway):
            with zri_gateway.client() as client:
                assert client.request("R|2|1|3001||X|CUST001").endswith("3521.4")

``zri_gateway_factory``
    starts emulators with scenarios of its own: ``zri_gateway_factory(push_rate=100)``.

``@pytest.mark.parametrize("zri_gateway", [{"answer_delay": 5}, ...], indirect=True)``
runs a test against several scenarios.

The emulator is the program named by the ``ZRINTER_GATEWAY`` environment
variable, the ``--zri-gateway`` option or the ``zri_gateway`` ini setting of
pytest (a file or its folder); without one it is looked for beside the
package, beside the library's build or install, and on ``PATH``.
``Gateway`` starts one outside pytest too (a context manager).
"""
from __future__ import annotations

import atexit
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import weakref
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

ENV_GATEWAY = "ZRINTER_GATEWAY"
DEFAULT_COMPANY = "ZRInter Futures"
DEFAULT_USER = "CUST001"
DEFAULT_PASSWORD = "secret"
HOST = "127.0.0.1"
# A started emulator ends by itself after this long, should nothing stop it.
DEFAULT_RUN_SECONDS = 3600
_START_SECONDS = 15.0
_STOP_SECONDS = 10.0

_GATEWAY_NAME = "zri-gateway.exe" if os.name == "nt" else "zri-gateway"
_configured_path: Optional[str] = None


class GatewayNotFoundError(FileNotFoundError):
    """No zri-gateway program was found; ``tried`` lists the places."""

    def __init__(self, tried: Sequence[str]) -> None:
        self.tried = list(tried)
        places = "\n".join(f"  {p}" for p in self.tried)
        super().__init__(
            f"zri-gateway (the gateway emulator) was not found. Tried:\n{places}\n"
            f"Set {ENV_GATEWAY} to its path, or pass --zri-gateway PATH to pytest."
        )

    def __str__(self) -> str:
        return str(self.args[0])


def gateway_candidates() -> List[str]:
    """Where the emulator is looked for, in order."""
    places: List[str] = []
    for named in (os.environ.get(ENV_GATEWAY), _configured_path):
        if named:
            # Named: that one and no other, so that a wrong setting shows.
            return [str(Path(named) / _GATEWAY_NAME) if Path(named).is_dir() else named]
    here = Path(__file__).resolve().parent
    places.append(str(here / _GATEWAY_NAME))
    library = _library_dir()
    if library is not None:
        # A build tree (build/src/ beside build/tools/gateway/) or an install (lib/ beside bin/).
        places.append(str(library.parent / "tools" / "gateway" / _GATEWAY_NAME))
        places.append(str(library.parent / "bin" / _GATEWAY_NAME))
        places.append(str(library.parent.parent / "bin" / _GATEWAY_NAME))
    on_path = shutil.which(_GATEWAY_NAME)
    if on_path:
        places.append(on_path)
    unique: List[str] = []
    for place in places:
        if place not in unique:
            unique.append(place)
    return unique


def _library_dir() -> Optional[Path]:
    from . import _library

    try:
        return Path(_library.find()).resolve().parent
    except OSError:
        return None


def find_gateway() -> str:
    """The path of the emulator program; GatewayNotFoundError when there is none."""
    tried = gateway_candidates()
    for place in tried:
        if os.path.isfile(place) and os.access(place, os.X_OK):
            return place
    raise GatewayNotFoundError(tried)


def _answer_delay(value: Union[int, Tuple[int, int]]) -> str:
    if isinstance(value, tuple):
        low, high = value
        return f"{int(low)}-{int(high)}"
    return str(int(value))


# Emulators not stopped yet: stopped at interpreter exit, after the client.
_running: "weakref.WeakSet[Gateway]" = weakref.WeakSet()


def _stop_at_exit() -> None:
    from . import _link

    _link._close_at_exit()  # the client first, while its gateway still answers
    for gateway in list(_running):
        gateway.stop()


atexit.register(_stop_at_exit)


class Gateway:
    """A ``zri-gateway`` process on an ephemeral port of 127.0.0.1.

    The scenario is given by keyword: ``company``, ``users`` (customer to
    password; None accepts every login), ``answers`` (function number to
    answer template), ``default_answer``, ``answer_delay`` (ms, or a
    ``(min, max)`` range), ``answer_parts``, ``answer_copies``, ``trickle``
    (part to ``(bytes, ms)``), ``silent``, ``push_rate``, ``push_text``,
    ``push_count``, ``protocols``, ``drop_every`` and ``heartbeat_every``
    (seconds), ``scenario_file`` (a scenario file: per function number
    answers, delays, parts and pushes after the answer, logins, faults on a
    schedule; its lines win over the other options), ``raw``, ``verbose``
    (print every request),
    ``run_seconds`` (it ends by itself then; default an hour) and
    ``extra_args`` (more options, as given). docs/gateway.md
    describes each option. Every line the emulator prints is kept in
    ``lines``; ``wait_for`` waits for one. One not stopped is stopped at
    interpreter exit.
    """

    host: str = HOST

    def __init__(
        self,
        *,
        company: str = DEFAULT_COMPANY,
        users: Optional[Mapping[str, str]] = None,
        answers: Optional[Mapping[int, str]] = None,
        default_answer: Optional[str] = None,
        answer_delay: Union[None, int, Tuple[int, int]] = None,
        answer_parts: Optional[int] = None,
        answer_copies: Optional[int] = None,
        trickle: Optional[Mapping[str, Tuple[int, int]]] = None,
        silent: bool = False,
        push_rate: Optional[int] = None,
        push_text: Optional[str] = None,
        push_count: Optional[int] = None,
        protocols: Optional[Iterable[int]] = None,
        drop_every: Optional[int] = None,
        heartbeat_every: Optional[int] = None,
        scenario_file: Union[None, str, "os.PathLike[str]"] = None,
        raw: bool = False,
        verbose: bool = False,
        run_seconds: int = DEFAULT_RUN_SECONDS,
        extra_args: Sequence[str] = (),
        program: Optional[str] = None,
    ) -> None:
        self.company = company
        self.users: Dict[str, str] = dict(users or {})
        self.program = program or find_gateway()
        self._workdir = tempfile.mkdtemp(prefix="zri-gateway-")
        args = [self.program, "--port", "0", "--company", company, "--run-seconds", str(int(run_seconds))]
        for user, password in self.users.items():
            args += ["--user", f"{user}:{password}"]
        if answers:
            table = Path(self._workdir) / "answers.txt"
            with open(table, "w", encoding="utf-8", newline="\n") as f:
                for function, template in answers.items():
                    f.write(f"{int(function)}|{template}\n")
            args += ["--answers", str(table)]
        options: List[Tuple[str, Any]] = [
            ("--default-answer", default_answer),
            ("--answer-delay", None if answer_delay is None else _answer_delay(answer_delay)),
            ("--answer-parts", answer_parts),
            ("--answer-copies", answer_copies),
            ("--push-rate", push_rate),
            ("--push-text", push_text),
            ("--push-count", push_count),
            ("--protocols", None if protocols is None else ",".join(str(int(p)) for p in protocols)),
            ("--drop-every", drop_every),
            ("--heartbeat-every", heartbeat_every),
            ("--scenario", None if scenario_file is None else os.fspath(scenario_file)),
        ]
        for option, value in options:
            if value is not None:
                args += [option, str(value)]
        for part, (size, pause) in (trickle or {}).items():
            args += ["--trickle", f"{part}:{int(size)}:{int(pause)}"]
        for flag, on in (("--silent", silent), ("--raw", raw), ("--verbose", verbose)):
            if on:
                args.append(flag)
        args += list(extra_args)
        self.args = args
        self.lines: List[str] = []
        self._lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self._ended = False
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            encoding="utf-8",
            errors="backslashreplace",
            cwd=self._workdir,
        )
        _running.add(self)
        self._reader = threading.Thread(target=self._read, name="zri-gateway output", daemon=True)
        self._reader.start()
        self.port = 0
        try:
            line = self.wait_for(r"listening on 127\.0\.0\.1:(\d+)", _START_SECONDS)
        except AssertionError:
            self.stop()
            raise RuntimeError(
                f"zri-gateway did not start ({' '.join(args)}):\n" + "\n".join(self.lines)
            ) from None
        self.port = int(re.search(r":(\d+)", line).group(1))  # type: ignore[union-attr]

    # -- what a client needs -----------------------------------------------

    @property
    def user(self) -> str:
        """The first configured customer (CUST001 when every login is accepted)."""
        return next(iter(self.users), DEFAULT_USER)

    @property
    def password(self) -> str:
        return self.users.get(self.user, DEFAULT_PASSWORD)

    @property
    def login(self) -> str:
        """A login command (function 6011) of ``user`` with ``password``."""
        return f"R|1|1|6011||X|{self.user}|{self.password}"

    def client(self, login: Optional[str] = None, **options: Any):
        """A ``zrinter.Client`` for this gateway (not yet open: use it in a ``with``)."""
        from ._client import Client

        return Client(self.company, self.host, self.port, login or self.login, **options)

    def async_client(self, login: Optional[str] = None, **options: Any):
        """A ``zrinter.AsyncClient`` for this gateway (use it in an ``async with``)."""
        from ._aio import AsyncClient

        return AsyncClient(self.company, self.host, self.port, login or self.login, **options)

    # -- output --------------------------------------------------------------

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\r\n"))
        self._lines.put(None)

    def _drain(self, timeout: float) -> bool:
        """Moves one line (waiting up to timeout) into lines; False at the end of the output or the time-out."""
        if self._ended:
            return False
        try:
            line = self._lines.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return False
        if line is None:
            self._ended = True
            return False
        with self._lock:
            self.lines.append(line)
        return True

    def _drain_all(self) -> None:
        while self._drain(0):
            pass

    def _find(self, pattern: str, start: int) -> Tuple[Optional[str], int]:
        with self._lock:
            for i in range(start, len(self.lines)):
                if re.search(pattern, self.lines[i]):
                    return self.lines[i], i
            return None, len(self.lines)

    def wait_for(self, pattern: str, timeout: float = 10.0, *, after: int = 0) -> str:
        """The first output line from number ``after`` on that matches the regular expression; AssertionError
        when none does within timeout seconds (or the emulator has ended)."""
        deadline = time.monotonic() + timeout
        index = after
        while True:
            found, index = self._find(pattern, index)
            if found is not None:
                return found
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self._ended:
                raise AssertionError(f"zri-gateway printed no line matching {pattern!r} within {timeout} s")
            self._drain(remaining)

    def count(self, pattern: str) -> int:
        """How many output lines so far match the regular expression."""
        self._drain_all()
        with self._lock:
            return sum(1 for line in self.lines if re.search(pattern, line))

    def wait_for_logins(self, count: int, timeout: float = 10.0) -> None:
        """Waits until the emulator has accepted ``count`` logins in all."""
        deadline = time.monotonic() + timeout
        while self.count(r"^login on connection \d+ user .*: Y$") < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self._ended:
                raise AssertionError(f"zri-gateway did not see {count} logins within {timeout} s")
            self._drain(remaining)

    @property
    def violations(self) -> List[str]:
        """The protocol violations the emulator has reported so far."""
        self._drain_all()
        with self._lock:
            return [line for line in self.lines if line.startswith("violation:")]

    # -- life ----------------------------------------------------------------

    @property
    def pid(self) -> int:
        return self.process.pid

    def stop(self) -> Optional[int]:
        """Stops the emulator (by its process id) and returns its exit status; also done at interpreter exit."""
        _running.discard(self)
        if self.process.poll() is None:
            try:
                if os.name == "nt":
                    self.process.terminate()
                else:
                    os.kill(self.process.pid, signal.SIGTERM)
                self.process.wait(timeout=_STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=_STOP_SECONDS)
            except ProcessLookupError:
                pass
        self._reader.join(timeout=_STOP_SECONDS)
        self._drain_all()
        if self.process.stdout is not None:
            self.process.stdout.close()
        shutil.rmtree(self._workdir, ignore_errors=True)
        return self.process.returncode

    def __enter__(self) -> "Gateway":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "running" if self.process.poll() is None else f"ended {self.process.returncode}"
        return f"<zrinter.testing.Gateway {self.host}:{self.port} company={self.company!r} pid={self.pid} {state}>"


# -- the pytest plugin ---------------------------------------------------------

try:
    import pytest
except ImportError:  # pragma: no cover - the plugin needs pytest, Gateway does not
    pytest = None  # type: ignore[assignment]

if pytest is not None:

    def pytest_addoption(parser: Any) -> None:
        group = parser.getgroup("zrinter")
        group.addoption("--zri-gateway", dest="zri_gateway", default=None,
                        help=f"path of the zri-gateway emulator (else {ENV_GATEWAY}, the package, the build, PATH)")
        parser.addini("zri_gateway", "path of the zri-gateway emulator", default="")

    def pytest_configure(config: Any) -> None:
        global _configured_path
        config.addinivalue_line(
            "markers", "zri_gateway(**scenario): the scenario of the zri_gateway fixture's emulator (see Gateway)"
        )
        _configured_path = config.getoption("zri_gateway", None) or config.getini("zri_gateway") or None

    @pytest.fixture
    def zri_gateway_factory() -> Iterator[Any]:
        """Starts emulators: ``zri_gateway_factory(**scenario)`` gives a running ``Gateway``; all are stopped after
        the test."""
        started: List[Gateway] = []

        def start(**scenario: Any) -> Gateway:
            gateway = Gateway(**scenario)
            started.append(gateway)
            return gateway

        try:
            yield start
        finally:
            for gateway in reversed(started):
                gateway.stop()

    @pytest.fixture
    def zri_gateway(request: Any, zri_gateway_factory: Any) -> Gateway:
        """An emulator for this test on 127.0.0.1 (``host``, ``port``, ``company``, ``login``), with the scenario of
        the test's ``zri_gateway`` marker (or of an indirect parametrization)."""
        marker = request.node.get_closest_marker("zri_gateway")
        scenario: Dict[str, Any] = dict(marker.kwargs) if marker is not None else {}
        # @pytest.mark.parametrize("zri_gateway", [{...}, ...], indirect=True) gives scenarios too.
        scenario.update(getattr(request, "param", None) or {})
        return zri_gateway_factory(**scenario)
