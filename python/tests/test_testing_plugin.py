"""zrinter.testing as a user's test suite meets it: the fixtures, the marker's
scenario, the emulator's lookup and its end."""
import os

import pytest

USER_TESTS = '''
import pytest, zrinter

@pytest.mark.zri_gateway(users={"TRADER9": "pw"}, answers={3001: "{3}|Y|IF2412|3521.4"})
def test_strategy(zri_gateway):
    assert zri_gateway.host == "127.0.0.1" and zri_gateway.company == "ZRInter Futures"
    with open("pid", "w") as f:
        f.write(str(zri_gateway.pid))
    with zri_gateway.client() as client:
        assert client.request("R|2|1|3001||X|TRADER9") == "A|2|1|3001|Y|IF2412|3521.4"
    with pytest.raises(zrinter.LoginRefusedError):
        zri_gateway.client("R|1|1|6011||X|TRADER9|wrong").open()

@pytest.mark.parametrize("zri_gateway", [{"default_answer": "{3}|Y|one"}, {"default_answer": "{3}|Y|two"}],
                         indirect=True)
def test_scenarios_by_parametrization(zri_gateway):
    with zri_gateway.client() as client:
        assert client.request("R|2|1|2001||X|CUST001") in ("A|2|1|2001|Y|one", "A|2|1|2001|Y|two")

def test_factory(zri_gateway_factory):
    one = zri_gateway_factory(company="One Futures")
    two = zri_gateway_factory(company="Two Futures", default_answer="{3}|Y|two")
    assert one.port != two.port
    with two.client() as client:
        assert client.request("R|2|1|2001||X|CUST001") == "A|2|1|2001|Y|two"
'''


def test_fixtures_run_the_scenario_and_stop_the_emulator(pytester):
    pytester.makepyfile(USER_TESTS)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=4)
    pid = int((pytester.path / "pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)  # stopped and reaped


def test_a_named_emulator_that_is_missing_is_an_error_naming_it(pytester, tmp_path, monkeypatch):
    missing = tmp_path / "no-such-gateway"
    monkeypatch.setenv("ZRINTER_GATEWAY", str(missing))
    pytester.makepyfile("def test_uses_it(zri_gateway):\n    pass\n")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*GatewayNotFoundError*", f"*{missing}*"])


def test_the_command_line_option_names_the_emulator(pytester, build_dir):
    pytester.makepyfile(
        "def test_uses_it(zri_gateway):\n"
        f"    assert zri_gateway.program == {str(build_dir / 'tools' / 'gateway' / 'zri-gateway')!r}\n"
    )
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--zri-gateway",
                                           str(build_dir / "tools" / "gateway"))
    result.assert_outcomes(passed=1)


def test_a_scenario_file_plays_its_answers_and_pushes(source_dir):
    """The order-entry example: a confirmation, then the two fills pushed after it; a refused order."""
    from zrinter.testing import Gateway

    gateway = Gateway(scenario_file=source_dir / "examples" / "scenarios" / "order-entry.zgs")
    try:
        with gateway.client() as client:
            assert client.request("R|2|1|3001||X|CUST001|IF2412|2|3521.4") == \
                "A|2|1|3001|Y|ORD-2|IF2412|2|3521.4|accepted"
            fills = [client.receive_push(timeout=10) for _ in range(2)]
            assert fills == ["B| | |4101|ORD-2|IF2412|1|3521.4|filled 1 of 2",
                             "B| | |4101|ORD-2|IF2412|2|3521.4|filled 2 of 2"]
            assert client.request("R|3|1|3003||X|CUST001|XX99") == "A|3|1|3003|N|no such contract XX99"
    finally:
        gateway.stop()
