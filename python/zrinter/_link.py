"""The process's one link to a gateway through the interface core: the
lifecycle (init, start, open, close, stop, clean-up), the calls, the
callbacks from the library's threads, and shutting down at interpreter exit.

The core has one connection per process, so one link at a time holds it.
Every waiting call gets an event of its own; closing sets them all, so that
no call is still inside the library when the lifecycle calls run.
"""
from __future__ import annotations

import atexit
import ctypes
import enum
import logging
import math
import threading
import warnings
from dataclasses import dataclass
from typing import Callable, List, NamedTuple, Optional, Set, Union
from urllib.parse import unquote, urlsplit

from . import _library
from ._errors import (
    ArgumentError,
    LoginRefusedError,
    NotConnectedError,
    StateError,
    error_from_code,
)
from ._text import customer_of, decode, encode, is_login_accepted

log = logging.getLogger("zrinter")
trace_log = logging.getLogger("zrinter.library")

ANSWER_BYTES = 8192
LOGIN_ANSWER_BYTES = 8193
DEFAULT_TIMEOUT = 15.0
# The protocol libZRInterB2C uses: LZO compression, DES with the key chain.
DEFAULT_PROTOCOL = 1257
PROTOCOLS = (0, 1000, 1001, 1002, 1256, 1257, 1258)
DEFAULT_PUSH_QUEUE_SIZE = 1024
# How long close() waits for calls to leave the library after cancelling them.
_CLOSE_WAIT_SECONDS = 10.0

_CANCELLED = (-1000, -1001)


class Status(enum.IntEnum):
    """The connection status the library reports."""

    NO_INTERFACE = 0  #: before the interface is set up, and after clean-up
    INITIALISED = 1  #: initialised or stopped, not started
    STARTED = 2  #: started, not connected (also after a close, a failed open, an end of service)
    HANDSHAKE = 3  #: TCP link open, key handshake under way
    LOGGING_IN = 4  #: handshake done, login under way
    LOGGED_IN = 5  #: requests may be sent, pushed packets arrive
    LINK_LOST = 6  #: the library logs in again by itself, once a second


class StatusChange(NamedTuple):
    """One status change, as the library reports it."""

    old: Status
    new: Status


class ProxyType(enum.IntEnum):
    NONE = 0
    SOCKS4 = 1
    SOCKS5 = 2
    SOCKS5_AUTH = 3  #: SOCKS5 with user name and password
    HTTP = 4  #: HTTP CONNECT
    HTTP_AUTH = 5  #: HTTP CONNECT with Basic authorization


_SCHEMES = {"socks4": ProxyType.SOCKS4, "socks5": ProxyType.SOCKS5, "http": ProxyType.HTTP}


@dataclass(frozen=True)
class Proxy:
    """A proxy between the client and the gateway.

    ``Proxy.parse("socks5://user:secret@127.0.0.1:1080")`` reads the URL form
    (schemes ``socks4``, ``socks5`` and ``http``; a user name selects the
    variant with authorization).
    """

    kind: ProxyType
    host: str
    port: int
    user: str = ""
    password: str = ""

    @classmethod
    def parse(cls, url: str) -> "Proxy":
        parts = urlsplit(url)
        kind = _SCHEMES.get(parts.scheme.lower())
        if kind is None:
            raise ValueError(f"proxy URL {url!r}: the scheme must be one of {', '.join(_SCHEMES)}")
        try:
            port = parts.port
        except ValueError:
            port = None
        if not parts.hostname or port is None:
            raise ValueError(f"proxy URL {url!r}: needs a host and a port")
        user = unquote(parts.username or "")
        password = unquote(parts.password or "")
        if user:
            if kind is ProxyType.SOCKS4:
                raise ValueError(f"proxy URL {url!r}: SOCKS4 takes no user name")
            kind = ProxyType.SOCKS5_AUTH if kind is ProxyType.SOCKS5 else ProxyType.HTTP_AUTH
        return cls(kind, parts.hostname, port, user, password)

    def __repr__(self) -> str:
        secret = ", password='***'" if self.password else ""
        user = f", user={self.user!r}" if self.user else ""
        return f"Proxy({self.kind.name}, {self.host!r}, {self.port}{user}{secret})"


