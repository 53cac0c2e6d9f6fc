"""Finding and loading the interface core (libZRInterM, ZRInterM.dll) and its
C declarations (include/ZRInterM.h).

zrinter runs on the core because it offers what a Python client needs and
libZRInterB2C lacks: callbacks for pushed packets and status changes, a
time-out per call, and events that end a wait at once.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

from . import _errors

IS_WINDOWS = os.name == "nt"

if IS_WINDOWS:
    # The 32-bit DLL's functions and callbacks are __stdcall.
    CORE_NAMES: Tuple[str, ...] = ("ZRInterM.dll",)
    B2C_NAMES: Tuple[str, ...] = ("ZRInterB2C.dll",)
    _load = ctypes.WinDLL  # type: ignore[attr-defined]
    CALLBACK = ctypes.WINFUNCTYPE  # type: ignore[attr-defined]
elif sys.platform == "darwin":
    CORE_NAMES = ("libZRInterM.dylib", "libZRInterM.1.dylib")
    B2C_NAMES = ("libZRInterB2C.dylib", "libZRInterB2C.1.dylib")
    _load = ctypes.CDLL
    CALLBACK = ctypes.CFUNCTYPE
else:
    CORE_NAMES = ("libZRInterM.so", "libZRInterM.so.1")
    B2C_NAMES = ("libZRInterB2C.so", "libZRInterB2C.so.1")
    _load = ctypes.CDLL
    CALLBACK = ctypes.CFUNCTYPE

ENV_LIBRARY = "ZRINTER_LIBRARY"

c_int = ctypes.c_int
c_int32 = ctypes.c_int32
c_char_p = ctypes.c_char_p
c_void_p = ctypes.c_void_p

StatusChangeFn = CALLBACK(None, c_int32, c_int32, c_int32)
ReadPushDataFn = CALLBACK(None, c_int32, c_void_p, c_int32)
TraceFn = CALLBACK(None, c_char_p)


class InterfaceConfig(ctypes.Structure):
    """The configuration record of ZRI_Init: 124 bytes with 4-byte pointers, 144 with 8-byte ones."""

    _fields_ = [
        ("nSize", c_int32),
        ("szClientTag1", ctypes.c_char * 30),
        ("szClientTag2", ctypes.c_char * 30),
        ("nTraceLevel", c_int32),
        ("nTimeout", c_int32),
        ("nKeepAliveIdle", c_int32),
        ("nKeepAliveWait", c_int32),
        ("nKeepAliveMisses", c_int32),
        ("bPushEnabled", c_int32),
        ("nPushQueueSize", c_int32),
        ("nAnswerQueueSize", c_int32),
        ("nAnswerPopMode", c_int32),
        ("pOnStatusChange", StatusChangeFn),
        ("pOnReadPushData", ReadPushDataFn),
        ("pOnTrace", TraceFn),
        ("pReservedCallback", c_void_p),
        ("nReserved", c_int32),
        ("nConnections", c_int32),
    ]


class ServerEntry(ctypes.Structure):
    _fields_ = [("szHost", ctypes.c_char * 20), ("nPort", c_int32)]


class ConnectParams(ctypes.Structure):
    """Up to three gateway addresses and an optional proxy (304 bytes)."""

    _fields_ = [
        ("nCurrent", c_int32),
        ("servers", ServerEntry * 3),
        ("nProxyType", c_int32),
        ("szProxyHost", ctypes.c_char * 20),
        ("nProxyPort", c_int32),
        ("szProxyUser", ctypes.c_char * 100),
        ("szProxyPassword", ctypes.c_char * 100),
    ]


_EXPECTED_CONFIG_SIZE = 124 if ctypes.sizeof(c_void_p) == 4 else 144
assert ctypes.sizeof(InterfaceConfig) == _EXPECTED_CONFIG_SIZE, "InterfaceConfig layout"
assert ctypes.sizeof(ConnectParams) == 304, "ConnectParams layout"

# name: (result type, argument types)
_PROTOTYPES = {
    "ZRI_Init": (c_int, [ctypes.POINTER(InterfaceConfig)]),
    "ZRI_Start": (c_int, []),
    "ZRI_Stop": (c_int, []),
    "ZRI_Cleanup": (c_int, []),
    "ZRI_Open": (
        c_int,
        [c_int, ctypes.POINTER(ConnectParams), c_int, c_void_p, c_int, c_char_p, c_char_p, c_void_p, c_int],
    ),
    "ZRI_Close": (c_int, [c_int]),
    "ZRI_Send": (c_int, [c_int, c_char_p]),
    "ZRI_SendAndWait": (c_int, [c_int, c_int, c_char_p, c_char_p, c_void_p, c_int]),
    "ZRI_SendAndWaitAs": (c_int, [c_int, c_char_p, c_char_p, c_char_p, c_void_p, c_int]),
    "ZRI_GetPushCount": (c_int, []),
    "ZRI_GetDroppedPushCount": (ctypes.c_int64, []),
    "ZRI_ReceivePush": (c_int, [ctypes.POINTER(c_int), c_char_p, ctypes.POINTER(c_int), c_void_p, c_int]),
    "ZRI_GetStatus": (c_int, [c_int]),
    "ZRI_GetErrorMessage": (c_int, [c_int, c_char_p, c_int]),
    "ZRI_SetCompany": (c_int, [c_char_p]),
    "ZRI_CreateEvent": (c_void_p, []),
    "ZRI_SetEvent": (None, [c_void_p]),
    "ZRI_ResetEvent": (None, [c_void_p]),
    "ZRI_DestroyEvent": (None, [c_void_p]),
}


class LibraryNotFoundError(OSError):
    """No usable copy of the interface core was found; ``tried`` lists each place and why it failed."""

    def __init__(self, tried: Sequence[Tuple[str, str]]) -> None:
        self.tried = list(tried)
        lines = "\n".join(f"  {place}: {why}" for place, why in self.tried)
        super().__init__(
            "zrinter could not load the interface library (libZRInterM). Tried, in order:\n"
            f"{lines}\n"
            f"Place a copy beside the package, set {ENV_LIBRARY} to its path (or to its folder), "
            "or install it where the system loader finds it."
        )

    def __str__(self) -> str:
        return str(self.args[0])


def candidates() -> List[Tuple[str, bool]]:
    """The places to load the library from, in order: (path or name, whether it is a path)."""
    places: List[Tuple[str, bool]] = []
    here = Path(__file__).resolve().parent
    places += [(str(here / name), True) for name in CORE_NAMES]
    named = os.environ.get(ENV_LIBRARY, "")
    if named:
        path = Path(named)
        if path.is_dir():
            places += [(str(path / name), True) for name in CORE_NAMES]
        elif path.name in B2C_NAMES or path.name.startswith(("libZRInterB2C.", "ZRInterB2C.")):
            # Named the other library of the pair: the core lies beside it.
            places += [(str(path.parent / name), True) for name in CORE_NAMES]
        else:
            places.append((str(path), True))
    places += [(name, False) for name in CORE_NAMES]
    found = ctypes.util.find_library("ZRInterM")
    if found and (found, False) not in places:
        places.append((found, False))
    return places


class Library:
    """The loaded core with its functions declared."""

    def __init__(self, handle: ctypes.CDLL, path: str) -> None:
        self.handle = handle
        self.path = path
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(handle, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        # The request call of the hot path, without argument conversion (half
        # the cost of a call): its callers pass exactly (int, bytes, bytes,
        # char array, c_void_p, int).
        self.send_and_wait_as_unchecked = handle["ZRI_SendAndWaitAs"]
        self.send_and_wait_as_unchecked.restype = c_int

    def message(self, code: int) -> str:
        buffer = ctypes.create_string_buffer(256)
        self.ZRI_GetErrorMessage(code, buffer, len(buffer))  # type: ignore[attr-defined]
        return buffer.value.decode("gbk", "backslashreplace")


_lock = threading.Lock()
_library: Optional[Library] = None


def load() -> Library:
    """The core, loaded on first use (once per process)."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        tried: List[Tuple[str, str]] = []
        for place, is_path in candidates():
            if is_path and not os.path.exists(place):
                tried.append((place, "no such file"))
                continue
            try:
                handle = _load(place)
            except OSError as e:
                tried.append((place, str(e) or "could not be loaded"))
                continue
            missing = [name for name in _PROTOTYPES if not hasattr(handle, name)]
            if missing:
                tried.append((place, "not the interface core: it lacks " + ", ".join(missing[:3])))
                continue
            path = place
            if not is_path:
                path = _loaded_path(handle) or place
            _library = Library(handle, path)
            _errors._message_source = _library.message
            return _library
        raise LibraryNotFoundError(tried)


def _loaded_path(handle: ctypes.CDLL) -> Optional[str]:
    """The file the system loader chose for a library loaded by name (Linux), else None."""
    if IS_WINDOWS or sys.platform == "darwin":
        return None
    try:
        maps = Path("/proc/self/maps").read_text()
    except OSError:
        return None
    for line in maps.splitlines():
        if "libZRInterM" in line and "/" in line:
            return line[line.index("/"):]
    return None


def find() -> str:
    """The path of the library zrinter uses (loading it if it is not loaded yet)."""
    return load().path
