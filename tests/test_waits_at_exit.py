"""Waits without the GIL against the end of the process: exit handlers that make
requests, daemon threads whose wait ends while the interpreter finishes,
children forked while threads come back from their waits, and exit handlers
run by hand.

Every case runs in a child interpreter, so that a hang (seen as a timeout) or
a crash at exit is the child's outcome, not the suite's.
"""

from __future__ import annotations

import subprocess
import textwrap

import pytest

from httpstub import Reply
from support import HOST_TREE, SANITIZED, run_python
from test_cronvane_processes import host_tree, tree_env
from transport_helpers import server  # noqa: F401  (fixture)


def finished(code: str, *, env=None, cwd=None, timeout: float = 30) -> subprocess.CompletedProcess:
    """Runs `code` in a child; a child still running after `timeout` is a hang."""
    try:
        return run_python(textwrap.dedent(code), env=env, cwd=cwd, timeout=timeout, check=False)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the child hung; its output so far: {expired.stdout!r} {expired.stderr!r}")


# --- exit handlers -------------------------------------------------------------------------

FLUSHES = {
    "on its own thread": 'print(session.get("/flush").text, flush=True)',
    # a host's flush that hands the work to a thread and waits for it
    "on a worker thread": """
            worker = threading.Thread(target=lambda: print(session.get("/flush").text, flush=True))
            try:
                worker.start()
            except RuntimeError:  # Python 3.12 starts no thread once it is shutting down
                print("no thread at exit", flush=True)
            else:
                worker.join()""",
}


@pytest.mark.parametrize("flush", FLUSHES)
@pytest.mark.parametrize("registered", ["before the import", "after the import"])
def test_a_request_from_an_exit_handler_completes(server, registered, flush):
    # Exit handlers run last registered, first run: one registered before the
    # module was imported runs after every handler the module registered.
    server.route("GET", "/flush", Reply(body=b"flushed"))
    register = "atexit.register(flush)"
    code = f"""
        import atexit, threading
        def flush():
            {FLUSHES[flush]}
        {register if registered == "before the import" else ""}
        from ops_know import veldra
        session = veldra.Session({server.base_url!r}, timeout=10)
        {register if registered == "after the import" else ""}
    """
    child = finished(code)
    if child.stdout == "no thread at exit\n":
        pytest.skip("this Python starts no thread in an exit handler")
    assert (child.returncode, child.stdout, child.stderr) == (0, "flushed\n", "")


def test_exit_handlers_run_by_hand_leave_other_threads_waits_alone(server):
    # A host (or a test runner) may call atexit._run_exitfuncs() and go on:
    # the interpreter is not finishing, and a thread's request still returns.
    server.route("GET", "/later", Reply(body=b"later", delay=0.3))
    code = f"""
        import atexit, threading
        from ops_know import veldra
        session = veldra.Session({server.base_url!r}, timeout=10)
        atexit._run_exitfuncs()
        seen = []
        worker = threading.Thread(target=lambda: seen.append(session.get("/later").text))
        worker.start()
        worker.join()
        print(seen, flush=True)
    """
    child = finished(code)
    assert (child.returncode, child.stdout, child.stderr) == (0, "['later']\n", "")


# --- a daemon thread whose wait ends while the interpreter finishes -----------------------

# An `Ending` is kept by a module of its own, so its __del__ runs while the
# interpreter is being finalised (after the exit handlers): it ends the daemon
# thread's wait there and gives up the GIL long enough for that thread to come
# back. (Not by __main__: the daemon thread's frame keeps its globals alive.)
ENDING = """
import os, socket, sys, threading, time, types
started = threading.Event()

class Ending:
    def __init__(self, end_wait):
        self.end_wait, self.sleep = end_wait, time.sleep
    def __del__(self):
        self.end_wait()
        self.sleep(2.0)

def end_during_finalisation(end_wait):
    holder = sys.modules["ending"] = types.ModuleType("ending")
    holder.ending = Ending(end_wait)

def in_daemon_thread(wait, settle=0.3):
    def run():
        started.set()
        wait()
        print("came back before the end", flush=True)  # the case missed its moment
    threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(settle)  # into the wait
"""

