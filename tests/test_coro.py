"""Native coroutines (pyglue::Coroutine) as asyncio sees them.

The bodies under test live in the small test module _pyglue_testmod; each one is
a C++ coroutine awaiting Python awaitables.
"""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import os
import sys
import textwrap
import types
import warnings

import pytest

import _pyglue_testmod as native
from support import SANITIZED, python_env, run, run_python


# --- what the object is ---------------------------------------------------------

def test_is_a_coroutine_for_asyncio_but_lazy():
    started = []

    async def marker():
        started.append(True)
        return 1

    coro = native.await_each([marker()])
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert inspect.isawaitable(coro)
    assert coro.__qualname__ == "await_each" and coro.__name__ == "await_each"
    assert repr(coro) == "<pyglue_testmod coroutine await_each>"
    assert started == []          # nothing ran at the call
    assert run(coro) == [1]
    assert started == [True]


def test_name_is_last_part_of_qualname():
    coro = native.guarded(None, [])
    assert coro.__qualname__ == "Holder.guarded"
    assert coro.__name__ == "guarded"
    coro.close()


def test_type_cannot_be_instantiated_from_python():
    with pytest.raises(TypeError, match="^cannot create 'pyglue.native_coroutine' instances$"):
        native.coroutine_type()()


# --- results ----------------------------------------------------------------------

@pytest.mark.parametrize("value", [None, 0, "text", (1, 2), (), (None,), ValueError("as value"), [1, [2]]])
def test_results_come_back_unchanged(value):
    # Tuples and exception instances are the StopIteration pitfalls.
    assert run(native.returns(value)) is value
    assert run(native.sleep_then(value, 0)) is value


def test_parameters_stay_parameters():
    # The promise once took its members from the body's parameters.
    assert run(native.three_params(native.returns("a"), "b", 3)) == ("a", "b", 3)
    assert run(native.three_params(asyncio.sleep(0, "s"), None, ValueError)) == ("s", None, ValueError)


def test_result_through_send_and_next():
    coro = native.returns((1, 2))
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == (1, 2)

    coro = native.returns(None)
    with pytest.raises(StopIteration) as info:
        next(coro.__await__())
    assert info.value.value is None


def test_awaits_every_kind_of_awaitable():
    class Custom:
        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            return "custom"

    async def python_coro():
        await asyncio.sleep(0)
        return "python"

    @types.coroutine
    def generator_based():
        yield
        return "generator"

    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, "future")
        task = asyncio.ensure_future(python_coro())
        return await native.await_each(
            [fut, task, python_coro(), Custom(), native.sleep_then("native", 0.001), native.chain(5, 0),
             generator_based()])

    assert run(main()) == ["future", "python", "python", "custom", "native", 5, "generator"]


def test_awaited_from_python_create_task_gather_and_wait_for():
    async def main():
        task = asyncio.create_task(native.sleep_then("t", 0.01))
        gathered = await asyncio.gather(*(native.sleep_then(i, 0.001 * (i % 3)) for i in range(50)))
        waited = await asyncio.wait_for(native.sleep_then("w", 0), timeout=1)
        shielded = await asyncio.shield(native.sleep_then("s", 0))
        return await task, gathered, waited, shielded

    assert run(main()) == ("t", list(range(50)), "w", "s")


def test_runaway_nesting_is_a_recursion_error():
    with pytest.raises(RecursionError):
        run(native.chain(100_000, 0))
    assert run(native.chain(100, 0)) == 100       # and the interpreter is fine


def test_under_uvloop():
    uvloop = pytest.importorskip("uvloop")

    async def main():
        return await asyncio.gather(native.chain(3, 0.001), native.sleep_then("u", 0))

    assert uvloop.run(main()) == [3, "u"]


# --- errors -----------------------------------------------------------------------

