"""zrinter.Client against the gateway emulator: login, texts, each error from a
real failure, pushes, status changes, threads and callbacks."""
import gc
import logging
import queue
import re
import threading
import time

import pytest

import zrinter
from conftest import WAIT

LOGIN = "R|1|1|6011||X|CUST001|secret"


def request_text(n, extra=""):
    return f"R|{n}|7|2001||X|CUST001|{extra}"


def test_login_request_and_close(zri_gateway):
    client = zri_gateway.client()
    assert client.status == zrinter.Status.NO_INTERFACE
    with client as c:
        assert c is client and c.is_open
        assert c.login_answer == "A|1|1|Y|OK"
        assert c.status == zrinter.Status.LOGGED_IN
        assert c.customer == "CUST001"
        assert c.request(request_text(5)) == "A|5|7|2001|Y|OK"
        assert re.fullmatch(r"<zrinter.Client 127\.0\.0\.1:\d+ company='ZRInter Futures' customer='CUST001' "
                            r"status=LOGGED_IN>", repr(c))
    assert not client.is_open and client.status == zrinter.Status.NO_INTERFACE
    with pytest.raises(zrinter.NotConnectedError):
        client.request(request_text(6))
    client.close()  # a second close does nothing
    # Closed, the client (and the process's one interface) can be opened again.
    with client:
        assert client.request(request_text(7)) == "A|7|7|2001|Y|OK"


def test_leaving_the_block_by_an_exception_closes_the_client(zri_gateway):
    with pytest.raises(KeyError):
        with zri_gateway.client() as client:
            raise KeyError("in the block")
    assert client.status == zrinter.Status.NO_INTERFACE
    with zri_gateway.client() as again:
        assert again.status == zrinter.Status.LOGGED_IN


@pytest.mark.zri_gateway(default_answer="{3}|Y|已收到{7}", push_text="B|||12345|行情|沪铜", push_rate=50,
                         push_count=100, verbose=True)
def test_chinese_text_both_ways(zri_gateway):
    with zri_gateway.client() as client:
        assert client.request(request_text(3, "上海期货")) == "A|3|7|2001|Y|已收到上海期货"
        # Field 5 goes out as the OrderType setting, which the core leaves empty.
        zri_gateway.wait_for(r"request on connection 1: R\|3\|7\|2001\| \|\|CUST001\|上海期货$")
        assert next(client.pushes(timeout=WAIT)) == "B| | |13345|行情|沪铜"
        raw = client.request_raw(request_text(4, "铜").encode("gbk"))
        assert raw == "A|4|7|2001|Y|已收到铜".encode("gbk")


@pytest.mark.zri_gateway(verbose=True)
@pytest.mark.parametrize("text", ["R|2|1|2001||X|CUST001|€", "R|2|1|2001||X|CUST001|😀", "R|2|1|2001||X|CUST001|a\0b"])
def test_text_gbk_cannot_hold_is_refused_before_sending(zri_gateway, text):
    with zri_gateway.client() as client:
        with pytest.raises(ValueError):
            client.request(text)
        with pytest.raises(ValueError):
            client.request_raw(b"R|2|1|2001||X|CUST001|a\0b")
        assert client.request(request_text(9)) == "A|9|7|2001|Y|OK"
    assert zri_gateway.count(r"^request on connection") == 1


def open_failure(gateway, **options):
    with pytest.raises(zrinter.Error) as caught:
        zrinter.Client(options.pop("company", gateway.company), "127.0.0.1", options.pop("port", gateway.port),
                       options.pop("login", gateway.login), **options).open()
    return caught.value


def check_error(error, cls, code):
    assert isinstance(error, cls) and error.code == code
    assert error.message.startswith("[ZRI") and error.explanation == zrinter.explain(code)
    assert str(code) in str(error) and error.message in str(error) and error.explanation in str(error)


def test_wrong_port_is_a_connect_error(zri_gateway, free_port):
    check_error(open_failure(zri_gateway, port=free_port, timeout=5), zrinter.ConnectError, -30)


def test_wrong_company_fails_the_handshake(zri_gateway):
    error = open_failure(zri_gateway, company="Other Futures", timeout=3)
    check_error(error, zrinter.HandshakeError, -11)
    assert isinstance(error, zrinter.LoginError)


@pytest.mark.zri_gateway(users={"CUST001": "secret"})
def test_wrong_password_is_a_refused_login(zri_gateway):
    error = open_failure(zri_gateway, login="R|1|1|6011||X|CUST001|wrong")
    assert isinstance(error, zrinter.LoginRefusedError) and isinstance(error, zrinter.LoginError)
    assert error.code == 0 and error.answer == "A|1|1|N|ERROR" and "A|1|1|N|ERROR" in str(error)
    # Refused, the client left nothing open: the right password works at once.
    with zri_gateway.client() as client:
        assert client.login_answer == "A|1|1|Y|OK"


