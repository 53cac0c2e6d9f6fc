"""The ``|``-separated GBK texts: conversion, fields, and the checks the
client makes before a request goes out."""
from __future__ import annotations

from typing import AnyStr, Iterable, List, Union

ENCODING = "gbk"
# Bytes that are not GBK are shown as \\xNN, so nothing the gateway sends is
# lost or hidden (as zri-client shows them).
DECODE_ERRORS = "backslashreplace"

# The library's field list stores an empty field as one blank, and that is
# how empty fields go on the wire.
_EMPTY = " "
_EMPTY_BYTES = b" "

# The longest customer number kept from a login command, in bytes.
CUSTOMER_BYTES = 30
# The longest field the library's field list keeps, in bytes.
FIELD_BYTES = 4096


def encode(text: Union[str, bytes], what: str = "text") -> bytes:
    """GBK bytes of text (bytes pass unchanged); ValueError when GBK cannot hold it or it has a zero character."""
    if type(text) is str and text.isascii():
        data = text.encode("ascii")
    elif isinstance(text, bytes):
        data = text
    elif isinstance(text, str):
        if text.isascii():
            data = text.encode("ascii")
        else:
            try:
                data = text.encode(ENCODING)
            except UnicodeEncodeError as e:
                raise ValueError(
                    f"{what} is not expressible in GBK: {text[e.start:e.end]!r} at position {e.start}; "
                    "nothing was sent"
                ) from None
    else:
        raise TypeError(f"{what} must be str, not {type(text).__name__}")
    if 0 in data:  # the byte value: a memchr, where b"\0" in data is a substring search
        raise ValueError(f"{what} contains a zero character, which would cut it short; nothing was sent")
    return data


def decode(data: bytes) -> str:
    """str of GBK bytes from the library."""
    if data.isascii():
        return data.decode("ascii")
    return data.decode(ENCODING, DECODE_ERRORS)


def fields(text: AnyStr) -> List[AnyStr]:
    """The fields of a ``|``-separated text (str or bytes), numbered from 0.

    Empty fields come as a single blank, as the library's field list holds
    them and as they go on the wire: ``fields("R|2||X")`` is
    ``["R", "2", " ", "X"]``.
    """
    if isinstance(text, bytes):
        return [f if f else _EMPTY_BYTES for f in text.split(b"|")]  # type: ignore[misc]
    if isinstance(text, str):
        return [f if f else _EMPTY for f in text.split("|")]  # type: ignore[misc]
    raise TypeError(f"text must be str or bytes, not {type(text).__name__}")


def join(parts: Iterable[AnyStr]) -> AnyStr:
    """The ``|``-separated text of fields (str or bytes), empty ones written as a single blank, as the library
    sends them: ``join(["R", "2", "", "X"])`` is ``"R|2| |X"``."""
    items = list(parts)
    if items and all(isinstance(p, bytes) for p in items):
        separator, empty = b"|", _EMPTY_BYTES
    elif all(isinstance(p, str) for p in items):
        separator, empty = "|", _EMPTY  # type: ignore[assignment]
    else:
        raise TypeError("fields must be all str or all bytes")
    for p in items:
        if separator in p:
            raise ValueError(f"a field cannot contain '|': {p!r}")
    return separator.join(p if p else empty for p in items)  # type: ignore[return-value]


def field(data: bytes, index: int) -> bytes:
    """Field index of GBK bytes as the library's field list reads it: a blank
    when empty or missing, cut to 4096 bytes."""
    parts = data.split(b"|", index + 1)
    if index >= len(parts) or not parts[index]:
        return _EMPTY_BYTES
    return parts[index][:FIELD_BYTES]


def customer_of(login: bytes) -> bytes:
    """The customer number a login command binds the client to: field 6, at most 30 bytes."""
    return field(login, 6)[:CUSTOMER_BYTES]


def is_login_accepted(answer: bytes) -> bool:
    """Whether a login answer accepts the login: field 3 is ``Y``."""
    parts = answer.split(b"|")
    return len(parts) > 3 and parts[3] == b"Y"
