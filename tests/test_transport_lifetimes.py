"""Requests in flight against the life of what they run on: sessions dropped,
closed and re-initialised mid-request, from a file's read() during an upload
and from other threads; tasks nothing holds; collections, forks and exits.

Each case runs in a child interpreter (the stand-in server stays in the test
process), so a crash, a hang or a message at exit is the child's outcome, seen
here, and not the suite's end."""

from __future__ import annotations

import json
import textwrap

import pytest

from httpstub import Reply
from support import SANITIZED, python_env, run_python
from transport_helpers import server  # noqa: F401  (fixture)

PRELUDE = """
import asyncio, gc, io, json, os, sys, threading, time, urllib.request
from ops_know import veldra
URL = {url!r}

def arrived(count):
    # Blocks until the server has received `count` requests.
    with urllib.request.urlopen(URL + "/_stub/wait?requests=%d" % count, timeout=90) as answer:
        assert answer.status == 200, answer.read()

def open_gate():
    # Lets the server answer the requests to /held.
    urllib.request.urlopen(URL + "/_stub/open?gate=held", timeout=90).close()

class Chunks(io.RawIOBase):
    # A file of `count` pieces of 16 KB whose read() first calls `hook` (once).
    def __init__(self, count=64, hook=None):
        self.left, self.hook = count, hook
    def readable(self):
        return True
    def read(self, size=-1):
        if self.hook:
            hook, self.hook = self.hook, None
            hook()
        if not self.left:
            return b""
        self.left -= 1
        return b"x" * min(size, 16384)

def drive(coro):
    # Runs a coroutine by hand, outside any event loop, until its first suspension or its end.
    try:
        coro.send(None)
    except StopIteration:
        pass

def outcome(awaited):
    # The result of a task as one word: the status, or the error's class.
    if not awaited.done():
        return "pending"
    if awaited.cancelled():
        return "cancelled"
    error = awaited.exception()
    return type(error).__name__ if error else awaited.result().status_code
"""


def child(server, code: str, *, timeout: float = 60, env: dict[str, str] | None = None) -> list:
    """Runs PRELUDE + `code` in a fresh interpreter; its last stdout line, as JSON."""
    script = PRELUDE.format(url=server.base_url) + textwrap.dedent(code)
    process = run_python(script, timeout=timeout * (4 if SANITIZED else 1), env=python_env(env))
    assert "Task was destroyed" not in process.stderr and "Traceback" not in process.stderr, process.stderr
    return json.loads(process.stdout.splitlines()[-1])


@pytest.fixture
def slow(server):
    server.route("GET", "/slow", Reply(body=b"done", delay=0.3))
    server.route("POST", "/upload", Reply(body=b"stored"))
    server.route("GET", "/silent", Reply(never_answer=True))
    server.route("GET", "/held", Reply(body=b"done", gate=server.gate("held")))
    server.route("POST", "/api/v1/retrieval", Reply.json({"code": 0, "data": {"chunks": [{"content": "found"}]}},
                                                         delay=0.3))
    return server


# --- a session that goes away while its request runs ----------------------------------

SESSION_GOES_AWAY = {
    # nothing but the request holds the session
    "temporary session": """
        async def main():
            return [(await veldra.AsyncSession(URL).get("/slow")).status_code]
    """,
    "session deleted mid-request": """
        async def main():
            session = veldra.AsyncSession(URL)
            task = asyncio.ensure_future(session.get("/held"))
            await asyncio.to_thread(arrived, 1)
            del session
            gc.collect()
            await asyncio.to_thread(open_gate)
            return [outcome(await asyncio.wait([task]) and task)]
    """,
    # the task itself is held by nothing but the loop, and a collection runs
    "fire-and-forget task": """
        async def main():
            results = []
            async def fetch():
                async with veldra.AsyncSession(URL) as session:
                    results.append((await session.get("/held")).status_code)
            asyncio.get_running_loop().create_task(fetch())
            await asyncio.to_thread(arrived, 1)
            burst = [[i] for i in range(100000)]
            gc.collect()
            del burst
            await asyncio.to_thread(open_gate)
            for _ in range(3000):  # a guard against a hang, not a window
                if results:
                    break
                await asyncio.sleep(0.02)
            return results
    """,
    "Veldra client replaced mid-search": """
        async def main():
            client = veldra.Veldra([], url=URL)
            client.kb_ids.append("kb")
            search = asyncio.ensure_future(client.async_search("q"))
            await asyncio.to_thread(arrived, 1)
            client.client = veldra.AsyncSession(URL)
            gc.collect()
            return [200 if [d.content for d in await search] == ["found"] else "no answer"]
    """,
    "Veldra re-initialised mid-search": """
        async def main():
            client = veldra.Veldra([], url=URL)
            client.kb_ids.append("kb")
            search = asyncio.ensure_future(client.async_search("q"))
            await asyncio.to_thread(arrived, 1)
            client.__init__([], url=URL)
            gc.collect()
            return [200 if [d.content for d in await search] == ["found"] else "no answer"]
    """,
}