def test_a_closed_proxy_port_is_a_proxy_error(zri_gateway, free_port):
    error = open_failure(zri_gateway, proxy=f"socks5://127.0.0.1:{free_port}", timeout=5)
    check_error(error, zrinter.ProxyError, -26)
    assert isinstance(error, zrinter.ConnectError)


@pytest.mark.zri_gateway(verbose=True)
def test_wrong_customer_is_refused_and_nothing_sent(zri_gateway):
    with zri_gateway.client() as client:
        with pytest.raises(zrinter.CustomerMismatchError) as caught:
            client.request("R|2|1|2001||X|CUST002")
        assert caught.value.code == -3001 and caught.value.message == "[ZRI_B2C]客户号校验失败."
        assert client.request(request_text(3)) == "A|3|7|2001|Y|OK"
    assert zri_gateway.count(r"^request on connection") == 1


@pytest.mark.zri_gateway(answer_delay=3000)
def test_no_answer_within_the_time_out_is_a_timeout_error(zri_gateway):
    with zri_gateway.client(timeout=0.3) as client:
        start = time.monotonic()
        with pytest.raises(zrinter.TimeoutError) as caught:
            client.request(request_text(2))
        assert time.monotonic() - start < 2.5
        check_error(caught.value, zrinter.TimeoutError, -2)
        assert isinstance(caught.value, TimeoutError)  # the builtin as well
        # The call's own time-out overrides the client's.
        with pytest.raises(zrinter.TimeoutError):
            client.request(request_text(3), timeout=0.05)


@pytest.mark.zri_gateway(answer_delay=5000, drop_every=1)
def test_link_dropped_during_a_wait_is_link_lost(zri_gateway):
    changes = queue.Queue()
    with zri_gateway.client(on_status=lambda old, new: changes.put(new)) as client:
        with pytest.raises(zrinter.LinkLostError) as caught:
            client.request(request_text(2))
        check_error(caught.value, zrinter.LinkLostError, -5)
        # Logged in again by the library, and dropped again a second later.
        while changes.get(timeout=WAIT) != zrinter.Status.LINK_LOST:
            pass
        while changes.get(timeout=WAIT) != zrinter.Status.LOGGED_IN:
            pass
        with pytest.raises(zrinter.LinkLostError):
            for _ in client.pushes():
                pass


def test_requests_while_the_gateway_is_gone_are_not_connected(zri_gateway):
    changes = queue.Queue()
    with zri_gateway.client(on_status=lambda old, new: changes.put(new)) as client:
        zri_gateway.stop()
        while changes.get(timeout=WAIT) != zrinter.Status.LINK_LOST:
            pass
        with pytest.raises(zrinter.NotConnectedError) as caught:
            client.request(request_text(2))
        check_error(caught.value, zrinter.NotConnectedError, -20)


def test_only_one_client_is_open_at_a_time(zri_gateway):
    with zri_gateway.client():
        with pytest.raises(zrinter.StateError) as caught:
            zri_gateway.client().open()
        assert caught.value.code == -15
        with pytest.raises(zrinter.StateError):
            zri_gateway.async_client()._link.open()


def numbered(pushes):
    """The numbers of the emulator's numbered pushes, checking their host form."""
    numbers = []
    for text in pushes:
        match = re.fullmatch(r"B\| \| \|13345\|(\d+)\|push", text)
        assert match, text
        numbers.append(int(match.group(1)))
    return numbers


# Pushes fall due from the emulator's start and count towards push_count;
# those due before the login are not sent.
@pytest.mark.zri_gateway(push_rate=200, push_count=20)
def test_pushes_by_iterator(zri_gateway):
    with zri_gateway.client() as client:
        start = time.monotonic()
        numbers = numbered(client.pushes(timeout=1.0))
        assert numbers == list(range(numbers[0], numbers[0] + len(numbers))) and 15 <= len(numbers) <= 20
        assert time.monotonic() - start < WAIT
        with pytest.raises(zrinter.TimeoutError):
            client.receive_push(timeout=0.05)
        assert client.pending_pushes == 0 and client.dropped_pushes == 0


@pytest.mark.zri_gateway(push_rate=200, push_count=20)
def test_pushes_by_callback_run_on_a_library_thread(zri_gateway):
    arrived = queue.Queue()
    with zri_gateway.client(on_push=lambda text: arrived.put((text, threading.get_ident()))) as client:
        got = [arrived.get(timeout=WAIT) for _ in range(5)]
        numbers = numbered(text for text, _ in got)
        assert numbers == list(range(numbers[0], numbers[0] + 5))
        assert threading.get_ident() not in {ident for _, ident in got}
        with pytest.raises(zrinter.StateError) as caught:  # the packets go to the callback
            client.receive_push(timeout=0.1)
        assert caught.value.code == -22
        assert client.callback_errors == 0