@pytest.mark.parametrize("awaitable_factory, error, text", [
    (lambda: 42, TypeError, "can't be used in 'await' expression"),
    (lambda: type("BadAwait", (), {"__await__": lambda self: 42})(), TypeError, "non-iterator"),
    (lambda: native.raise_in_body("runtime"), RuntimeError, "boom"),
])
def test_errors_of_the_awaited_surface_in_the_body(awaitable_factory, error, text):
    # Not awaitable at all, a broken __await__, and a failing native coroutine.
    # catch_then catches whatever the first await raises, then goes on.
    assert run(native.catch_then(awaitable_factory(), native.returns("after"))) == (error.__name__, "after")
    with pytest.raises(error, match=text):
        run(native.await_each([awaitable_factory()]))


@pytest.mark.parametrize("kind, error, text", [
    ("value", ValueError, "bad value from C\\+\\+"),
    ("runtime", RuntimeError, "boom from C\\+\\+"),
    ("stop", RuntimeError, "coroutine raised StopIteration"),
])
@pytest.mark.parametrize("before", [None, 0])
def test_errors_leaving_the_body(kind, error, text, before):
    awaitable = None if before is None else asyncio.sleep(before)
    with pytest.raises(error, match=text) as info:
        run(native.raise_in_body(kind, awaitable))
    if kind == "stop":
        assert isinstance(info.value.__cause__, StopIteration)


@pytest.mark.parametrize("kind, error", [
    ("value", ValueError), ("runtime", RuntimeError), ("index", IndexError), ("memory", MemoryError),
    ("own", PermissionError),  # the module's own translator, registered with nanobind
])
def test_a_cpp_error_has_one_python_kind_at_a_call_and_in_a_coroutine(kind, error):
    with pytest.raises(error) as direct:
        native.raise_now(kind)
    with pytest.raises(error) as awaited:
        run(native.raise_in_body(kind))
    assert type(direct.value) is type(awaited.value) and str(direct.value) == str(awaited.value)


def test_exception_of_awaited_python_code_keeps_identity_and_traceback():
    marker = KeyError("identity")

    async def failing():
        await asyncio.sleep(0)
        raise marker

    with pytest.raises(KeyError) as info:
        run(native.await_each([failing()]))
    assert info.value is marker
    assert any(entry.name == "failing" for entry in info.traceback)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_base_exceptions_pass_through_untouched(error):
    marker = error("through")

    async def failing():
        raise marker

    coro = native.await_each([failing()])
    with pytest.raises(error) as info:
        coro.send(None)
    assert info.value is marker


def test_keyboard_interrupt_raised_by_the_body():
    coro = native.raise_in_body("keyboard")
    with pytest.raises(KeyboardInterrupt):
        coro.send(None)


def test_reuse_and_reentry_are_refused():
    async def main():
        coro = native.sleep_then(1, 0)
        assert await coro == 1
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await coro

    run(main())
    coro = native.sleep_then(1, 0)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coro.send("not none")
    coro.send(None)   # now suspended in asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        coro.__await__()
    coro.close()


# --- dropped without await ----------------------------------------------------------

def never_awaited_warnings(make):
    """The 'never awaited' RuntimeWarnings that making (and dropping) objects with
    `make` gives, once the collector has run."""
    messages = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make()
        gc.collect()
        while caught:  # a record holds its object: letting go of it may warn of what that held
            batch = caught[:]
            caught.clear()
            messages += [str(w.message) for w in batch if issubclass(w.category, RuntimeWarning)]
            del batch
            gc.collect()
    return messages


def started_then_dropped(how):
    coro = native.sleep_then(1, 0)
    how(coro)


@pytest.mark.parametrize("make, expected", [
    (lambda: native.sleep_then(1, 0), ["coroutine 'sleep_then' was never awaited"]),
    (lambda: native.guarded(native.returns(None), []),   # the inner one too: the outer never ran
     ["coroutine 'Holder.guarded' was never awaited", "coroutine 'returns' was never awaited"]),
    (lambda: run(native.sleep_then(1, 0)), []),
    (lambda: native.sleep_then(1, 0).close(), []),
    (lambda: started_then_dropped(lambda c: c.send(None)), []),  # started, then dropped half-way
    (lambda: started_then_dropped(lambda c: pytest.raises(KeyError, c.throw, KeyError)), []),
    (lambda: pytest.raises(TypeError, native.sleep_then), []),  # no object: the call failed
], ids=["dropped", "nested", "awaited", "closed", "sent-into", "thrown-into", "bad-call"])
def test_an_object_dropped_before_it_ran_warns_like_a_python_coroutine(make, expected):
    assert sorted(never_awaited_warnings(make)) == sorted(expected)


