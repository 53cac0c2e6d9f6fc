#!/usr/bin/env python3
"""The layer checker on small trees of its own: it must report what breaks
the rules (with file and line) and pass what keeps them."""

import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def write(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))


def run(*args):
    result = subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True)
    return result.returncode, result.stdout


# Headers every tree below starts with: one per layer, and a public one.
BASE_TREE = {
    "src/port/Clock.h": "#pragma once\n",
    "src/port/linux/Clock.cpp": '#include "port/Clock.h"\n',
    "src/base/Trace.h": '#pragma once\n#include "ZRInterM.h"\n',
    "src/base/Trace.cpp": '#include "base/Trace.h"\n#include "Trace.h"\n',
    "src/support/Lock.h": '#pragma once\n#include "port/Clock.h"\n',
    "src/connection/Connection.h": '#pragma once\n#include "support/Lock.h"\n',
    "src/core/Core.cpp": '#include "connection/Connection.h"\n',
    "include/ZRInterM.h": "#pragma once\n",
}


class Includes(unittest.TestCase):
    def check(self, extra):
        with tempfile.TemporaryDirectory() as root:
            write(root, {**BASE_TREE, **extra})
            return run("includes", "--src", os.path.join(root, "src"), "--public", os.path.join(root, "include"))

    def test_downward_same_layer_and_public_includes_pass(self):
        code, out = self.check({})
        self.assertEqual(code, 0, out)
        self.assertIn("0 against the layers", out)

    def test_what_breaks_the_rules_is_reported_with_file_and_line(self):
        cases = [
            ("an upward include",
             {"src/base/Text.cpp": '#include <cstring>\n\n#include "core/Core.h"\n', "src/core/Core.h": ""},
             'src/base/Text.cpp:3: #include "core/Core.h": base must not include a header of core'),
            ("an upward include from a backend folder",
             {"src/port/linux/Net.cpp": '#  include "support/Lock.h"\n'},
             'src/port/linux/Net.cpp:1: #include "support/Lock.h": port must not include a header of support'),
            ("an upward include under a condition",
             {"src/support/Log.cpp": '#ifdef _WIN32\n#include "connection/Connection.h"\n#endif\n'},
             "src/support/Log.cpp:2:"),
            ("a source file in no layer's folder",
             {"src/misc/Helper.cpp": "int Helper() { return 1; }\n"},
             "src/misc/Helper.cpp: is in no layer's folder"),
            ("a header that is neither in src/ nor public",
             {"src/connection/Receive.cpp": '#include "GatewayEmulator.h"\n'},
             'src/connection/Receive.cpp:1: #include "GatewayEmulator.h" is neither a header of src/ nor a public one'),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                code, out = self.check(extra)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertIn("1 against the layers", out)


# A stand-in for nm: an "archive" is a text file holding nm's answer.
FAKE_NM = "#!/usr/bin/env python3\nimport sys\nsys.stdout.write(open(sys.argv[-1]).read())\n"


class Links(unittest.TestCase):
    def check(self, symbols, extra_files=None):
        """symbols: {layer: [(member, type, name)]}, as nm -A -g lists them."""
        with tempfile.TemporaryDirectory() as root:
            write(root, {**BASE_TREE, **(extra_files or {})})
            nm = os.path.join(root, "nm")
            with open(nm, "w") as f:
                f.write(FAKE_NM)
            os.chmod(nm, os.stat(nm).st_mode | stat.S_IXUSR)
            archives = []
            for layer, rows in symbols.items():
                archive = os.path.join(root, f"libzri_{layer}.a")
                with open(archive, "w") as f:
                    for member, kind, name in rows:
                        value = " " * 16 if kind == "U" else "0" * 16
                        f.write(f"{archive}:{member}:{value} {kind} {name}\n")
                archives.append(f"{layer}={archive}")
            return run("links", "--src", os.path.join(root, "src"), "--public", os.path.join(root, "include"),
                       "--nm", nm, *archives)

    CLEAN = {
        "port": [("Clock.cpp.o", "T", "_ZN4port12GetTickCountEv")],
        "base": [("Trace.cpp.o", "T", "ZRI_Trace"), ("Trace.cpp.o", "U", "_ZN4port12GetTickCountEv")],
        "core": [("Core.cpp.o", "U", "ZRI_Trace"), ("Core.cpp.o", "T", "ZRI_Init"), ("Core.cpp.o", "U", "memcpy")],
    }

    def test_calls_downwards_pass(self):
        code, out = self.check(self.CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("0 against the layers", out)

    def test_a_call_upwards_without_an_include_is_reported(self):
        symbols = {layer: list(rows) for layer, rows in self.CLEAN.items()}
        symbols["base"].append(("Trace.cpp.o", "U", "ZRI_Init"))
        code, out = self.check(symbols)
        self.assertEqual(code, 1, out)
        self.assertIn("src/base/Trace (base) uses ZRI_Init, defined in src/core/Core (core, a higher layer)", out)
        # The core uses the base and the base the core: a loop through two layers.
        self.assertIn("files of base, core depend on each other in a loop: "
                      "src/base/Trace (uses ZRI_Init) -> src/core/Core (uses ZRI_Trace) -> src/base/Trace", out)

    def test_a_loop_closed_by_an_include_is_reported(self):
        # connection/Connection.h includes support/Lock.h; support/Lock.cpp
        # calls into connection/Connection.cpp.
        symbols = {
            "support": [("Lock.cpp.o", "U", "_ZN11CConnection4OpenEv"), ("Lock.cpp.o", "T", "_ZN5CLock4LockEv")],
            "connection": [("Connection.cpp.o", "T", "_ZN11CConnection4OpenEv")],
        }
        code, out = self.check(symbols, {"src/support/Lock.cpp": '#include "support/Lock.h"\n',
                                         "src/connection/Connection.cpp": '#include "connection/Connection.h"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("uses CConnection::Open(), defined in src/connection/Connection", out)
        self.assertIn('src/connection/Connection (includes "support/Lock.h") -> src/support/Lock', out)


if __name__ == "__main__":
    unittest.main()