@pytest.mark.parametrize("case", SESSION_GOES_AWAY)
def test_a_request_outlives_its_dropped_session_and_gets_its_answer(slow, case):
    code = SESSION_GOES_AWAY[case] + """
        print(json.dumps(asyncio.run(asyncio.wait_for(main(), 60))))  # a guard against a hang
    """
    assert child(slow, code) == [200]


def test_a_dropped_session_shuts_its_driver_down_after_its_last_request(slow):
    # Nothing stays registered with the loop: the loop's descriptor count
    # comes back and the driver is freed.
    code = """
        async def main():
            loop = asyncio.get_running_loop()
            before = len(loop._selector.get_map())
            statuses = [(await veldra.AsyncSession(URL).get("/slow")).status_code for _ in range(3)]
            await asyncio.sleep(0)
            gc.collect()
            drivers = [o for o in gc.get_objects() if type(o).__name__ == "_LoopDriver"]
            return statuses + [len(loop._selector.get_map()) - before, len(drivers)]
        print(json.dumps(asyncio.run(main())))
    """
    assert child(slow, code) == [200, 200, 200, 0, 0]


CLOSES = {
    "aclose": "await session.aclose()",
    # the close coroutine driven by hand in another thread
    "from another thread": "closer = threading.Thread(target=drive, args=(session.aclose(),)); "
                           "closer.start(); closer.join()",
    # awaited on another thread's own loop
    "on another thread's loop": "closer = threading.Thread(target=asyncio.run, args=(session.aclose(),)); "
                                "closer.start(); closer.join()",
}


def test_a_dropped_sessions_request_pending_when_its_loop_closes_is_collected(slow):
    # The loop was all that held the driver: closing it frees the driver, and
    # the task left pending for ever is garbage like any other.
    code = """
        import weakref
        loop = asyncio.new_event_loop()
        task = loop.create_task(veldra.AsyncSession(URL, timeout=30).get("/slow"))
        loop.run_until_complete(asyncio.to_thread(arrived, 1))
        loop.close()
        task_ref = weakref.ref(task)
        del task, loop
        gc.collect()
        print(json.dumps([task_ref() is None, sum(type(o).__name__ == "_LoopDriver" for o in gc.get_objects())]))
    """
    process = run_python(PRELUDE.format(url=slow.base_url) + textwrap.dedent(code))
    assert json.loads(process.stdout) == [True, 0]


@pytest.mark.parametrize("how", CLOSES)
def test_closing_fails_every_pending_request_at_once(slow, how):
    code = """
        async def main():
            session = veldra.AsyncSession(URL, timeout=30)
            tasks = [asyncio.ensure_future(session.get("/silent")) for _ in range(5)]
            await asyncio.to_thread(arrived, 5)
            {close}
            await asyncio.wait(tasks, timeout=10)  # the server never answers: only the close ends them
            return [outcome(t) for t in tasks] + [session._active_transfers]
        print(json.dumps(asyncio.run(main())))
    """.format(close=CLOSES[how])
    assert child(slow, code) == ["SessionClosedError"] * 5 + [0]