def _status(value: int) -> Status:
    try:
        return Status(value)
    except ValueError:
        return value  # type: ignore[return-value]


def milliseconds(timeout: Optional[float], default: int) -> int:
    """A time-out in seconds as the library's milliseconds: None gives default, infinity -1 (no limit)."""
    if timeout is None:
        return default
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    if math.isnan(timeout) or timeout < 0:
        raise ValueError(f"timeout must be 0 or more seconds, not {timeout}")
    if math.isinf(timeout):
        return -1
    return min(int(math.ceil(timeout * 1000)), 0x7FFFFFFF)


def _fit(text: Union[str, bytes], size: int, what: str) -> bytes:
    data = encode(text, what)
    if len(data) >= size:
        raise ArgumentError(-14, explanation=f"{what} is longer than {size - 1} bytes")
    return data


class _Call:
    """One call in the library: its event, whether it was cancelled and whether it has returned."""

    __slots__ = ("event", "cancelled", "done")

    def __init__(self, event: int) -> None:
        self.event = event
        self.cancelled = False
        self.done = False


_registry = threading.Lock()
_holder: Optional["Link"] = None
_in_callback = threading.local()
_trampolines: Optional[tuple] = None


def _on_status(index: int, old: int, new: int) -> None:
    link = _holder
    if link is not None and link.status_sink is not None:
        _in_callback.depth = getattr(_in_callback, "depth", 0) + 1
        try:
            link.status_sink(_status(old), _status(new))
        except Exception:
            log.exception("status callback failed")
        finally:
            _in_callback.depth -= 1


def _on_push(index: int, data: int, length: int) -> None:
    link = _holder
    if link is not None and link.push_sink is not None:
        _in_callback.depth = getattr(_in_callback, "depth", 0) + 1
        try:
            link.push_sink(ctypes.string_at(data, length))
        except Exception:
            log.exception("push callback failed")
        finally:
            _in_callback.depth -= 1


def _on_trace(line: Optional[bytes]) -> None:
    if line is not None and trace_log.isEnabledFor(logging.INFO):
        trace_log.info("%s", decode(line))


def _callbacks() -> tuple:
    """The C callbacks, made once and kept for the life of the process: the
    library may call them until its clean-up, and the trace callback stays
    set even after it."""
    global _trampolines
    if _trampolines is None:
        _trampolines = (
            _library.StatusChangeFn(_on_status),
            _library.ReadPushDataFn(_on_push),
            _library.TraceFn(_on_trace),
        )
    return _trampolines


def in_callback() -> bool:
    """Whether the calling thread is running a zrinter callback."""
    return getattr(_in_callback, "depth", 0) > 0