WAITS = {
    # a blocking request: answered at last
    "a blocking request": """
        from ops_know import veldra
        listener = socket.create_server(("127.0.0.1", 0))
        session = veldra.Session(f"http://127.0.0.1:{listener.getsockname()[1]}", timeout=30)
        def answer(listener=listener):
            connection, _ = listener.accept()
            connection.recv(65536)
            connection.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok")
        end_during_finalisation(answer)
        in_daemon_thread(lambda: session.get("/"))
    """,
    # the hook appending to a FIFO log: a reader comes at last
    "a schedule log append": """
        import schedule.handlers.cronvane as cv
        fifo = os.path.join(os.path.dirname(cv.__file__), "..", "scheduler_auto.log")
        os.mkfifo(fifo)
        class Run:
            content, input = "report", None
        class Agent:
            id = "a"
        end_during_finalisation(lambda open=os.open, flags=os.O_RDONLY | os.O_NONBLOCK: open(fifo, flags))
        in_daemon_thread(lambda: cv.ScheduleHandler.auto_log_run_result(Run(), Agent()))
    """,
    # parsing a large agent.yaml (about a third of a second): no way to hold
    # it, so the interpreter starts to finish as soon as it has begun
    "parsing a large agent.yaml": """
        from core.spawnlet import discover_agents
        os.makedirs("agents/big")
        with open("agents/big/agent.yaml", "w") as config:
            config.write("items:\\n" + "".join(f"- [{i}, word, {i}.5]\\n" for i in range(400000)))
        end_during_finalisation(lambda: None)
        in_daemon_thread(lambda: discover_agents("agents"), settle=0.02)
    """,
    # the plainest wait (a pipe's read), with Ctrl+C looked at while it waits
    "a read without the GIL": """
        import _pyglue_testmod as native
        reading, writing = os.pipe()
        end_during_finalisation(lambda write=os.write: write(writing, b"x"))
        in_daemon_thread(lambda: native.read_byte_without_gil(reading))
    """,
}


@pytest.mark.parametrize("wait", WAITS)
def test_a_daemon_thread_whose_wait_ends_during_finalisation_never_comes_back(tmp_path, wait):
    # Python 3.11-3.13 end such a thread (pthread_exit) when it asks for the
    # GIL; unwinding through C++ frames there aborts the process. (The
    # schedule log goes beside a copy of the module.)
    tree = host_tree(tmp_path / "tree")
    child = finished(ENDING + textwrap.dedent(WAITS[wait]) + 'print("exiting", flush=True)\n',
                     env=tree_env(tree, HOST_TREE), cwd=tmp_path)
    assert (child.returncode, child.stdout, child.stderr) == (0, "exiting\n", "")


# --- forks beside threads in their waits ---------------------------------------------------

FORKS = 100 if SANITIZED else 400


def test_children_forked_beside_threads_in_blocking_requests_all_exit(server):
    # Four threads keep coming back from requests; each child forked meanwhile
    # ends with sys.exit, so its exit hooks and finalisation run there.
    server.route("GET", "/quick", Reply(body=b"ok"))
    code = f"""
        import os, sys, threading, time, warnings
        from ops_know import veldra
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        sys.setswitchinterval(1e-4)  # threads wait for the GIL more often, on their way back
        stop = threading.Event()
        def requests():
            session = veldra.Session({server.base_url!r}, timeout=10)
            while not stop.is_set():
                session.get("/quick")
        threads = [threading.Thread(target=requests) for _ in range(4)]
        for thread in threads:
            thread.start()
        hung = 0
        for _ in range({FORKS}):
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            deadline = time.monotonic() + 10
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > deadline:
                    hung += 1
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.001)
        stop.set()
        for thread in threads:
            thread.join()
        print("hung:", hung, flush=True)
    """
    child = finished(code, timeout=300)
    assert (child.returncode, child.stdout, child.stderr) == (0, "hung: 0\n", "")
