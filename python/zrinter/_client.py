"""zrinter.Client: one customer's session with a futures gateway."""
from __future__ import annotations

import threading
from types import TracebackType
from typing import Callable, Iterator, Optional, Type, Union

from ._errors import TimeoutError, WaitCancelledError
from ._link import DEFAULT_PROTOCOL, DEFAULT_PUSH_QUEUE_SIZE, Link, LinkState, Proxy, Status, log, milliseconds
from ._text import decode, encode

PushCallback = Callable[[str], None]
StatusCallback = Callable[[Status, Status], None]


class Client(LinkState):
    """A customer's session with a futures gateway.

    ::

        with zrinter.Client("ZRInter Futures", "127.0.0.1", 9000, "R|1|1|6011||X|CUST001|secret") as client:
            print(client.request("R|2|1|2001||X|CUST001"))

    Entering connects, runs the key handshake and logs in (``open``); leaving
    logs out and releases the library (``close``), also on an exception.
    Texts are ``str``, sent as GBK. Every failure raises a ``zrinter.Error``
    subclass; a login the gateway refuses raises ``LoginRefusedError``.

    ``timeout`` (seconds, default 15) bounds each step of the login and every
    call that waits; ``proxy`` is a ``Proxy`` or a URL such as
    ``"socks5://user:secret@127.0.0.1:1080"``. ``on_push(text)`` and
    ``on_status(old, new)`` are called on the library's threads for each
    pushed packet and status change; with ``on_push`` the packets go to it and
    not to ``pushes()``. An exception in a callback is logged (logger
    ``zrinter``) and counted in ``callback_errors``. Callbacks must return
    promptly and must not open or close the client.

    One client can be open in a process at a time (the library has one
    connection). Requests may come from several threads at once: each gets
    the answer to its own request. Trace lines of the library go to the
    logger ``zrinter.library``.
    """

    def __init__(
        self,
        company: str,
        host: str,
        port: int,
        login: str,
        *,
        proxy: Union[None, str, Proxy] = None,
        timeout: Optional[float] = None,
        on_push: Optional[PushCallback] = None,
        on_status: Optional[StatusCallback] = None,
        protocol: int = DEFAULT_PROTOCOL,
        push_queue_size: int = DEFAULT_PUSH_QUEUE_SIZE,
        trace_level: int = 0,
    ) -> None:
        for name, callback in (("on_push", on_push), ("on_status", on_status)):
            if callback is not None and not callable(callback):
                raise TypeError(f"{name} must be callable")
        self._on_push = on_push
        self._on_status = on_status
        self._errors_lock = threading.Lock()
        self._callback_errors = 0
        self._link = Link(
            company,
            host,
            port,
            login,
            proxy=proxy,
            timeout=timeout,
            protocol=protocol,
            push_queue_size=push_queue_size,
            push_sink=self._deliver_push if on_push is not None else None,
            status_sink=self._deliver_status if on_status is not None else None,
            trace_level=trace_level,
        )

    # -- lifecycle ---------------------------------------------------------

    def open(self) -> "Client":
        """Connects and logs in; returns the client. Raises ``zrinter.Error`` subclasses on failure."""
        self._link.open()
        return self

    def close(self) -> None:
        """Logs out and releases the library; calls still waiting end at once. Safe to call twice."""
        self._link.close()

    def __enter__(self) -> "Client":
        return self.open()

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    # -- requests and pushed packets ---------------------------------------

    def request(self, text: str, *, timeout: Optional[float] = None) -> str:
        """Sends a request and returns the gateway's answer to it.

        Field 6 must be the logged-in customer (else ``CustomerMismatchError``,
        nothing sent). A text that GBK cannot hold raises ``ValueError`` before
        anything is sent. ``timeout`` overrides the client's for this call.
        """
        if not isinstance(text, str):
            raise TypeError(f"request text must be str, not {type(text).__name__} (request_raw takes bytes)")
        return decode(self._link.request(encode(text, "request"), -2 if timeout is None else milliseconds(timeout, -2)))

    def request_raw(self, data: bytes, *, timeout: Optional[float] = None) -> bytes:
        """``request`` with GBK bytes in and out, unconverted."""
        if not isinstance(data, bytes):
            raise TypeError(f"request data must be bytes, not {type(data).__name__}")
        return self._link.request(encode(data, "request"), -2 if timeout is None else milliseconds(timeout, -2))

    def receive_push(self, timeout: Optional[float] = None) -> str:
        """The oldest pushed packet, waiting for one up to ``timeout`` (default: the client's).

        The library raises the function number in field 3 by 1000. Raises
        ``TimeoutError`` when none comes, ``LinkLostError`` when the link is
        lost meanwhile, ``StateError`` (-22) when ``on_push`` is set.
        """
        data = self._link.receive_push(milliseconds(timeout, -2))
        if data is None:
            raise WaitCancelledError(-1000, explanation="the client was closed")
        return decode(data)

    def pushes(self, timeout: Optional[float] = None) -> Iterator[str]:
        """Pushed packets as they arrive.

        Ends when none has come for ``timeout`` seconds (None: never) and when
        the client is closed; raises ``LinkLostError`` when the link is lost
        (the library logs in again by itself: iterate again once it has).
        """
        wait = milliseconds(timeout, -1)
        while True:
            try:
                data = self._link.receive_push(wait)
            except TimeoutError:
                return
            if data is None:
                return
            yield decode(data)

    # -- state -------------------------------------------------------------

    @property
    def pending_pushes(self) -> int:
        """Pushed packets waiting to be fetched (0 with ``on_push``)."""
        return self._link.pending_pushes

    @property
    def dropped_pushes(self) -> int:
        """Pushed packets the full push queue dropped since the open."""
        return self._link.dropped_pushes

    @property
    def callback_errors(self) -> int:
        """How many times ``on_push`` or ``on_status`` raised (each one logged)."""
        return self._callback_errors

    def __repr__(self) -> str:
        state = self.status.name if isinstance(self.status, Status) else str(self.status)
        return (
            f"<zrinter.Client {self._link.host}:{self._link.port} company={self._link.company!r} "
            f"customer={self._link.customer!r} status={state}>"
        )

    # -- callbacks (library threads) ---------------------------------------

    def _failed(self, which: str) -> None:
        with self._errors_lock:
            self._callback_errors += 1
        log.exception("the %s callback of %r raised", which, self)

    def _deliver_push(self, data: bytes) -> None:
        try:
            self._on_push(decode(data))  # type: ignore[misc]
        except Exception:
            self._failed("on_push")

    def _deliver_status(self, old: Status, new: Status) -> None:
        try:
            self._on_status(old, new)  # type: ignore[misc]
        except Exception:
            self._failed("on_status")
