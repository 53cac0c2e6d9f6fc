#!/usr/bin/env python3
"""zri-client and zri-gateway as separate processes, and the installed package.

Usage: tools_test.py --build DIR --source DIR [--sanitize-flags FLAGS] TestCase.test_name
"""
import argparse
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
DEADLINE = 30  # seconds: the longest any one process of these tests may run

COMPANY = "ZRInter Futures"
USER, PASSWORD = "CUST001", "secret"
LOGIN = f"R|1|1|6011||X|{USER}|{PASSWORD}"


def client_path():
    return os.path.join(ARGS.build, "tools", "client", "zri-client")


def gateway_path():
    return os.path.join(ARGS.build, "tools", "gateway", "zri-gateway")


def free_port():
    """A port on 127.0.0.1 that nothing listens on (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gateway:
    """zri-gateway on an ephemeral port; stopped by its pid."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen(
            [gateway_path(), "--port", "0", "--company", COMPANY, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = None
        line = self.wait_for(r"listening on 127\.0\.0\.1:(\d+)", 10)
        if line is None:
            self.stop()
            raise AssertionError("zri-gateway did not report its port: " + "\n".join(self.seen))
        self.port = int(re.search(r":(\d+)", line).group(1))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, pattern, seconds):
        """The first line (from now on or already seen) matching pattern, or None at the deadline."""
        for line in self.seen:
            if re.search(pattern, line):
                return line
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if re.search(pattern, line):
                return line
        return None

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zri-tools-")
        self.env = dict(os.environ, LogDir=self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def client(self, *args, stdin=None):
        return subprocess.run([client_path(), *args], input=stdin, capture_output=True, timeout=DEADLINE,
                              env=self.env, encoding="utf-8")

    def session(self, port, *args, stdin=None):
        return self.client("--port", str(port), "--company", COMPANY, "--login", LOGIN, *args, stdin=stdin)


class ClientCommandLine(ToolTest):
    def test_help_documents_the_loop_options_and_every_exit_code(self):
        r = self.client("--help")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, self.client("-h").stdout)
        for option in ("--count N", "--rate R", "--proxy-type TYPE", "--linger MS"):
            self.assertIn(option, r.stdout)
        for code in range(6):
            self.assertRegex(r.stdout, rf"(?m)^\s+{code}\s+\S", f"exit code {code} is documented")

    def test_version_names_the_product_version(self):
        r = self.client("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^zri-client \d+\.\d+\.\d+\.\d+\n$")

    def test_bad_command_lines_exit_1_and_say_why(self):
        base = ["--company", "c", "--login", LOGIN]
        cases = [
            (["--company", "c", "--login", LOGIN], "--port is required"),
            (["--port", "70000", *base], "--port expects a whole number"),
            (["--port", "x1", *base], "--port expects a whole number"),
            (["--port", "1", "--login", LOGIN], "--company is required"),
            (["--port", "1", "--company", "c"], "give --login"),
            (["--port", "1", *base, "--frobnicate"], "unknown option --frobnicate"),
            (["--port", "1", *base, "--proxy-type", "socks6"], "--proxy-type expects"),
            (["--port", "1", *base, "--pushes", "2"], "--pushes needs --linger"),
            (["--port", "1", *base, "--quiet=yes"], "--quiet takes no value"),
            (["--port", "1", *base, "--rate", "-3"], "--rate expects"),
            (["--port", "1", *base, "--count"], "--count needs a value"),
            (["--port", "1", *base, "a.txt", "b.txt"], "more than one request file"),
            (["--port", "1", *base, "-f", "a.txt", "b.txt"], "more than one request file"),
            (["--port", "1", *base, "b.txt", "--file", "a.txt"], "more than one request file"),
            (["--port", "1", *base, "-qx"], "unknown option -x (in -qx)"),
            (["--port", "1", *base, "--", "-x"], "cannot read request file -x"),
            (["--port", "1", *base, "missing-requests.txt"], "cannot read request file missing-requests.txt"),
            (["--port", "1", *base, "--file", "/"], "cannot read request file /"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.client(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
                if "cannot read" not in message:
                    self.assertEqual(r.stderr.splitlines()[1:], ["Try 'zri-client --help'."], "one line and a hint")

    def test_open_failure_exits_3_with_the_message_in_utf8_and_what_to_try(self):
        r = self.client("--port", str(free_port()), "--company", COMPANY, "--login", LOGIN)
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        m = re.search(r"login failed: error (-\d+): (\[ZRI\].*)\n  meaning: (.+)\n  help: (.+)", r.stderr)
        self.assertIsNotNone(m, r.stderr)
        self.assertEqual(m.group(1), "-30")
        self.assertRegex(m.group(2), r"[\u4e00-\u9fff]", "the Chinese message arrives as UTF-8")
        self.assertIn("Nothing listens at that address and port", m.group(4))

    def test_settings_shows_values_sources_and_warnings(self):
        ini = os.path.join(self.tmp, "settings.ini")
        with open(ini, "w") as f:
            f.write("ordertype=9\nLogDir=/tmp/zri-logs\nSpinWaitUs=abc\nLogKey=0123456789\nLogDirectory=x\n")
        env = dict(self.env, ZRINTER_INI=ini, DLL_ID1="4711")
        del env["LogDir"]
        r = subprocess.run([client_path(), "--settings"], capture_output=True, text=True, timeout=DEADLINE, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], f"Settings file: {ini} (named by ZRINTER_INI), read")
        rows = {line.split()[0]: line for line in lines[1:8]}
        self.assertRegex(rows["OrderType"], rf'"9"\s+{re.escape(ini)} line 1$')
        self.assertRegex(rows["DLL_ID1"], r"4711\s+environment variable DLL_ID1$")
        self.assertRegex(rows["LogDir"], rf"/tmp/zri-logs\s+{re.escape(ini)} line 2 \(libZRInterB2C only\)$")
        self.assertRegex(rows["SpinWaitUs"], r"0\s+default$")
        self.assertRegex(rows["LogKey"], r"the built-in key\s+default")
        warnings = lines[lines.index("Warnings:") + 1:]
        self.assertEqual(len(warnings), 3, r.stdout)
        self.assertIn(f"{ini} line 3: SpinWaitUs \"abc\" is not a whole number", warnings[0])
        self.assertIn(f"{ini} line 4: LogKey of 10 characters is ignored", warnings[1])
        self.assertIn(f"{ini} line 5: unknown key \"LogDirectory\"", warnings[2])

    def test_bad_login_command_is_refused_before_connecting(self):
        r = self.client("--port", str(free_port()), "--company", COMPANY, "--login", "R|1|1|6012||X|C|p")
        self.assertEqual(r.returncode, 3)
        self.assertIn("error -14: [ZRI]调用参数错误.", r.stderr)


class GatewayCommandLine(ToolTest):
    def test_unreadable_answer_tables_exit_2_and_say_why(self):
        bad_line = os.path.join(self.tmp, "bad.txt")
        with open(bad_line, "w", encoding="utf-8") as f:
            f.write("3001 no bar\n")
        cases = [
            (os.path.join(self.tmp, "missing.txt"), "cannot read"),
            (self.tmp, "cannot read"),  # a directory
            (bad_line, "line 1"),
        ]
        for table, message in cases:
            with self.subTest(table=table):
                r = subprocess.run([gateway_path(), "--answers", table], capture_output=True, text=True,
                                   timeout=DEADLINE, env=self.env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)


def scenario_path(name):
    return os.path.join(ARGS.source, "examples", "scenarios", name)


class Scenarios(ToolTest):
    """The example scenarios of examples/scenarios, each played end to end
    by zri-gateway --scenario against zri-client; and bad scenario files."""

    def test_order_entry_pushes_the_fills_after_each_confirmation(self):
        with Gateway("--scenario", scenario_path("order-entry.zgs")) as gw:
            r = self.session(gw.port, "-q", "--request", f"R|2|1|3001||X|{USER}|IF2412|2|3521.4",
                             "--request", f"R|3|1|3003||X|{USER}|XX99", "--request", f"R|4|1|3002||X|{USER}|ORD-2",
                             "--linger", "5000", "--pushes", "2")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            shown = [line for line in r.stdout.splitlines() if line.startswith(("answer: ", "push: "))]
            self.assertEqual(shown[0], "answer: A|2|1|3001|Y|ORD-2|IF2412|2|3521.4|accepted")
            self.assertEqual(shown[1], "answer: A|3|1|3003|N|no such contract XX99")
            # Pushed packets come with the function number raised by 1000 and empty fields as a blank.
            self.assertCountEqual(shown[2:], [
                "push: B| | |4101|ORD-2|IF2412|1|3521.4|filled 1 of 2",
                "push: B| | |4101|ORD-2|IF2412|2|3521.4|filled 2 of 2",
                "answer: A|4|1|3002|Y|cancelled ORD-2"])
            # The login table: a wrong password is refused.
            refused = self.client("--port", str(gw.port), "--company", COMPANY, "-q", "--user", USER,
                                  "--password", "wrong", "--request", f"R|2|1|3001||X|{USER}")
            self.assertEqual(refused.returncode, 4, refused.stdout + refused.stderr)

    def test_a_query_is_answered_in_50_parts_taken_by_requests_without_a_function(self):
        requests = f"R|2|1|4001||X|{USER}\n" + f"R|3|1|||X|{USER}\n" * 49
        with Gateway("--scenario", scenario_path("query-50-parts.zgs")) as gw:
            # Paced: a part is taken without a send only once it has arrived
            # (asked for earlier, the request goes out: docs/api.md).
            r = self.session(gw.port, "--no-push", "--count", "1", "--rate", "100", stdin=requests)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            answers = re.findall(r"(?m)^answer: (.*)$", r.stdout)
            self.assertEqual(answers, [f"A|2|1|4001|Y|T-2|IF2412|3521.4|2|{k}/50" for k in range(1, 51)])
            self.assertEqual(gw.stop(), 0)
            self.assertIsNotNone(gw.wait_for(r"stopped: 1 connections, 1 logins, 1 requests", 5), "\n".join(gw.seen))

    def test_a_flaky_link_plays_its_faults_and_the_client_logs_in_again(self):
        with Gateway("--scenario", scenario_path("flaky-link.zgs")) as gw:
            r = self.session(gw.port, "-q", "--no-push", "--count", "45", "--rate", "5",
                             "--request", f"R|2|1|2001||X|{USER}")
            self.assertIn(r.returncode, (0, 5), r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"(?m)^status: 5 -> 6 \(link lost, logging in again\)$")
            self.assertRegex(r.stdout, r"(?m)^status: 6 -> 5 \(logged in\)$")
            self.assertRegex(r.stdout, r"(?m)^summary: 45 requests, [1-9]\d* answered")
            for fault in (r"fault: 40 garbage bytes", r"fault: connection \d+ link dropped",
                          r"fault: heartbeats unanswered$", r"fault: heartbeats answered again",
                          r"fault: silent$", r"fault: silent off"):
                self.assertIsNotNone(gw.wait_for(fault, 5), fault + " in\n" + "\n".join(gw.seen))

    def test_bad_scenario_files_exit_2_and_name_the_file_and_line(self):
        cases = [
            ("bogus 1", 1, "unknown line \"bogus\""),
            ("# a comment\n\nanswer x {3}|Y", 3, "answer needs a function number first"),
            ("parts 4001 0", 1, "parts takes a whole number from 1 to 1000"),
            ("delay 4001 soon", 1, "delay takes a whole number from 0 to 3600000, not \"soon\""),
            ("silent maybe", 1, "silent takes on or off"),
            ("login sometimes", 1, "login takes accept, reject or check"),
            ("user CUST001", 1, "user takes a name and a password"),
            ("drop", 1, "drop happens at a time"),
            ("every 5 drop", 1, "every takes a whole number from 10 to 3600000"),
            ("after 100", 1, "after 100 needs a step after it"),
            ("after 100 every 200 drop", 1, "a trigger cannot follow a trigger"),
            ("on-request 0 drop", 1, "on-request takes a whole number from 1"),
            ("push-after 3001", 1, "push-after needs a text"),
            ("heartbeat 5", 1, "unexpected \"5\" after heartbeat"),
            ("answer 3001 {3}|Y|\udcff", 1, "the text is not UTF-8 that GBK can hold"),
        ]
        for text, line, message in cases:
            with self.subTest(text=text):
                path = os.path.join(self.tmp, "bad.zgs")
                with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write(text + "\n")
                r = subprocess.run([gateway_path(), "--scenario", path], capture_output=True, text=True,
                                   timeout=DEADLINE, env=self.env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f"zri-gateway: {path}:{line}: {message}", r.stderr)
        for path in (os.path.join(self.tmp, "missing.zgs"), self.tmp):
            with self.subTest(path=path):
                r = subprocess.run([gateway_path(), "--scenario", path], capture_output=True, text=True,
                                   timeout=DEADLINE, env=self.env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("cannot read " + path, r.stderr)


class ToolHelp(ToolTest):
    def test_every_option_in_the_help_of_each_tool_is_known(self):
        # (program, arguments after the probed option and its value)
        tools = [
            (client_path(), ["--port", "1", "--company", "c", "--user", "u"]),
            (gateway_path(), ["--run-seconds", "1"]),
            (os.path.join(ARGS.build, "tools", "logdump", "zri-log"), [os.path.join(self.tmp, "none.zrl")]),
        ]
        for program, rest in tools:
            with self.subTest(tool=os.path.basename(program)):
                r = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=DEADLINE, env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                # "--name VALUE" takes a value, a lone "--name" is a flag.
                options = sorted(set(re.findall(r"(?m)^\s+(?:-\w, )?(--[a-z-]+)( [A-Z])?", r.stdout)))
                self.assertGreater(len(options), 2, r.stdout)
                probes = [((o, v), subprocess.Popen([program, o, *(["1"] if v else []), *rest], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                               env=self.env)) for o, v in options]
                for (option, _), proc in probes:
                    _, err = proc.communicate(timeout=DEADLINE)
                    self.assertNotIn("unknown", err, option)


    def test_the_docs_show_the_settings_and_exit_codes_of_the_tools(self):
        """README.md and docs/ copy the settings table and the exit codes from
        --help (made from the sources' one table of each); the copies are current."""
        script = os.path.join(ARGS.source, "scripts", "doc-tables.py")
        r = subprocess.run([sys.executable, script, "--build", ARGS.build, "--check"], capture_output=True,
                           text=True, timeout=DEADLINE * 3, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A copy with one row changed is found stale.
        copy = os.path.join(self.tmp, "tree")
        shutil.copytree(os.path.join(ARGS.source, "docs"), os.path.join(copy, "docs"))
        shutil.copy(os.path.join(ARGS.source, "README.md"), copy)
        readme = os.path.join(copy, "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        with open(readme, "w", encoding="utf-8") as f:
            f.write(text.replace("| 4 | the gateway refused the login", "| 4 | refused"))
        r = subprocess.run([sys.executable, script, "--build", ARGS.build, "--source", copy, "--check"],
                           capture_output=True, text=True, timeout=DEADLINE * 3, env=self.env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("README.md: zri-client exit codes", r.stderr)

    def test_every_tool_has_the_common_options(self):
        tools = {"zri-client": (client_path(), 1), "zri-gateway": (gateway_path(), 2),
                 "zri-log": (os.path.join(ARGS.build, "tools", "logdump", "zri-log"), 2)}
        for name, (program, usage_exit) in tools.items():
            with self.subTest(tool=name):
                run = lambda *args: subprocess.run([program, *args], capture_output=True, text=True,
                                                   timeout=DEADLINE, env=self.env)
                help_long, help_short = run("--help"), run("-h")
                self.assertEqual(help_long.returncode, 0, help_long.stderr)
                self.assertEqual(help_long.stdout, help_short.stdout)
                self.assertTrue(help_long.stdout.startswith(f"Usage: {name} "), help_long.stdout)
                self.assertRegex(help_long.stdout, r"(?m)^  -h, --help  +show this text and exit$")
                self.assertRegex(help_long.stdout, r"(?m)^  -V, --version  +show the version and exit$")
                self.assertRegex(help_long.stdout, r"(?m)^Exit codes:\n(  \d+  .+\n)+")
                version_long, version_short = run("--version"), run("-V")
                self.assertEqual(version_long.returncode, 0)
                self.assertEqual(version_long.stdout, version_short.stdout)
                self.assertRegex(version_long.stdout, rf"^{name} \d+\.\d+\.\d+\.\d+\n$")
                for bad, message in (("--no-such-option", "unknown option --no-such-option"),
                                     ("-Z", "unknown option -Z")):
                    r = run(bad)
                    self.assertEqual(r.returncode, usage_exit, r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(r.stderr, f"{name}: {message}\nTry '{name} --help'.\n")


class ClientAgainstGateway(ToolTest):
    def test_login_requests_and_pushes(self):
        with Gateway("--push-rate", "20") as gw:
            r = self.session(gw.port, "--request", f"R|2|1|2001||X|{USER}", "--request", f"R|3|1|2002||X|{USER}",
                             "--linger", "10000", "--pushes", "3")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"(?m)^login answer: A\|1\|1\|Y")
            self.assertRegex(r.stdout, r"(?m)^status: 5 \(logged in\)$")
            self.assertRegex(r.stdout, r"(?m)^answer: A\|2\|1\|")
            self.assertRegex(r.stdout, r"(?m)^answer: A\|3\|1\|")
            pushes = re.findall(r"(?m)^push: B\|.*$", r.stdout)
            self.assertGreaterEqual(len(pushes), 3)
            self.assertRegex(r.stdout, r"(?m)^pushed packets shown: \d+$")
            self.assertTrue(r.stdout.rstrip().endswith("closed"))
            self.assertIsNotNone(gw.wait_for(r"login", 5), "the gateway reports the login: " + "\n".join(gw.seen))

    def test_requests_from_standard_input_skip_comments_blanks_and_carriage_returns(self):
        with Gateway() as gw:
            lines = f"# a comment\n\nR|2|1|2001||X|{USER}\r\nR|3|1|2001||X|{USER}\n"
            r = self.session(gw.port, "--no-push", stdin=lines)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(re.findall(r"(?m)^request: (.*)$", r.stdout),
                             [f"R|2|1|2001||X|{USER}", f"R|3|1|2001||X|{USER}"])
            self.assertEqual(len(re.findall(r"(?m)^answer: A\|[23]\|1\|", r.stdout)), 2)

    def test_request_failures_exit_5_and_the_session_goes_on(self):
        with Gateway() as gw:
            r = self.session(gw.port, "--no-push", "--request", "R|2|1|2001||X|SOMEONE",
                             "--request", f"R|3|1|2001||X|{USER}")
            self.assertEqual(r.returncode, 5, r.stdout + r.stderr)
            self.assertIn("error -3001: [ZRI_B2C]客户号校验失败.", r.stderr)
            self.assertRegex(r.stdout, r"(?m)^answer: A\|3\|1\|")

    def test_utf8_input_goes_out_as_gbk_and_comes_back_as_utf8(self):
        table = os.path.join(self.tmp, "answers.txt")
        with open(table, "w", encoding="utf-8") as f:
            f.write("2003|{3}|Y|{4}\n")
        with Gateway("--answers", table) as gw:
            r = self.session(gw.port, "--no-push", "--request", f"R|2|1|2003|螺纹钢|X|{USER}",
                             "--request", f"R|3|1|2003|\U0001F600|X|{USER}")
            self.assertEqual(r.returncode, 5, r.stdout + r.stderr)
            self.assertIn("answer: A|2|1|2003|Y|螺纹钢", r.stdout)
            self.assertIn("has a character GBK lacks", r.stderr)

    def test_refused_login_exits_4_and_is_never_shown_as_logged_in(self):
        with Gateway("--user", f"{USER}:{PASSWORD}") as gw:
            r = self.client("--port", str(gw.port), "--company", COMPANY, "--user", USER, "--password", "wrong")
            self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"(?m)^login answer: A\|1\|1\|N")
            self.assertNotIn("logged in", r.stdout + r.stderr)
            self.assertNotIn("status:", r.stdout)
            self.assertIn('login refused by the gateway: field 3 of its answer is "N"', r.stderr)

    def test_open_shows_its_steps_on_standard_error_unless_quiet(self):
        with Gateway() as gw:
            r = self.session(gw.port, "--no-push", stdin="")
            self.assertEqual(r.returncode, 0, r.stderr)
            steps = [line for line in r.stderr.splitlines() if line.startswith("zri-client: ")]
            self.assertEqual(len(steps), 4, r.stderr)
            self.assertEqual(steps[0], f"zri-client: connecting to 127.0.0.1:{gw.port} (server entry 1, directly) "
                                       f"for {COMPANY}")
            self.assertRegex(steps[1], r"^zri-client: connected (after|by) \d+\.\d ms; key handshake$")
            self.assertRegex(steps[2], r"^zri-client: key handshake done (after|by) \d+\.\d ms; logging in$")
            self.assertRegex(steps[3], r"^zri-client: logged in after \d+\.\d ms$")
            quiet = self.session(gw.port, "--no-push", "-q", stdin="")
            self.assertEqual(quiet.returncode, 0, quiet.stderr)
            self.assertEqual(quiet.stderr, "")

    def test_a_wrong_company_name_is_named_as_the_cause(self):
        with Gateway() as gw:
            r = self.client("--port", str(gw.port), "--company", "Another Futures", "--login", LOGIN)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertIn("login failed: error -11: ", r.stderr)
            self.assertRegex(r.stderr, r"zri-client: connected (after|by) ", "the handshake failed after the connect")
            self.assertRegex(r.stderr, r'(?m)^  cause: the gateway answered the key handshake after \d+ ms, but its '
                                       r'answer did not decode with the key of the company name "Another Futures": '
                                       r"the company name does not match the gateway's$")

    def test_each_code_is_explained_once_per_run(self):
        with Gateway() as gw:
            r = self.session(gw.port, "--no-push", "--request", "R|2|1|2001||X|SOMEONE",
                             "--request", "R|3|1|2001||X|ELSE")
            self.assertEqual(r.returncode, 5, r.stderr)
            self.assertEqual(r.stderr.count("error -3001: [ZRI_B2C]客户号校验失败."), 2)
            self.assertEqual(r.stderr.count("  meaning: the request names another customer"), 1)

    def test_request_loop_reports_progress_and_latency(self):
        with Gateway() as gw:
            r = self.session(gw.port, "--no-push", "--quiet", "--count", "40", "--rate", "400",
                             "--request", f"R|2|1|2001||X|{USER}")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("summary: 40 requests, 40 answered, 0 failed", r.stdout)
            m = re.search(r"latency: min ([\d.]+) ms, median ([\d.]+) ms, p99 ([\d.]+) ms, max ([\d.]+) ms", r.stdout)
            self.assertIsNotNone(m, r.stdout)
            low, median, p99, high = map(float, m.groups())
            self.assertTrue(low <= median <= p99 <= high, m.group(0))
            self.assertIn("progress: 40/40 sent, 0 failed", r.stderr)
            self.assertNotRegex(r.stdout, r"(?m)^answer:")

    def test_ctrl_c_ends_the_loop_with_its_summary(self):
        # The largest count with 100 requests: 10,000,000,000 planned, far
        # more than could be kept in memory at once.
        requests = [arg for i in range(100) for arg in ("--request", f"R|{i}|1|2001||X|{USER}")]
        with Gateway() as gw:
            proc = subprocess.Popen([client_path(), "--port", str(gw.port), "--company", COMPANY, "--login", LOGIN,
                                     "--no-push", "--quiet", "--count", "100000000", "--rate", "50", *requests],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    env=self.env, encoding="utf-8")
            try:
                seen = []
                for line in proc.stdout:  # ends at the latest when the client's deadline kills it
                    seen.append(line)
                    if line.startswith("status: 5"):
                        break
                self.assertTrue(seen and seen[-1].startswith("status: 5"), "".join(seen))
                self.assertTrue(gw.wait_for(r"login", 10))
                os.kill(proc.pid, signal.SIGINT)
                out, err = proc.communicate(timeout=DEADLINE)
            finally:
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=10)
            self.assertEqual(proc.returncode, 130, err)
            self.assertRegex(err, r"interrupted after \d+ of 10000000000 requests")
            m = re.search(r"summary: (\d+) requests, (\d+) answered, 0 failed", out)
            self.assertIsNotNone(m, out)
            self.assertEqual(m.group(1), m.group(2))
            self.assertLess(int(m.group(1)), 10000000000)
            self.assertTrue(out.rstrip().endswith("closed"), out)

    def test_status_changes_are_shown_when_the_link_drops(self):
        with Gateway("--drop-every", "1") as gw:
            r = self.session(gw.port, "--no-push", "--linger", "8000", "--pushes", "1000000")
            self.assertRegex(r.stdout, r"(?m)^status: 5 -> 6 \(link lost, logging in again\)$")
            self.assertRegex(r.stdout, r"(?m)^status: 6 -> 5 \(logged in\)$")

    def test_gateway_ends_cleanly_on_sigint_and_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig), Gateway() as gw:
                os.kill(gw.proc.pid, sig)
                self.assertEqual(gw.proc.wait(timeout=10), 0)


class CoreHost(ToolTest):
    def test_settings_reach_a_host_of_the_core_library(self):
        # libZRInterM reads the settings at its load as libZRInterB2C does:
        # OrderType fills field 5, and a mistake is traced at ZRI_Init.
        host = os.path.join(ARGS.build, "examples", "zri-example-core")
        with Gateway("--verbose") as gw:
            env = dict(self.env, OrderType="9", PushWaitUs="soon")
            r = subprocess.run([host, "127.0.0.1", str(gw.port), COMPANY, LOGIN, f"R|2|1|2001||X|{USER}"],
                               capture_output=True, timeout=DEADLINE, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNotNone(gw.wait_for(rf"request on connection \d+: R\|2\|1\|2001\| \|9\|{USER}", 5),
                                 "\n".join(gw.seen))
        self.assertIn(b'[ZRI]SETTINGS : environment variable PushWaitUs: PushWaitUs "soon" is not a whole number', r.stderr)


class StagedInstall(ToolTest):
    def install(self):
        stage = os.path.join(self.tmp, "stage")
        r = subprocess.run(["cmake", "--install", ARGS.build, "--prefix", stage], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return stage

    def test_layout_of_the_install(self):
        stage = self.install()
        libdir = next(d for d in ("lib", "lib64", "lib/x86_64-linux-gnu") if
                      os.path.exists(os.path.join(stage, d, "libZRInterB2C.so")))
        for path in ["include/ZRInterB2C.h", "include/ZRInterM.h", "bin/zri-client",
                     f"{libdir}/cmake/ZRInterB2C/ZRInterB2CConfig.cmake",
                     f"{libdir}/pkgconfig/zrinterb2c.pc", f"{libdir}/pkgconfig/zrinterm.pc",
                     "share/doc/ZRInterB2C/README.md", "share/doc/ZRInterB2C/api.md",
                     "share/doc/ZRInterB2C/examples/c-host/main.c", "bin/zri-gateway", "bin/zri-log",
                     "include/zrigateway/GatewayEmulator.h", "include/zrigateway/Scenario.h",
                     f"{libdir}/pkgconfig/zrigateway.pc", "share/zrigateway/scenarios/order-entry.zgs"]:
            self.assertTrue(os.path.exists(os.path.join(stage, path)), path)
        if shutil.which("help2man"):
            for tool in ("zri-client", "zri-gateway", "zri-log"):
                with open(os.path.join(stage, "share", "man", "man1", tool + ".1"), encoding="utf-8") as page:
                    text = page.read()
                self.assertIn(f'.TH {tool.upper()} "1"', text)
                self.assertIn(r"\-\-version", text, "the options are in the page")
        for lib in ("libZRInterB2C.so", "libZRInterM.so", "libZRIGateway.so"):
            real = os.path.realpath(os.path.join(stage, libdir, lib))
            soname = subprocess.run(["objdump", "-p", real], capture_output=True, text=True).stdout
            self.assertRegex(soname, rf"SONAME\s+{lib}\.\d+", lib)
        # The installed client runs from the stage, finding the staged library.
        r = subprocess.run([os.path.join(stage, "bin", "zri-client"), "--version"], capture_output=True, text=True,
                           timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_examples_build_against_the_staged_package_and_run(self):
        stage = self.install()
        build = os.path.join(self.tmp, "examples")
        flags = ARGS.sanitize_flags or ""
        for step in (["cmake", "-S", os.path.join(ARGS.source, "examples"), "-B", build, "-G", "Ninja",
                      f"-DCMAKE_PREFIX_PATH={stage}", f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_CXX_FLAGS={flags}"],
                     ["cmake", "--build", build]):
            r = subprocess.run(step, capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with Gateway() as gw:
            for example in ("zri-example-c", "zri-example-cpp"):
                with self.subTest(example=example):
                    r = subprocess.run([os.path.join(build, example), "127.0.0.1", str(gw.port), COMPANY, LOGIN,
                                        f"R|2|1|2001||X|{USER}"], capture_output=True, timeout=DEADLINE, env=self.env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(b"answer: A|2|1|", r.stdout)

    # What a consumer's build may not need: the test tools, and pkg-config.
    NO_TEST_TOOLS = [f"-DCMAKE_DISABLE_FIND_PACKAGE_{p}=ON" for p in ("GTest", "benchmark", "OpenSSL", "Python3",
                                                                        "PkgConfig")]

    def build_consumer(self, *cmake_args, hosts=("consumer-b2c", "consumer-core")):
        build = os.path.join(self.tmp, "consumer")
        flags = ARGS.sanitize_flags or ""
        configure = subprocess.run(["cmake", "-S", os.path.join(ARGS.source, "tests", "tools", "consumer"), "-B",
                                    build, "-G", "Ninja", f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_CXX_FLAGS={flags}",
                                    *self.NO_TEST_TOOLS, *cmake_args], capture_output=True, text=True, timeout=300)
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        r = subprocess.run(["cmake", "--build", build, "-j", "4"], capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for host in hosts:
            run = subprocess.run([os.path.join(build, host)], capture_output=True, text=True, timeout=DEADLINE,
                                 env=self.env)
            self.assertEqual(run.returncode, 0, host + ": " + run.stderr)
            self.assertTrue(run.stdout.startswith("ok "), run.stdout)
        return configure.stdout + configure.stderr

    def test_consumer_builds_against_the_package_without_the_test_tools(self):
        stage = self.install()
        # With the installed emulator a host tests itself against a scenario.
        self.build_consumer(f"-DCMAKE_PREFIX_PATH={stage}", hosts=("consumer-b2c", "consumer-core", "consumer-gateway"))

    def test_consumer_adds_the_source_tree_without_the_test_tools(self):
        # As a subproject, nothing beyond the library is built or looked for.
        output = self.build_consumer(f"-DZRI_SOURCE={ARGS.source}")
        self.assertNotIn("ZRInterB2C:", output, "no skipped part is announced")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "consumer", "zrinter", "tools")), "no tools are built")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "consumer", "zrinter", "tests")), "no tests are built")

    def test_pkg_config_compiles_and_links_a_host(self):
        stage = self.install()
        env = dict(self.env, PKG_CONFIG_PATH=":".join(
            os.path.join(stage, d, "pkgconfig") for d in ("lib", "lib64", "lib/x86_64-linux-gnu")))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "zrinterb2c"], capture_output=True, text=True,
                               env=env)
        self.assertEqual(flags.returncode, 0, flags.stderr)
        self.assertIn(stage, flags.stdout)
        exe = os.path.join(self.tmp, "c-host")
        cmd = ["cc", "-std=c11", "-o", exe, os.path.join(ARGS.source, "examples", "c-host", "main.c"),
               *flags.stdout.split(), *(ARGS.sanitize_flags or "").split()]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        libdir = re.search(r"-L(\S+)", flags.stdout).group(1)
        r = subprocess.run([exe], capture_output=True, text=True, timeout=DEADLINE,
                           env=dict(self.env, LD_LIBRARY_PATH=libdir))
        self.assertEqual(r.returncode, 2, "runs and prints its usage: " + r.stderr)
        self.assertIn("usage:", r.stderr)
        # The emulator's entry: a C++ host that tests itself against it.
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "zrigateway", "zrinterb2c"], capture_output=True,
                               text=True, env=env)
        self.assertEqual(flags.returncode, 0, flags.stderr)
        exe = os.path.join(self.tmp, "gateway-host")
        cmd = ["c++", "-std=c++20", "-o", exe, os.path.join(ARGS.source, "tests", "tools", "consumer",
                                                              "gateway_host.cpp"),
               *flags.stdout.split(), "-pthread", *(ARGS.sanitize_flags or "").split()]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run([exe], capture_output=True, text=True, timeout=DEADLINE,
                           env=dict(self.env, LD_LIBRARY_PATH=libdir))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("ok "), r.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--sanitize-flags", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
