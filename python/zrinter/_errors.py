"""The exceptions of zrinter: one class per kind of failure, each carrying the
library's result code, its message and an English explanation."""
from __future__ import annotations

import builtins
from typing import Callable, Dict, Optional, Type

from ._result_codes import DEFAULT_EXPLANATION, DEFAULT_MESSAGE, EXPLANATIONS, MESSAGES


class Error(Exception):
    """A negative result of the library.

    ``code`` is the result code, ``message`` the library's text for it (the
    fixed Chinese message, decoded from GBK) and ``explanation`` what it means
    in English (the table of docs/result-codes.md).
    """

    code: int
    message: str
    explanation: str

    def __init__(self, code: int, message: Optional[str] = None, explanation: Optional[str] = None) -> None:
        if message is None:
            message = _message_of(code)
        if explanation is None:
            explanation = EXPLANATIONS.get(code, DEFAULT_EXPLANATION)
        super().__init__(code, message, explanation)
        self.code = code
        self.message = message
        self.explanation = explanation

    def __str__(self) -> str:
        return f"error {self.code}: {self.message} ({self.explanation})"

    def __repr__(self) -> str:
        return f"{type(self).__name__}(code={self.code}, message={self.message!r}, explanation={self.explanation!r})"

    def __reduce__(self):  # type: ignore[override]
        return (type(self), (self.code, self.message, self.explanation))


class ConnectError(Error, builtins.ConnectionError):
    """The gateway could not be reached: refused, unreachable, not resolved, timed out (-3, -23, -24, -30 to -32)."""


class ProxyError(ConnectError):
    """The SOCKS or HTTP proxy failed or refused (-25 to -29, -33 to -36)."""


class LoginError(Error):
    """Logging in failed (-12: the login exchange failed)."""


class HandshakeError(LoginError):
    """The key handshake failed (-11), for instance because the company name does not match the gateway's."""


class LoginRefusedError(LoginError):
    """The gateway answered the login and refused it: field 3 of its answer is not ``Y``.

    The library's call succeeded, so ``code`` is 0; ``message`` and ``answer``
    hold the gateway's login answer.
    """

    answer: str

    def __init__(self, code: int = 0, message: Optional[str] = None, explanation: Optional[str] = None) -> None:
        super().__init__(code, message if message is not None else "", explanation or LOGIN_REFUSED)
        self.answer = self.message


# The wording of zri-client's exit code 4 (README.md).
LOGIN_REFUSED = "the gateway refused the login (field 3 of its answer is not Y)"


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 - shadows the builtin on purpose, and is one
    """No answer (or pushed packet) within the time-out (-2). Also a builtin ``TimeoutError``."""


class LinkLostError(Error, builtins.ConnectionError):
    """The link to the gateway was lost or closed during the call (-5), or sending failed (-4).

    The library logs in again by itself; later calls succeed once it has.
    """


class NotConnectedError(Error):
    """Not logged in (-20): the link is down and not yet logged in again, or the client is closed."""


class CustomerMismatchError(Error):
    """Field 6 of the request is not the customer of the login command (-3001); nothing was sent."""


class ArgumentError(Error, builtins.ValueError):
    """The library refused the call's arguments (-14): a text too long for its field, a bad login command..."""


class StateError(Error):
    """A call at the wrong time: not initialised, already initialised, not started... (-1, -13, -15 to -19, -21,
    -22, -100). Only one client can be open in a process at a time (-15 for a second one)."""


class WaitCancelledError(Error):
    """A wait ended because the call was cancelled (-1000, -1001): the client was closed meanwhile."""


_BY_CODE: Dict[int, Type[Error]] = {}
for _cls, _codes in (
    (ConnectError, (-3, -23, -24, -30, -31, -32)),
    (ProxyError, (-25, -26, -27, -28, -29, -33, -34, -35, -36)),
    (LoginError, (-12,)),
    (HandshakeError, (-11,)),
    (TimeoutError, (-2,)),
    (LinkLostError, (-4, -5)),
    (NotConnectedError, (-20,)),
    (CustomerMismatchError, (-3001,)),
    (ArgumentError, (-14,)),
    (StateError, (-1, -13, -15, -16, -17, -18, -19, -21, -22, -100)),
    (WaitCancelledError, (-1000, -1001)),
):
    for _code in _codes:
        _BY_CODE[_code] = _cls

# Where the message of a code comes from: the loaded library (set by
# _library once it is loaded), else the documentation's table.
_message_source: Optional[Callable[[int], Optional[str]]] = None


def _message_of(code: int) -> str:
    if code == -3001:
        # The customer check is the client's own, as in libZRInterB2C: the
        # core has no text for it.
        return MESSAGES[code]
    if _message_source is not None:
        text = _message_source(code)
        if text is not None:
            return text
    return MESSAGES.get(code, DEFAULT_MESSAGE)


def error_class(code: int) -> Type[Error]:
    """The exception class of a result code (``Error`` for codes without a class of their own)."""
    return _BY_CODE.get(code, Error)


def error_from_code(code: int) -> Error:
    """The exception for a negative result code, with the library's message and the explanation."""
    return error_class(code)(code)


def explain(code: int) -> str:
    """The English meaning of a result code."""
    return EXPLANATIONS.get(code, DEFAULT_EXPLANATION)