def test_reinitialising_a_session_with_requests_in_flight_is_refused(slow):
    code = """
        async def main():
            session = veldra.AsyncSession(URL)
            task = asyncio.ensure_future(session.get("/held"))
            await asyncio.to_thread(arrived, 1)
            try:
                session.__init__(URL, timeout=1)
            except RuntimeError as error:
                refused = (type(error) is RuntimeError and
                           str(error) == "AsyncSession.__init__ cannot run while the session has requests in flight")
            open_gate()
            status = (await task).status_code
            session.__init__(URL, timeout=1)  # idle again: allowed
            return [refused, status, (await session.get("/slow")).status_code]
        print(json.dumps(asyncio.run(main())))
    """
    assert child(slow, code) == [True, 200, 200]


def test_a_request_dropped_in_another_thread_is_aborted_on_the_loops_thread(slow):
    # The coroutine's frame ends in the other thread (as a collection there
    # would end it); its transfer is aborted by the loop, which keeps running.
    code = """
        async def main():
            session = veldra.AsyncSession(URL, timeout=30)
            request = session.get("/slow")
            request.send(None)  # started: its transfer runs
            running = session._active_transfers
            dropper = threading.Thread(target=lambda: holder.clear())
            holder = [request]
            del request
            dropper.start()
            dropper.join()
            for _ in range(3000):  # a guard against a hang, not a window
                if not session._active_transfers:
                    break
                await asyncio.sleep(0.01)
            after = session._active_transfers
            status = (await session.get("/slow")).status_code
            await session.aclose()
            return [running, after, status]
        print(json.dumps(asyncio.run(main())))
    """
    assert child(slow, code) == [1, 0, 200]


# --- from inside libcurl: a file's read() during an upload ---------------------------------

FROM_READ = {
    # read() closes the session it is being sent by
    "aclose": ("drive(holder[0].aclose())", "SessionClosedError"),
    # read() re-initialises it: refused, so the read fails with that error
    "__init__": ("holder[0].__init__(URL)", "RuntimeError"),
    # read() drops the last reference to it and collects
    "drop": ("holder.clear(), gc.collect()", 200),
    # another thread closes it while read() has released the GIL
    "close from another thread": ("closer.start(), closer.join()", "SessionClosedError"),
}


@pytest.mark.parametrize("case", FROM_READ)
def test_a_session_changed_from_an_uploads_read_frees_nothing_libcurl_uses(slow, case):
    hook, expected = FROM_READ[case]
    code = """
        async def main():
            holder = [veldra.AsyncSession(URL, timeout=30)]
            closer = threading.Thread(target=drive, args=(holder[0].aclose(),))
            file = Chunks(hook=lambda: ({hook}))
            upload = asyncio.ensure_future(holder[0].post("/upload", files={{"file": ("f.bin", file)}}))
            await asyncio.wait([upload])
            return [outcome(upload)]
        print(json.dumps(asyncio.run(asyncio.wait_for(main(), 20))))
    """.format(hook=hook)
    assert child(slow, code) == [expected]


@pytest.mark.parametrize("returned, error", [
    ("b'x' * (size + 1)", "ValueError"),   # more than asked for
    ("12", "TypeError"),                    # not bytes or str
    ("{}['missing']", "KeyError"),          # read() raises
])
def test_an_uploads_read_error_keeps_its_kind(slow, returned, error):
    code = """
        class Bad(Chunks):
            def read(self, size=-1):
                return {returned}
        async def main():
            async with veldra.AsyncSession(URL) as session:
                upload = asyncio.ensure_future(session.post("/upload", files={{"file": ("f.bin", Bad())}}))
                await asyncio.wait([upload])
                return [outcome(upload), session._active_transfers]
        print(json.dumps(asyncio.run(main())))
    """.format(returned=returned)
    assert child(slow, code) == [error, 0]


# --- the blocking session across threads -----------------------------------------------------

def test_a_blocking_sessions_reinit_from_another_thread_is_refused_and_the_request_completes(slow):
    code = """
        session = veldra.Session(URL, timeout=10)
        results = []
        sender = threading.Thread(target=lambda: results.append(session.get("/held").status_code))
        sender.start()
        arrived(1)
        try:
            session.__init__(URL)
            results.append("re-initialised")
        except RuntimeError:
            results.append("refused")
        open_gate()
        sender.join()
        print(json.dumps(results))
    """
    assert child(slow, code) == ["refused", 200]


