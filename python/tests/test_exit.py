"""The interpreter ends with a client still open, neither hanging nor crashing."""
import os
import textwrap
import time

import pytest

from conftest import run_python

# Each case: the scenario of the emulator, and the body of a program that
# leaves a client open when it ends (gw is the emulator, zrinter imported).
CASES = {
    "open client": ({}, "client = gw.client().open()"),
    "callbacks under a push flood": (
        {"push_rate": 5000, "push_count": 200000},
        """
        got = threading.Event()
        client = gw.client(on_push=lambda text: got.set(), on_status=lambda old, new: None).open()
        assert got.wait(10)
        """,
    ),
    "daemon thread waiting for an answer": (
        {"answer_delay": 30000, "verbose": True},
        """
        client = gw.client().open()
        def wait_for_answer():
            try:
                client.request("R|2|1|2001||X|CUST001")
            except zrinter.Error:
                pass  # cancelled by the close at exit
        threading.Thread(target=wait_for_answer, daemon=True).start()
        gw.wait_for("request on connection 1")
        """,
    ),
    "daemon thread iterating pushes": (
        {},
        """
        client = gw.client().open()
        started = threading.Event()
        def pushes():
            started.set()
            for push in client.pushes():
                pass
        threading.Thread(target=pushes, daemon=True).start()
        assert started.wait(10)
        """,
    ),
    "asyncio client left open": (
        {"push_rate": 1000, "push_count": 100000},
        """
        import asyncio
        async def main():
            client = gw.async_client()
            await client.open()
            async for push in client.pushes():
                break
        asyncio.run(main())
        """,
    ),
}

PROGRAM = """
import threading
import zrinter
from zrinter.testing import Gateway
gw = Gateway(run_seconds=60, **{scenario!r})  # it ends by itself should this program be killed
{body}
print("ending; emulator", gw.pid, flush=True)
"""


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_interpreter_exit_with_an_open_client(case, tmp_path):
    scenario, body = CASES[case]
    program = PROGRAM.format(scenario=scenario, body=textwrap.dedent(body))
    start = time.monotonic()
    r = run_python(program, timeout=60, cwd=tmp_path, env=dict(os.environ, PYTHONFAULTHANDLER="1"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "ending" in r.stdout
    pid = int(r.stdout.split("emulator")[-1])
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)  # the emulator, stopped at exit too
    assert "Fatal Python error" not in r.stderr and "Traceback" not in r.stderr, r.stderr
    assert time.monotonic() - start < 30