def test_the_warning_names_where_the_object_was_dropped_and_made():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        native.sleep_then(1, 0); line = sys._getframe().f_lineno  # noqa: E702
    [warning] = caught
    assert (warning.category, warning.filename, warning.lineno) == (RuntimeWarning, __file__, line)
    assert warning.source is not None and warning.source.__qualname__ == "sleep_then"
    del warning, caught  # the record kept the object alive; now it goes without a second warning


def test_under_warnings_as_errors_the_warning_goes_to_the_unraisable_hook():
    code = textwrap.dedent("""
        import gc, sys
        import _pyglue_testmod as native
        seen = []
        sys.unraisablehook = lambda u: seen.append((type(u.exc_value).__name__, str(u.exc_value), repr(u.object)))
        native.sleep_then(1, 0)
        print(seen)
        sys.unraisablehook = sys.__unraisablehook__
        native.guarded(native.returns(None), [])
        print("still running")
    """)
    proc = run_python(code, env=python_env({"PYTHONWARNINGS": "error"}))
    assert proc.stdout.splitlines() == [
        "[('RuntimeWarning', \"coroutine 'sleep_then' was never awaited\", '<pyglue_testmod coroutine sleep_then>')]",
        "still running"]
    assert proc.stderr.count("RuntimeWarning: coroutine") == 2  # the default hook prints both, nested too


# --- cancellation -------------------------------------------------------------------

@pytest.mark.parametrize("depth", [0, 3])
def test_cancellation_reaches_the_awaited_future_and_cancels_the_task(depth):
    async def main():
        task = asyncio.create_task(native.chain(depth, 10))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert run(main())


def test_body_may_catch_cancellation_and_go_on():
    async def main():
        task = asyncio.create_task(native.catch_then(asyncio.sleep(10), native.sleep_then("later", 0)))
        await asyncio.sleep(0.01)
        task.cancel()
        return await task

    assert run(main()) == ("CancelledError", "later")


def test_cancellation_is_forwarded_into_awaited_python_code():
    seen = []

    async def inner():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("inner saw cancel")
            raise

    async def main():
        task = asyncio.create_task(native.await_each([inner()]))
        await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return task.cancelled()

    assert run(main())
    assert seen == ["inner saw cancel"]


def test_wait_for_timeout_cancels_the_native_coroutine():
    sink = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(native.guarded(asyncio.sleep(10), sink), timeout=0.01)

    run(main())
    assert sink == ["released"]


def test_cancel_at_random_points_of_many_tasks_leaves_nothing_running():
    import random
    rng = random.Random(7)
    count = 200 if SANITIZED else 1000

    async def main():
        tasks = [asyncio.create_task(native.chain(rng.randrange(4), rng.random() * 0.02)) for _ in range(count)]
        for task in tasks:
            if rng.random() < 0.5:
                asyncio.get_running_loop().call_later(rng.random() * 0.02, task.cancel)
        results = await asyncio.gather(*tasks, return_exceptions=True)
        assert all(isinstance(r, (int, asyncio.CancelledError)) for r in results)
        assert not [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]

    run(main())


# --- throw() and close() by hand ------------------------------------------------------

