"""Field helpers, text conversion and the exceptions, without a gateway."""
import builtins
import pickle
import re
import subprocess
import sys

import pytest

import zrinter
from zrinter import _result_codes


@pytest.mark.parametrize(
    "text, parts, joined",
    [
        ("R|2|1|2001||X|CUST001", ["R", "2", "1", "2001", " ", "X", "CUST001"], "R|2|1|2001| |X|CUST001"),
        ("A|1|1|Y|", ["A", "1", "1", "Y", " "], "A|1|1|Y| "),
        ("", [" "], " "),
        ("B| | |13345|行情", ["B", " ", " ", "13345", "行情"], "B| | |13345|行情"),
        (b"A||\xc9\xcf", [b"A", b" ", b"\xc9\xcf"], b"A| |\xc9\xcf"),
    ],
)
def test_fields_give_empty_fields_as_a_blank(text, parts, joined):
    assert zrinter.fields(text) == parts
    assert zrinter.join(parts) == joined
    assert zrinter.fields(joined) == parts


def test_join_writes_empty_fields_as_the_library_sends_them():
    assert zrinter.join(["R", "2", "1", "2001", "", "X", "C"]) == "R|2|1|2001| |X|C"
    assert zrinter.join([b"R", b""]) == b"R| "
    with pytest.raises(ValueError):
        zrinter.join(["R", "a|b"])
    with pytest.raises(TypeError):
        zrinter.join(["R", b"x"])


def test_errors_show_code_message_and_explanation_and_survive_pickling():
    error = zrinter.error_from_code(-2)
    assert isinstance(error, zrinter.TimeoutError) and isinstance(error, builtins.TimeoutError)
    assert error.code == -2 and error.message == "[ZRI]通讯超时." and error.explanation == zrinter.explain(-2)
    assert str(error) == f"error -2: [ZRI]通讯超时. ({zrinter.explain(-2)})"
    assert "code=-2" in repr(error)
    for code in (-2, -3, -14, -3001, -7):
        original = zrinter.error_from_code(code)
        copy = pickle.loads(pickle.dumps(original))
        assert type(copy) is type(original)
        assert (copy.code, copy.message, copy.explanation) == (original.code, original.message, original.explanation)
    assert isinstance(zrinter.error_from_code(-30), ConnectionError)
    assert isinstance(zrinter.error_from_code(-5), ConnectionError)
    assert isinstance(zrinter.error_from_code(-14), ValueError)
    assert type(zrinter.error_from_code(-7)) is zrinter.Error
    assert zrinter.error_from_code(-7).explanation == _result_codes.DEFAULT_EXPLANATION


def test_the_table_of_codes_is_generated_from_the_documentation(source_dir):
    r = subprocess.run([sys.executable, str(source_dir / "python" / "generate_result_codes.py"), "--check"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def test_the_library_says_what_the_documentation_says(build_dir, tmp_path):
    """Every message of the documented table is the core's text for its code;
    the customer check's is libZRInterB2C's (asked in a process of its own, as
    a process uses one of the two libraries)."""
    from zrinter import _library

    library = _library.load()
    for code, message in _result_codes.MESSAGES.items():
        if code != -3001:
            assert library.message(code) == message, code
    assert library.message(-7) == _result_codes.DEFAULT_MESSAGE
    b2c = build_dir / "src" / "libZRInterB2C.so"
    probe = (
        "import ctypes, sys; lib = ctypes.CDLL(sys.argv[1]); b = ctypes.create_string_buffer(256); "
        "lib.ZRI_GetErrorMessage_B2C(-3001, b, 256); sys.stdout.buffer.write(b.value)"
    )
    # libZRInterB2C writes its log file into the current directory.
    r = subprocess.run([sys.executable, "-c", probe, str(b2c)], capture_output=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode("gbk") == _result_codes.MESSAGES[-3001] == zrinter.CustomerMismatchError(-3001).message


def test_version_is_the_product_version_and_the_library_is_the_core(build_dir):
    # The product version compiled into the library, as the build took it
    # (from the header's version macros unless set otherwise).
    cache = (build_dir / "CMakeCache.txt").read_text()
    product = re.search(r"^ZRI_PRODUCT_VERSION:STRING=(.+)$", cache, re.M).group(1)
    assert zrinter.__version__ == product.replace(",", ".").replace(" ", "")
    assert zrinter.library_path().endswith(("libZRInterM.so", "libZRInterM.so.1", "ZRInterM.dll"))