class Link:
    """One session with the gateway: open, calls, close. Thread-safe."""

    def __init__(
        self,
        company: str,
        host: str,
        port: int,
        login: str,
        *,
        proxy: Union[None, str, Proxy] = None,
        timeout: Optional[float] = None,
        protocol: int = DEFAULT_PROTOCOL,
        push_queue_size: int = DEFAULT_PUSH_QUEUE_SIZE,
        push_sink: Optional[Callable[[bytes], None]] = None,
        status_sink: Optional[Callable[[Status, Status], None]] = None,
        trace_level: int = 0,
    ) -> None:
        self.company = company
        self.host = host
        self.port = port
        self._company = encode(company, "company")
        if not self._company:
            raise ArgumentError(-14, explanation="the company name is empty")
        self._host = _fit(host, 20, "host")
        if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
            raise ArgumentError(-14, explanation=f"port must be from 1 to 65535, not {port!r}")
        self._login = encode(login, "login command")
        self.customer = decode(customer_of(self._login))
        if isinstance(proxy, str):
            proxy = Proxy.parse(proxy)
        if proxy is not None and not isinstance(proxy, Proxy):
            raise TypeError(f"proxy must be a Proxy, a proxy URL or None, not {type(proxy).__name__}")
        self.proxy = proxy
        self._timeout_ms = milliseconds(timeout, int(DEFAULT_TIMEOUT * 1000))
        if protocol not in PROTOCOLS:
            raise ValueError(f"protocol must be one of {PROTOCOLS}, not {protocol!r}")
        self._protocol = protocol
        if isinstance(push_queue_size, bool) or not isinstance(push_queue_size, int) or push_queue_size < 1:
            raise ValueError(f"push_queue_size must be a positive number, not {push_queue_size!r}")
        self._push_queue_size = push_queue_size
        self.push_sink = push_sink
        self.status_sink = status_sink
        self._trace_level = trace_level
        self._params = self._connect_params()
        self._customer = customer_of(self._login)
        # Calls in the library, an entry each (a list's append and pop are
        # atomic, so the request path takes no lock); those without an event
        # of their own wait on the stop event, which the close sets.
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._inside: List[None] = []
        self._stop: Optional[int] = None
        self._stop_pointer = ctypes.c_void_p(None)  # _stop as the unchecked request call takes it
        self._cancellable: Set[_Call] = set()
        self._free: List[int] = []
        self._closing = False
        self._ready = False  # open succeeded and close has not begun
        self._steps = 0  # lifecycle steps taken: 1 initialised, 2 started, 3 opened (or tried to)
        self._life = threading.Lock()  # one lifecycle step at a time
        self._lib: Optional[_library.Library] = None
        self._buffers = threading.local()
        self.login_answer = ""

    # -- lifecycle ---------------------------------------------------------

    def _connect_params(self) -> _library.ConnectParams:
        params = _library.ConnectParams()
        for server in params.servers:
            # One address, as libZRInterB2C fills them: an entry repeated is tried once.
            server.szHost = self._host
            server.nPort = self.port
        if self.proxy is not None:
            params.nProxyType = int(self.proxy.kind)
            params.szProxyHost = _fit(self.proxy.host, 20, "proxy host")
            params.nProxyPort = self.proxy.port
            params.szProxyUser = _fit(self.proxy.user, 100, "proxy user")
            params.szProxyPassword = _fit(self.proxy.password, 100, "proxy password")
        return params

    def open(self) -> str:
        """Sets up the interface, connects and logs in; the login answer. Raises on failure, the interface then
        cleaned up again."""
        global _holder
        if in_callback():
            raise RuntimeError("a zrinter client cannot be opened from one of its callbacks")
        with self._life:
            if self._ready:
                raise StateError(-21, explanation="the client is open already")
            lib = _library.load()
            with _registry:
                if _holder is not None:
                    raise StateError(-15)
                _holder = self
            self._lib = lib
            with self._lock:
                self._closing = False
            try:
                self._check(lib.ZRI_Init(ctypes.byref(self._config())))
                self._steps = 1
                self._stop = lib.ZRI_CreateEvent()
                if not self._stop:
                    raise MemoryError("the library could not make an event")
                self._stop_pointer = ctypes.c_void_p(self._stop)
                self._check(lib.ZRI_Start())
                self._steps = 2
                self._check(lib.ZRI_SetCompany(self._company))
                answer = ctypes.create_string_buffer(LOGIN_ANSWER_BYTES)
                self._enter(opening=True)
                try:
                    rc = lib.ZRI_Open(
                        0, ctypes.byref(self._params), self._protocol, None, 0, self._login, answer, self._stop,
                        self._timeout_ms,
                    )
                finally:
                    self._leave()
                self._steps = 3
                self._check(rc)
                self.login_answer = decode(answer.value)
                if not is_login_accepted(answer.value):
                    raise LoginRefusedError(0, self.login_answer)
                with self._lock:
                    if self._closing:
                        raise error_from_code(-1000)
                    self._ready = True
            except BaseException:
                self._teardown()
                raise
        return self.login_answer

    def _config(self) -> _library.InterfaceConfig:
        on_status, on_push, on_trace = _callbacks()
        config = _library.InterfaceConfig()
        config.nSize = ctypes.sizeof(config)
        config.nTraceLevel = self._trace_level
        config.nTimeout = self._timeout_ms if self._timeout_ms >= 0 else -1
        # Heartbeats and queue sizes as libZRInterB2C sets them.
        config.nKeepAliveIdle = 5
        config.nKeepAliveWait = 3
        config.nKeepAliveMisses = 3
        config.bPushEnabled = 1
        config.nPushQueueSize = self._push_queue_size
        config.nAnswerQueueSize = 64
        config.nAnswerPopMode = 1
        config.pOnStatusChange = on_status
        if self.push_sink is not None:
            config.pOnReadPushData = on_push
        config.pOnTrace = on_trace
        config.nReserved = 1
        config.nConnections = 1
        return config

    def abort(self) -> None:
        """Refuses new calls and ends the waits of those in the library (an open too); does not wait."""
        with self._lock:
            self._closing = True
            self._ready = False
            lib = self._lib
            if lib is not None:
                if self._stop:
                    lib.ZRI_SetEvent(self._stop)
                for call in self._cancellable:
                    call.cancelled = True
                    lib.ZRI_SetEvent(call.event)

    def close(self) -> None:
        """Ends every call still waiting, logs out and releases the interface. Idempotent."""
        if in_callback():
            raise RuntimeError(
                "a zrinter client cannot be closed from one of its callbacks (the library would wait for the "
                "very thread that runs it): record the change and close from another thread"
            )
        self.abort()
        with self._life:
            if self._lib is None:
                return
            self._teardown()

    def _teardown(self) -> None:
        """The lifecycle's way back; runs under self._life."""
        global _holder
        lib = self._lib
        if lib is None:
            return
        self.abort()
        with self._lock:
            if not self._idle.wait_for(lambda: not self._inside, _CLOSE_WAIT_SECONDS):
                log.error("%d calls did not leave the library within %.0f s of being cancelled; closing anyway",
                          len(self._inside), _CLOSE_WAIT_SECONDS)
        try:
            # Only the steps this link took: an interface it did not set up is not its to end.
            if self._steps >= 3:
                lib.ZRI_Close(0)
            if self._steps >= 2:
                lib.ZRI_Stop()
            if self._steps >= 1:
                lib.ZRI_Cleanup()
        finally:
            self._steps = 0
            with self._lock:
                for event in self._free + ([self._stop] if self._stop else []):
                    lib.ZRI_DestroyEvent(event)
                self._free.clear()
                self._stop = None
                self._stop_pointer = ctypes.c_void_p(None)
                self._lib = None
            with _registry:
                if _holder is self:
                    _holder = None

    @property
    def is_open(self) -> bool:
        return self._ready

    # -- calls -------------------------------------------------------------

    def _enter(self, opening: bool = False) -> None:
        """Counts a call that waits on the stop event; NotConnectedError once the client is closing."""
        self._inside.append(None)
        if self._closing or not (self._ready or opening):
            self._leave()
            raise NotConnectedError(-20, explanation="the client is not open")

    def _leave(self) -> None:
        self._inside.pop()
        if self._closing:
            # The close waits under the lock for the last call to leave: the
            # notification cannot pass between its check and its wait.
            with self._lock:
                self._idle.notify_all()

    def begin(self) -> _Call:
        """A call with an event of its own, which cancel() sets; end() it (exchange() does)."""
        with self._lock:
            lib = self._lib
            if lib is None or self._closing or not self._ready:
                raise NotConnectedError(-20, explanation="the client is not open")
            event = self._free.pop() if self._free else lib.ZRI_CreateEvent()
            if not event:
                raise MemoryError("the library could not make an event")
            call = _Call(event)
            self._cancellable.add(call)
            self._inside.append(None)
            return call

    def end(self, call: _Call) -> None:
        with self._lock:
            if call.done:
                return
            call.done = True
            self._cancellable.discard(call)
            if self._lib is not None:
                self._lib.ZRI_ResetEvent(call.event)
                self._free.append(call.event)
            self._inside.pop()
            if self._closing:
                self._idle.notify_all()

    def cancel(self, call: _Call) -> None:
        """Ends the call's wait at once (it returns -1000), or keeps it from starting."""
        with self._lock:
            call.cancelled = True
            if not call.done and self._lib is not None:
                self._lib.ZRI_SetEvent(call.event)

    def _check(self, rc: int) -> None:
        if rc < 0:
            raise error_from_code(rc)

    def _buffer(self) -> ctypes.Array:
        buffer = getattr(self._buffers, "buffer", None)
        if buffer is None:
            buffer = self._buffers.buffer = ctypes.create_string_buffer(ANSWER_BYTES)
        return buffer

    def request(self, data: bytes, timeout_ms: int) -> bytes:
        """Sends a request (GBK bytes) and returns its answer.

        The path of every synchronous request, kept short: after the wait for
        the answer the interpreter resumes with cold caches, where each
        further Python call costs several times what it costs in a loop. The
        library checks the customer of field 6 (-3001, nothing sent) and
        reads the clear flag from field 3, as for a host of libZRInterB2C.
        """
        inside = self._inside
        inside.append(None)
        try:
            if self._closing or not self._ready:
                raise NotConnectedError(-20, explanation="the client is not open")
            try:
                buffer = self._buffers.buffer
            except AttributeError:
                buffer = self._buffer()
            rc = self._lib.send_and_wait_as_unchecked(  # type: ignore[union-attr]
                0, self._customer, data, buffer, self._stop_pointer, timeout_ms
            )
        finally:
            inside.pop()
            if self._closing:
                with self._lock:
                    self._idle.notify_all()
        if rc:
            raise error_from_code(rc if rc < 0 else -6)
        return buffer.value

    def exchange(self, data: bytes, timeout_ms: int, call: _Call) -> bytes:
        """request() on a call from begin(), which the caller may cancel from another thread."""
        rc = -1000
        try:
            buffer = self._buffer()
            if not call.cancelled:
                rc = self._lib.ZRI_SendAndWaitAs(  # type: ignore[union-attr]
                    0, self._customer, data, buffer, call.event, timeout_ms
                )
        finally:
            self.end(call)
        if rc != 0:
            raise error_from_code(rc if rc < 0 else -6)
        return buffer.value

    def receive_push(self, timeout_ms: int) -> Optional[bytes]:
        """The oldest pushed packet; None when the client is closed meanwhile."""
        index = ctypes.c_int(0)
        length = ctypes.c_int(0)
        buffer = self._buffer()
        self._enter()
        try:
            rc = self._lib.ZRI_ReceivePush(  # type: ignore[union-attr]
                ctypes.byref(index), buffer, ctypes.byref(length), self._stop, timeout_ms
            )
        finally:
            self._leave()
        if rc == 0:
            return buffer.raw[: length.value]
        if rc in _CANCELLED and self._closing:
            return None
        raise error_from_code(rc)

    @property
    def status(self) -> Status:
        lib = self._lib
        if lib is None:
            return Status.NO_INTERFACE
        return _status(lib.ZRI_GetStatus(0))

    @property
    def pending_pushes(self) -> int:
        lib = self._lib
        return 0 if lib is None else int(lib.ZRI_GetPushCount())

    @property
    def dropped_pushes(self) -> int:
        lib = self._lib
        return 0 if lib is None else int(lib.ZRI_GetDroppedPushCount())