def test_throw_forms():
    # Not started: the exception is raised and the body never runs.
    sink = []
    coro = native.guarded(None, sink)  # never awaits its argument
    with pytest.raises(ValueError, match="^early$"):
        coro.throw(ValueError("early"))
    assert sink == []
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)

    # Suspended: the class form, the class+value form and a bad argument.
    for args in [(ValueError,), (ValueError, "v"), (ValueError("inst"),)]:
        coro = native.await_each([asyncio.sleep(0)])
        coro.send(None)
        with pytest.raises(ValueError):
            coro.throw(*args)
    coro = native.await_each([asyncio.sleep(0)])
    coro.send(None)
    with pytest.raises(TypeError, match="^exceptions must be classes or instances deriving from BaseException, not int$"):
        coro.throw(42)
    coro.close()

    # An exception the body catches: it goes on to its next await.
    coro = native.catch_then(asyncio.sleep(0), native.returns("next"))
    coro.send(None)
    with pytest.raises(StopIteration) as info:
        coro.throw(OSError("caught inside"))
    assert info.value.value == ("OSError", "next")


def test_throw_generator_exit_and_iterators_without_throw():
    events = []

    async def inner():
        try:
            await asyncio.sleep(10)
        finally:
            events.append("inner closed")

    async def main():
        coro = native.await_each([inner()])
        coro.send(None)
        with pytest.raises(GeneratorExit):
            coro.throw(GeneratorExit)      # closes the awaited coroutine, then raises in the body
        assert events == ["inner closed"]

        class Plain:                       # an iterator with no throw(): the body gets the error
            def __iter__(self):
                return self

            def __next__(self):
                return None

        class Awaitable:
            def __await__(self):
                return Plain()

        coro = native.catch_then(Awaitable(), native.returns("went on"))
        assert coro.send(None) is None
        with pytest.raises(StopIteration) as info:
            coro.throw(KeyError("k"))
        assert info.value.value == ("KeyError", "went on")

    run(main())


def test_close_half_way_closes_awaited_python_code_and_releases_the_frame():
    sink = []
    events = []

    async def inner():
        try:
            await asyncio.sleep(10)
        finally:
            events.append("inner finally")

    async def main():
        coro = native.guarded(inner(), sink)
        yielded = coro.send(None)         # the sleep's future, handed up
        assert isinstance(yielded, asyncio.Future)
        assert coro.cr_await is not None
        coro.close()
        assert events == ["inner finally"]
        assert sink == ["released"]
        assert coro.cr_await is None
        coro.close()                      # closing again is harmless
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            coro.send(None)

    run(main())


class Sink(list):
    """A list that can be weakly referenced, to see when a frame lets go of it."""


def test_never_started_objects_release_their_arguments():
    import weakref
    sink = Sink()
    gone = weakref.ref(sink)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # dropped unawaited on purpose
        native.guarded(native.returns(None), sink)
    del sink
    assert gone() is None


def test_cancelled_task_releases_the_frame():
    sink = []

    async def main():
        task = asyncio.create_task(native.guarded(asyncio.sleep(10), sink))
        await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)

    run(main())
    assert sink == ["released"]


def test_unreachable_pending_task_is_collected():
    sink = []

    def make():
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda *_: None)   # "Task was destroyed but it is pending"
        fut = loop.create_future()
        loop.create_task(native.guarded(fut, sink))  # task -> coroutine -> fut -> task
        loop.run_until_complete(asyncio.sleep(0.01))
        loop.close()

    make()
    gc.collect()
    assert sink == ["released"]


def rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine keeps freed memory")
def test_many_coroutines_do_not_grow_memory():
    async def batch(n):
        await asyncio.gather(*(native.chain(1, 0) for i in range(n)))

    async def main():
        await batch(10_000)
        before = rss_kb()
        for _ in range(10):
            await batch(10_000)
        for _ in range(100_000):
            native.sleep_then(None, 0).close()   # created and dropped, never started
        return rss_kb() - before

    assert run(main()) < 10 * 1024


def test_driven_through_send_when_a_trace_function_is_set():
    # With a tracer, `await` calls send()/__next__ instead of the am_send slot.
    async def main():
        return await native.chain(2, 0), await native.sleep_then((1,), 0)

    previous = sys.gettrace()
    sys.settrace(lambda *args: None)
    try:
        assert run(main()) == (2, (1,))
    finally:
        sys.settrace(previous)
