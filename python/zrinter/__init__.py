"""zrinter: Python client of the ZRInter interface library for futures gateways.

::

    import zrinter

    with zrinter.Client("ZRInter Futures", "127.0.0.1", 9000, "R|1|1|6011||X|CUST001|secret") as client:
        answer = client.request("R|2|1|2001||X|CUST001")
        print(zrinter.fields(answer))

The package runs on the library's interface core (libZRInterM) through
ctypes. It loads the copy beside the package, else the one named by the
environment variable ZRINTER_LIBRARY, else one the system loader finds.
See docs/python.md.
"""
from ._version import __version__
from ._errors import (
    ArgumentError,
    ConnectError,
    CustomerMismatchError,
    Error,
    HandshakeError,
    LinkLostError,
    LoginError,
    LoginRefusedError,
    NotConnectedError,
    ProxyError,
    StateError,
    TimeoutError,
    WaitCancelledError,
    error_class,
    error_from_code,
    explain,
)
from ._library import LibraryNotFoundError
from ._library import find as library_path
from ._link import Proxy, ProxyType, Status, StatusChange
from ._text import fields, join
from ._client import Client
from ._aio import AsyncClient

__all__ = [
    "__version__",
    "Client",
    "AsyncClient",
    "Status",
    "StatusChange",
    "Proxy",
    "ProxyType",
    "fields",
    "join",
    "library_path",
    "explain",
    "error_class",
    "error_from_code",
    "Error",
    "ConnectError",
    "ProxyError",
    "LoginError",
    "HandshakeError",
    "LoginRefusedError",
    "TimeoutError",
    "LinkLostError",
    "NotConnectedError",
    "CustomerMismatchError",
    "ArgumentError",
    "StateError",
    "WaitCancelledError",
    "LibraryNotFoundError",
]