@pytest.mark.parametrize("cls", ["Session", "AsyncSession"])
def test_a_failed_reinit_leaves_the_session_as_it_was(slow, cls):
    code = """
        session = veldra.{cls}(URL, timeout=10)
        errors = []
        for bad in ((5,), (URL,), ):
            try:
                session.__init__(*bad, timeout="soon")
            except TypeError as error:
                errors.append(type(error).__name__)
        async def get():
            return (await session.get("/slow")).status_code
        status = asyncio.run(get()) if {cls!r} == "AsyncSession" else session.get("/slow").status_code
        print(json.dumps(errors + [repr(session), status]))
    """.format(cls=cls)
    assert child(slow, code) == ["TypeError", "TypeError", f"<{cls} base_url='{slow.base_url}'>", 200]


@pytest.mark.parametrize("cls", ["Session", "AsyncSession"])
def test_every_member_of_an_uninitialised_session_gives_the_same_error(server, cls):
    code = """
        class Lazy(veldra.{cls}):
            def __init__(self):
                pass
        session = Lazy()
        messages = set()
        members = ["is_closed", "__repr__", "get", "close" if {cls!r} == "Session" else "aclose"]
        if {cls!r} == "AsyncSession":
            members.append("_active_transfers")
        for name in members:
            try:
                value = getattr(session, name)
                if callable(value):
                    value("/") if name == "get" else value()
            except TypeError as error:
                messages.add(str(error))
        print(json.dumps(sorted(messages)))
    """.format(cls=cls)
    assert child(server, code) == [f"'{cls}' object is not initialised"]


# --- fork ------------------------------------------------------------------------------------

# In the child the inherited loop no longer counts as running (asyncio ties it
# to the parent's pid): only asyncio.run's clean-up runs it there.
CHILD_ENDINGS = {
    # SystemExit leaves the loop, whose clean-up cancels the inherited tasks
    "sys.exit in the loop": "sys.exit(0)",
    "cancels the inherited tasks": "[t.cancel() for t in tasks]; sys.exit(0)",
    "collects them": "del tasks[:]; gc.collect(); os._exit(0)",
    "closes the session on a loop of its own": "asyncio.run(session.aclose()); os._exit(0)",
    "sends a request of its own": "print(asyncio.run(session.get('/slow')).status_code, file=sys.stderr); os._exit(0)",
}


@pytest.mark.parametrize("ending", CHILD_ENDINGS)
def test_a_child_forked_inside_the_loop_leaves_the_parents_requests_alone(slow, ending):
    code = """
        async def main():
            global session, tasks
            session = veldra.AsyncSession(URL, timeout=10)
            tasks = [asyncio.ensure_future(session.get("/held")) for _ in range(20)]
            await asyncio.to_thread(arrived, 20)  # all sent, none answered
            pid = os.fork()
            if pid == 0:
                {ending}
                os._exit(0)
            os.waitpid(pid, 0)
            open_gate()
            done, _ = await asyncio.wait(tasks, timeout=60)
            return [outcome(t) for t in tasks]
        print(json.dumps(asyncio.run(main())))
    """.format(ending=CHILD_ENDINGS[ending])
    assert child(slow, code) == [200] * 20
    if ending == "sends a request of its own":
        assert len(slow.requests) == 21


# --- exit ------------------------------------------------------------------------------------

EXIT_WITH_DAEMON = """
import threading, urllib.request
from ops_know import veldra
client = veldra.Veldra([], url={url!r}, timeout=1)
session = veldra.Session({url!r}, timeout=30)
def work(held=client):
    session.get("/silent")  # still waiting at exit, the GIL released
threading.Thread(target=work, daemon=True).start()
urllib.request.urlopen({url!r} + "/_stub/wait?requests={count}", timeout=90).close()
print("exiting")
"""


def test_an_ordinary_exit_with_a_daemon_thread_in_a_request_is_quiet(server):
    server.route("GET", "/silent", Reply(never_answer=True))
    quiet = run_python(EXIT_WITH_DAEMON.format(url=server.base_url, count=1), check=False)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "exiting\n", "")
    # Python's development mode keeps nanobind's report of what was left at exit.
    dev = run_python(EXIT_WITH_DAEMON.format(url=server.base_url, count=2),
                     env=python_env({"PYTHONDEVMODE": "1"}), check=False)
    assert dev.returncode == 0 and "nanobind: leaked" in dev.stderr


