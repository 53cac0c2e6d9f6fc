"""zrinter.AsyncClient: requests, pushes and status changes on an event loop,
and cancellation."""
import asyncio
import re
import threading

import pytest

import zrinter
from conftest import WAIT

S = zrinter.Status


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def client_threads():
    return [t for t in threading.enumerate() if t.name.startswith("zrinter-async")]


@pytest.mark.zri_gateway(default_answer="{3}|Y|已收到{7}", push_rate=200, push_count=40)
def test_requests_pushes_and_status_changes(zri_gateway):
    async def session():
        async with zri_gateway.async_client() as client:
            assert client.status == S.LOGGED_IN and client.login_answer == "A|1|1|Y|OK"
            assert await client.request("R|2|1|2001||X|CUST001|郑州") == "A|2|1|2001|Y|已收到郑州"
            pushes = []
            async for push in client.pushes():
                pushes.append(push)
                if len(pushes) == 5:
                    break
            changes = []
            async for change in client.status_changes():
                changes.append(change)
                if change.new == S.LOGGED_IN:
                    break
            assert re.match(r"<zrinter.AsyncClient 127\.0\.0\.1:\d+ .*status=LOGGED_IN>", repr(client))
        return pushes, changes

    pushes, changes = run(session())
    numbers = [int(re.fullmatch(r"B\| \| \|13345\|(\d+)\|push", p).group(1)) for p in pushes]
    assert numbers == list(range(numbers[0], numbers[0] + 5))
    assert changes == [(S.INITIALISED, S.STARTED), (S.STARTED, S.LOGGED_IN)]
    assert isinstance(changes[0], zrinter.StatusChange) and changes[1].new is S.LOGGED_IN


# The request right after hearing of the new login must find the link ready.
@pytest.mark.zri_gateway(drop_every=1)
def test_status_changes_across_a_new_login(zri_gateway):
    async def session():
        async with zri_gateway.async_client() as client:
            seen = []
            async for change in client.status_changes():
                seen.append(tuple(change))
                if change == (S.LINK_LOST, S.LOGGED_IN):
                    break
            assert await client.request("R|3|1|2001||X|CUST001") == "A|3|1|2001|Y|OK"
            return seen

    # Each attempt at a new login is reported as LINK_LOST -> LINK_LOST.
    seen = [change for change in run(session()) if change != (S.LINK_LOST, S.LINK_LOST)]
    assert seen == [(S.INITIALISED, S.STARTED), (S.STARTED, S.LOGGED_IN), (S.LOGGED_IN, S.LINK_LOST),
                    (S.LINK_LOST, S.LOGGED_IN)]


@pytest.mark.zri_gateway(default_answer="{3}|Y|{7}", answer_delay=(0, 2))
def test_concurrent_requests_each_get_their_own_answer(zri_gateway):
    async def session():
        async with zri_gateway.async_client(max_workers=4) as client:
            requests = [f"R|{n}|{n % 7}|2001||X|CUST001|m{n}" for n in range(40)]
            answers = await asyncio.gather(*(client.request(r) for r in requests))
            return answers

    answers = run(session())
    assert answers == [f"A|{n}|{n % 7}|2001|Y|m{n}" for n in range(40)]
    assert client_threads() == []


def calls_in_library_end_within(client, seconds):
    """Whether every call of the client has left the library within seconds (the client's own record)."""
    link = client._link
    with link._lock:
        return link._idle.wait_for(lambda: not link._inside, seconds)


@pytest.mark.zri_gateway(answer_delay=5000, verbose=True)
def test_a_cancelled_request_leaves_the_library_at_once(zri_gateway):
    async def session():
        async with zri_gateway.async_client() as client:
            loop = asyncio.get_running_loop()
            task = asyncio.ensure_future(client.request("R|10|1|2001||X|CUST001|first"))
            await loop.run_in_executor(None, zri_gateway.wait_for, r"^request on connection 1: R\|10\|", WAIT)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # Its answer is 5 s away: the call must not wait for it.
            return await loop.run_in_executor(None, calls_in_library_end_within, client, 3.0)

    assert run(session())
    assert client_threads() == []


@pytest.mark.zri_gateway(default_answer="{3}|Y|{7}", answer_delay=300, verbose=True)
def test_after_a_cancelled_request_the_next_gets_its_own_answer(zri_gateway):
    async def session():
        async with zri_gateway.async_client(max_workers=1) as client:
            task = asyncio.ensure_future(client.request("R|10|1|2001||X|CUST001|first"))
            await asyncio.get_running_loop().run_in_executor(
                None, zri_gateway.wait_for, r"^request on connection 1: R\|10\|", WAIT)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return await client.request("R|11|1|2001||X|CUST001|second")

    assert run(session()) == "A|11|1|2001|Y|second"
    assert client_threads() == []


@pytest.mark.zri_gateway(answer_delay=3000)
def test_errors_reach_the_awaiting_task(zri_gateway):
    async def session():
        async with zri_gateway.async_client(timeout=0.2) as client:
            with pytest.raises(zrinter.TimeoutError):
                await client.request("R|2|1|2001||X|CUST001")
            with pytest.raises(zrinter.CustomerMismatchError):
                await client.request("R|2|1|2001||X|SOMEONE")
            with pytest.raises(ValueError):
                await client.request("R|2|1|2001||X|CUST001|€")

    run(session())
    assert client_threads() == []