class LinkState:
    """The state of a client's link, as Client and AsyncClient show it."""

    _link: Link

    @property
    def status(self) -> Status:
        """The connection status now."""
        return self._link.status

    @property
    def is_open(self) -> bool:
        """Whether the client is logged in and not closed (the link may be lost for a moment: see ``status``)."""
        return self._link.is_open

    @property
    def login_answer(self) -> str:
        """The gateway's answer to the login command ("" before the open)."""
        return self._link.login_answer

    @property
    def customer(self) -> str:
        """The customer number of the login command (its field 6), which every request must repeat."""
        return self._link.customer

    @property
    def company(self) -> str:
        """The company name the client opens with."""
        return self._link.company

    @property
    def host(self) -> str:
        """The gateway's address."""
        return self._link.host

    @property
    def port(self) -> int:
        """The gateway's port."""
        return self._link.port


def _close_at_exit() -> None:
    """Closes the link still open when the interpreter exits, before it tears
    down what the library's threads would call into."""
    link = _holder
    if link is not None:
        warnings.warn("a zrinter client was still open at interpreter exit; closed it", ResourceWarning,
                      stacklevel=1)
        try:
            link.close()
        except Exception:
            log.exception("closing the zrinter client at exit failed")


atexit.register(_close_at_exit)
