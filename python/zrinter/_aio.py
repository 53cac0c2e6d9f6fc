"""zrinter.AsyncClient: the client for asyncio programs.

Requests run on a small pool of threads that wait inside the library; pushed
packets and status changes come from the library's own threads through its
callbacks. Both reach the event loop by ``call_soon_threadsafe``, never by
polling. A cancelled request ends its wait in the library at once.
"""
from __future__ import annotations

import asyncio
import collections
import threading
from concurrent.futures import ThreadPoolExecutor
from types import TracebackType
from typing import AsyncIterator, Deque, Generic, Optional, Type, TypeVar, Union

from ._errors import NotConnectedError
from ._link import DEFAULT_PROTOCOL, DEFAULT_PUSH_QUEUE_SIZE, Link, LinkState, Proxy, Status, StatusChange, milliseconds
from ._text import decode, encode

T = TypeVar("T")

DEFAULT_BACKLOG = 65536


class _Closed(Exception):
    pass


class _Mailbox(Generic[T]):
    """Items from any thread for consumers on one event loop; holds at most
    ``limit`` (the oldest go first, counted in ``dropped``)."""

    def __init__(self, limit: int) -> None:
        self._limit = limit
        self._items: Deque[T] = collections.deque()
        self._lock = threading.Lock()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._ready: Optional[asyncio.Event] = None
        self._wake_pending = False
        self._closed = False
        self.dropped = 0

    def attach(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._ready = asyncio.Event()
        self._closed = False

    def put(self, item: T) -> None:
        """From any thread."""
        with self._lock:
            if self._closed:
                return
            if len(self._items) >= self._limit:
                self._items.popleft()
                self.dropped += 1
            self._items.append(item)
            if self._wake_pending or self._loop is None:
                return
            self._wake_pending = True
        try:
            self._loop.call_soon_threadsafe(self._wake)
        except RuntimeError:
            pass  # the loop is closed: nobody is left to take it

    def _wake(self) -> None:
        with self._lock:
            self._wake_pending = False
        if self._ready is not None:
            self._ready.set()

    def close(self) -> None:
        """On the loop: consumers take what is left, then stop."""
        with self._lock:
            self._closed = True
        if self._ready is not None:
            self._ready.set()

    async def get(self) -> T:
        """On the loop: the oldest item; raises _Closed once closed and empty."""
        while True:
            with self._lock:
                if self._items:
                    return self._items.popleft()
                if self._closed or self._ready is None:
                    raise _Closed()
                self._ready.clear()
            await self._ready.wait()


class AsyncClient(LinkState):
    """The asyncio form of ``zrinter.Client``::

        async with zrinter.AsyncClient(company, host, port, login) as client:
            answer = await client.request("R|2|1|2001||X|CUST001")
            async for push in client.pushes():
                ...

    Arguments as for ``Client``. Pushed packets and status changes are kept
    from the open on (at most ``backlog`` of each, the oldest dropped first)
    until ``pushes()`` and ``status_changes()`` take them; both end when the
    client is closed. ``max_workers`` threads wait in the library for
    requests: more requests at once queue for a thread (the library sends one
    request at a time anyway). Cancelling a task that awaits a request ends
    the request's wait in the library at once; its answer, when it comes, is
    discarded and cannot reach the next request.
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
        protocol: int = DEFAULT_PROTOCOL,
        push_queue_size: int = DEFAULT_PUSH_QUEUE_SIZE,
        backlog: int = DEFAULT_BACKLOG,
        max_workers: int = 16,
        trace_level: int = 0,
    ) -> None:
        if isinstance(backlog, bool) or not isinstance(backlog, int) or backlog < 1:
            raise ValueError(f"backlog must be a positive number, not {backlog!r}")
        if isinstance(max_workers, bool) or not isinstance(max_workers, int) or max_workers < 1:
            raise ValueError(f"max_workers must be a positive number, not {max_workers!r}")
        self._pushes: _Mailbox[str] = _Mailbox(backlog)
        self._statuses: _Mailbox[StatusChange] = _Mailbox(backlog)
        self._max_workers = max_workers
        self._executor: Optional[ThreadPoolExecutor] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._link = Link(
            company,
            host,
            port,
            login,
            proxy=proxy,
            timeout=timeout,
            protocol=protocol,
            push_queue_size=push_queue_size,
            push_sink=lambda data: self._pushes.put(decode(data)),
            status_sink=lambda old, new: self._statuses.put(StatusChange(old, new)),
            trace_level=trace_level,
        )

    # -- lifecycle ---------------------------------------------------------

    async def open(self) -> "AsyncClient":
        """Connects and logs in (on a worker thread); returns the client."""
        if self._executor is not None:
            raise RuntimeError("the client is open already")
        loop = asyncio.get_running_loop()
        self._loop = loop
        self._pushes.attach(loop)
        self._statuses.attach(loop)
        self._executor = ThreadPoolExecutor(self._max_workers, thread_name_prefix="zrinter-async")
        opening = loop.run_in_executor(self._executor, self._link.open)
        try:
            await asyncio.shield(opening)
        except asyncio.CancelledError:
            # End the open's wait in the library, let it clean up, then stop.
            self._link.abort()
            try:
                await opening
            except Exception:
                pass
            self._shutdown()
            raise
        except BaseException:
            self._shutdown()
            raise
        return self

    async def close(self) -> None:
        """Ends the waiting requests, logs out and releases the library. Safe to call twice."""
        executor = self._executor
        if executor is None:
            return
        self._link.abort()
        try:
            await asyncio.get_running_loop().run_in_executor(executor, self._link.close)
        finally:
            self._shutdown()

    def _shutdown(self) -> None:
        executor, self._executor = self._executor, None
        if executor is not None:
            # Its threads have nothing left to do: they end at once.
            executor.shutdown(wait=True)
        self._pushes.close()
        self._statuses.close()

    async def __aenter__(self) -> "AsyncClient":
        return await self.open()

    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.close()

    # -- requests ----------------------------------------------------------

    async def request(self, text: str, *, timeout: Optional[float] = None) -> str:
        """Sends a request and returns the answer to it (see ``Client.request``)."""
        if not isinstance(text, str):
            raise TypeError(f"request text must be str, not {type(text).__name__} (request_raw takes bytes)")
        return decode(await self._exchange(encode(text, "request"), timeout))

    async def request_raw(self, data: bytes, *, timeout: Optional[float] = None) -> bytes:
        """``request`` with GBK bytes in and out."""
        if not isinstance(data, bytes):
            raise TypeError(f"request data must be bytes, not {type(data).__name__}")
        return await self._exchange(encode(data, "request"), timeout)

    async def _exchange(self, data: bytes, timeout: Optional[float]) -> bytes:
        wait = milliseconds(timeout, -2)
        link = self._link
        executor = self._executor
        if executor is None:
            raise NotConnectedError(-20, explanation="the client is not open")
        loop = asyncio.get_running_loop()
        call = link.begin()
        future: asyncio.Future = loop.create_future()

        def settle(result: Optional[bytes], error: Optional[BaseException]) -> None:
            if future.done():
                return
            if error is not None:
                future.set_exception(error)
            else:
                future.set_result(result)

        def work() -> None:
            try:
                result = link.exchange(data, wait, call)
            except BaseException as e:  # handed to the awaiting task
                outcome: tuple = (None, e)
            else:
                outcome = (result, None)
            try:
                loop.call_soon_threadsafe(settle, *outcome)
            except RuntimeError:
                pass  # the loop is closed

        try:
            executor.submit(work)
        except RuntimeError:
            link.end(call)
            raise NotConnectedError(-20, explanation="the client is closed") from None
        try:
            return await future
        except asyncio.CancelledError:
            link.cancel(call)
            raise

    # -- pushed packets and status changes ---------------------------------

    async def pushes(self) -> AsyncIterator[str]:
        """Pushed packets as they arrive, until the client is closed."""
        while True:
            try:
                push = await self._pushes.get()
            except _Closed:
                return
            yield push

    async def status_changes(self) -> AsyncIterator[StatusChange]:
        """Status changes ``(old, new)`` from the open on, until the client is closed."""
        while True:
            try:
                change = await self._statuses.get()
            except _Closed:
                return
            yield change

    # -- state -------------------------------------------------------------

    @property
    def dropped_pushes(self) -> int:
        """Pushed packets dropped: by the library's full push queue, and from the backlog nobody took."""
        return self._link.dropped_pushes + self._pushes.dropped

    def __repr__(self) -> str:
        status = self.status
        state = status.name if isinstance(status, Status) else str(status)
        return (
            f"<zrinter.AsyncClient {self._link.host}:{self._link.port} company={self._link.company!r} "
            f"customer={self._link.customer!r} status={state}>"
        )