# --- several event loops at once ----------------------------------------------------------

DEBUG_MODE = {"PYTHONDEVMODE": "1", "PYTHONASYNCIODEBUG": "1"}


@pytest.mark.parametrize("runner", ["asyncio", "uvloop"])
def test_one_session_serves_loops_in_many_threads_at_once_in_debug_mode(slow, runner):
    # A host with synchronous handlers on a thread pool: each thread runs its
    # own asyncio.run over one shared client and one shared session. Every
    # request is answered, none by a future of another loop, and each loop's
    # libcurl state goes with its loop (no descriptor is left once they close).
    if runner == "uvloop":
        pytest.importorskip("uvloop")
    code = """
        run = __import__({runner!r}).run
        client = veldra.Veldra([], url=URL, timeout=10)
        client.kb_ids.append("kb")
        session = veldra.AsyncSession(URL, timeout=10)
        words, lock = {{}}, threading.Lock()

        def count(word):
            with lock:
                words[word] = words.get(word, 0) + 1

        async def round():
            found, answer = await asyncio.gather(client.async_search("q"), session.get("/slow"))
            return "found" if [d.content for d in found] == ["found"] and answer.status_code == 200 else "wrong"

        def worker():
            for _ in range(6):
                try:
                    count(run(round()))
                except Exception as error:
                    count("%s: %s" % (type(error).__name__, error))

        run(round())  # the descriptors libcurl and uvloop keep for the process are open by now
        gc.collect()
        before = len(os.listdir("/proc/self/fd"))
        threads = [threading.Thread(target=worker) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        gc.collect()
        print(json.dumps([words, len(os.listdir("/proc/self/fd")) - before]))
    """.format(runner=runner)
    words, more_fds = child(slow, code, env=DEBUG_MODE)
    assert words == {"found": 36} and more_fds <= 0


LOOP_CALL_FAILS = {
    "create_future": "create_future",
    "call_later": "call_later",  # the first timer of a new transfer
    "add_reader": "add_reader",  # the driver's one registration, made on first use
}


@pytest.mark.parametrize("method", LOOP_CALL_FAILS.values())
def test_a_loop_call_that_raises_fails_the_request_and_the_next_one_works(slow, method):
    code = """
        class Refusing(asyncio.SelectorEventLoop):
            refuse = True
            def {method}(self, *args, **kwargs):
                if self.refuse:
                    raise RuntimeError("refused by the loop")
                return super().{method}(*args, **kwargs)

        async def main():
            session = veldra.AsyncSession(URL, timeout=10)
            loop = asyncio.get_running_loop()
            try:
                await session.get("/slow")
                first = "answered"
            except RuntimeError as error:
                first = str(error)
            loop.refuse = False
            return [first, (await session.get("/slow")).status_code]

        with asyncio.Runner(loop_factory=Refusing) as runner:
            print(json.dumps(runner.run(main())))
    """.format(method=method)
    assert child(slow, code, env=DEBUG_MODE) == ["refused by the loop", 200]


# --- all of it at once ---------------------------------------------------------------------