# The request right after hearing of the new login must find the link ready.
@pytest.mark.zri_gateway(push_rate=200, push_count=40)
def test_an_open_client_nobody_references_keeps_its_callbacks(zri_gateway):
    arrived = queue.Queue()
    zri_gateway.client(on_push=arrived.put, on_status=lambda old, new: None).open()
    gc.collect()
    for _ in range(5):
        assert arrived.get(timeout=WAIT).startswith("B| | |13345|")
    zrinter._link._holder.close()  # the process's open link: the only way left to reach it


@pytest.mark.zri_gateway(drop_every=1)
def test_status_changes_across_a_new_login(zri_gateway):
    changes = queue.Queue()
    S = zrinter.Status
    with zri_gateway.client(on_status=lambda old, new: changes.put((old, new))) as client:
        seen = []
        while (S.LINK_LOST, S.LOGGED_IN) not in seen:
            seen.append(changes.get(timeout=WAIT))
        # Each attempt at a new login is reported as LINK_LOST -> LINK_LOST.
        retries = [change for change in seen if change == (S.LINK_LOST, S.LINK_LOST)]
        assert [change for change in seen if change not in retries] == [
            (S.INITIALISED, S.STARTED), (S.STARTED, S.LOGGED_IN), (S.LOGGED_IN, S.LINK_LOST), (S.LINK_LOST, S.LOGGED_IN)
        ], seen
        assert all(isinstance(old, S) and isinstance(new, S) for old, new in seen)
        zri_gateway.wait_for_logins(2)
        assert client.request(request_text(4)) == "A|4|7|2001|Y|OK"
    rest = list(changes.queue)  # the close: logged out (or the link lost meanwhile), then stopped
    assert rest[-2][1] == S.STARTED and rest[-1] == (S.STARTED, S.INITIALISED), (seen, rest)


@pytest.mark.zri_gateway(default_answer="{3}|Y|{7}", answer_delay=(0, 2))
def test_several_threads_each_get_their_own_answers(zri_gateway):
    threads, per_thread = 6, 40
    wrong = []
    failed = []

    def run(t):
        for i in range(per_thread):
            mark = f"t{t}-{i}"
            try:
                answer = client.request(f"R|{t}{i:03d}|{t}|2001||X|CUST001|{mark}")
            except zrinter.Error as e:
                failed.append(e)
                continue
            if answer != f"A|{t}{i:03d}|{t}|2001|Y|{mark}":
                wrong.append(answer)

    with zri_gateway.client() as client:
        workers = [threading.Thread(target=run, args=(t,)) for t in range(1, threads + 1)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=60)
        assert not any(w.is_alive() for w in workers)
    assert wrong == [] and failed == []


@pytest.mark.zri_gateway(push_rate=200, push_count=20)
@pytest.mark.parametrize("action", ["raise", "close"])
def test_a_callback_that_raises_is_logged_and_the_client_goes_on(zri_gateway, caplog, action):
    calls = queue.Queue()

    def on_push(text):
        calls.put(text)
        if action == "raise":
            raise ValueError(f"strategy failed on {text}")
        client.close()  # refused: the library would wait for this very thread

    def on_status(old, new):
        raise RuntimeError("status callback failed")

    caplog.set_level(logging.ERROR, logger="zrinter")
    client = zri_gateway.client(on_push=on_push, on_status=on_status)
    with client:
        for _ in range(3):
            calls.get(timeout=WAIT)
        assert client.is_open and client.request(request_text(8)) == "A|8|7|2001|Y|OK"
    push_records = [r for r in caplog.records if "on_push" in r.getMessage()]
    status_records = [r for r in caplog.records if "on_status" in r.getMessage()]
    assert len(push_records) == 3 + calls.qsize()
    expected = ValueError if action == "raise" else RuntimeError
    assert all(r.exc_info and r.exc_info[0] is expected for r in push_records)
    assert status_records and all(r.exc_info[0] is RuntimeError for r in status_records)
    assert client.callback_errors == len(push_records) + len(status_records)


@pytest.mark.zri_gateway(answer_delay=10000, verbose=True)
def test_close_ends_waiting_calls_at_once(zri_gateway):
    outcomes = queue.Queue()
    client = zri_gateway.client().open()

    def wait_for_answer():
        try:
            client.request(request_text(2))
        except zrinter.Error as e:
            outcomes.put(e)

    def iterate_pushes():
        outcomes.put(list(client.pushes()))

    workers = [threading.Thread(target=wait_for_answer), threading.Thread(target=iterate_pushes)]
    for w in workers:
        w.start()
    zri_gateway.wait_for(r"^request on connection 1: R\|2\|")
    start = time.monotonic()
    client.close()
    assert time.monotonic() - start < 5
    got = [outcomes.get(timeout=WAIT) for _ in workers]
    assert [] in got
    assert any(isinstance(o, zrinter.WaitCancelledError) for o in got)
    for w in workers:
        w.join(timeout=WAIT)