STORM = """
import random
rng = random.Random({seed})
ROUNDS = {rounds}
LOOPS = {loops}  # each in a thread of its own, all sharing one session and one client
allowed = {{200, "SessionClosedError", "RuntimeError", "cancelled", "search", "refused re-init"}}
seen = {{}}
blocking = veldra.Session(URL, timeout=10)
common_session = veldra.AsyncSession(URL, timeout=10)
common_client = veldra.Veldra([], url=URL, timeout=10)
common_client.kb_ids.append("kb")

def drive(coro):
    try:
        coro.send(None)
    except StopIteration:
        pass

def blocking_request():
    try:
        seen_word = blocking.get("/slow").status_code
    except Exception as error:
        seen_word = type(error).__name__
    seen[seen_word] = seen.get(seen_word, 0) + 1

def record(word):
    seen[word] = seen.get(word, 0) + 1

async def search(client):
    found = await client.async_search("q")
    return "search" if isinstance(found, list) else found

async def main():
    loop = asyncio.get_running_loop()
    if LOOPS > 1:
        shared, client = common_session, common_client
    else:
        shared = veldra.AsyncSession(URL, timeout=10)
        client = veldra.Veldra([], url=URL, timeout=10)
        client.kb_ids.append("kb")
    tasks, threads, children = [], [], []
    for round in range(ROUNDS):
        holder = [shared]
        def hook():
            choice = rng.randrange(5) if holder else 4
            if choice == 0:
                drive(holder[0].aclose())
            elif choice == 1:
                holder[0].__init__(URL, timeout=10)  # refused while the upload runs
            elif choice == 2:
                holder.clear(); gc.collect()
            elif choice == 3:
                threading.Thread(target=drive, args=(holder[0].aclose(),)).start()
        for _ in range(rng.randrange(3, 8)):
            kind = rng.randrange(5)
            if kind == 0:
                coro = veldra.AsyncSession(URL, timeout=10).get("/slow")      # dropped at once
            elif kind == 1:
                coro = shared.post("/upload", files={{"file": ("f.bin", Chunks(8, hook))}})
            elif kind == 2:
                coro = search(client)
            else:
                coro = shared.get("/slow")
            tasks.append(loop.create_task(coro))
        if rng.random() < 0.3:
            thread = threading.Thread(target=blocking_request)
            thread.start()
            threads.append(thread)
        await asyncio.sleep(rng.random() * 0.05)
        action = rng.randrange(10)
        if action == 0:
            threading.Thread(target=drive, args=(shared.aclose(),)).start()
        elif action == 1:
            await shared.aclose()
        elif action == 2:
            try:
                shared.__init__(URL, timeout=10)
            except RuntimeError:
                record("refused re-init")
        elif action == 3:
            client.client = veldra.AsyncSession(URL, timeout=10)
        elif action == 4:
            client.__init__([], url=URL, timeout=10)
            client.kb_ids.append("kb")
        elif action == 5 and LOOPS == 1:  # a fork beside other threads' loops could inherit a held lock
            pid = os.fork()
            if pid == 0:  # what the child's clean-up says of the inherited tasks is not looked at
                os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
                gc.collect()
                sys.exit(0)  # asyncio.run's clean-up cancels the inherited tasks
            children.append(pid)
        elif action == 6:
            gc.collect()
        elif action == 7:
            rng.choice(tasks).cancel()
        elif action == 8:
            threading.Thread(target=blocking.close).start()
            try:
                blocking.__init__(URL, timeout=10)  # refused while a thread sends on it
            except RuntimeError:
                record("refused re-init")
        if shared.is_closed:
            shared = veldra.AsyncSession(URL, timeout=10)
    done, pending = await asyncio.wait(tasks, timeout=30)
    for task in done:
        word = outcome(task) if task.cancelled() or task.exception() or not isinstance(task.result(), str) else "search"
        if not task.cancelled() and "loop" in str(task.exception()):  # refused, or answered on another loop's future
            word = str(task.exception())
        record(word)
    for thread in threads:
        thread.join(30)
    for pid in children:
        record("child exit status %d" % os.waitpid(pid, 0)[1])
    allowed.add("child exit status 0")
    return [len(tasks), len(pending)]

outcomes = []
loops = [threading.Thread(target=lambda: outcomes.append(asyncio.run(main()))) for _ in range(LOOPS)]
for thread in loops:
    thread.start()
for thread in loops:
    thread.join(120)
words = sorted(map(str, seen))
print(json.dumps([sum(o[0] for o in outcomes), sum(o[1] for o in outcomes) + LOOPS - len(outcomes), words,
                  sorted(str(w) for w in seen if w not in allowed)]))
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_a_storm_of_requests_drops_closes_reinits_forks_and_collections_ends_clean(slow, seed):
    started, pending, words, unexpected = child(slow, STORM.format(seed=seed, rounds=40, loops=1), timeout=120)
    assert pending == 0 and unexpected == [], words
    assert started > 150 and "200" in words and "search" in words


def test_the_storm_on_several_loops_at_once_sharing_a_session_and_a_client_ends_clean(slow):
    started, pending, words, unexpected = child(slow, STORM.format(seed=3, rounds=12, loops=4), env=DEBUG_MODE,
                                                timeout=120)
    assert pending == 0 and unexpected == [], words
    assert started > 150 and "200" in words and "search" in words
