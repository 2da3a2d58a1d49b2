// Test-only bindings that exercise pyglue's helpers from Python: coroutine
// bodies for pyglue::Coroutine, the UTF-8 conversions, and a blocking wait
// without the GIL.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>

#include "pyglue/module.hpp"
#include <nanobind/stl/string.h>

#include "pyglue/args.hpp"
#include "pyglue/callable.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/gil.hpp"
#include "pyglue/interrupts.hpp"
#include "pyglue/utf8.hpp"

namespace nb = nanobind;
using pyglue::await_python;
using pyglue::Coroutine;
using pyglue::to_python;

namespace {

nb::object asyncio_attr(const char* name) { return nb::module_::import_("asyncio").attr(name); }

Coroutine sleep_then(nb::object value, nb::object seconds) {
    co_await await_python(asyncio_attr("sleep")(seconds));
    co_return value;
}

Coroutine returns(nb::object value) { co_return value; }

// Awaits each awaitable in turn and returns their results as a list.
Coroutine await_each(nb::list awaitables) {
    nb::list results;
    for (nb::handle awaitable : awaitables) results.append(co_await await_python(awaitable));
    co_return results;
}

// Awaits `first`; an error it raises is caught (whatever its kind) and
// reported by type name; then awaits `then`. Returns (caught or None, result).
Coroutine catch_then(nb::object first, nb::object then) {
    nb::object caught = nb::none();
    try {
        co_await await_python(first);
    } catch (nb::python_error& error) {
        caught = nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(error.value().ptr()))).attr("__name__"));
    }
    nb::object result = co_await await_python(then);
    co_return nb::make_tuple(caught, result);
}

// A C++ error of the module's own, with a translator registered with nanobind.
struct QuotaExceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws the C++ exception of `kind`, if it names one.
void throw_cpp(const std::string& kind) {
    if (kind == "value") throw nb::value_error("bad value from C++");
    if (kind == "runtime") throw std::runtime_error("boom from C++");
    if (kind == "index") throw std::out_of_range("index from C++");
    if (kind == "memory") throw std::bad_alloc();
    if (kind == "own") throw QuotaExceeded("quota from C++");
}

// Raises from the body, by kind: C++ and Python exceptions alike.
Coroutine raise_in_body(std::string kind, nb::object before) {
    if (!before.is_none()) co_await await_python(before);
    throw_cpp(kind);
    if (kind == "stop") {
        pyglue::raise_error(PyExc_StopIteration, "leaked");
    }
    if (kind == "keyboard") {
        pyglue::raise_error(PyExc_KeyboardInterrupt);
    }
    co_return nb::none();
}

// Appends "released" to `sink` when its frame is destroyed.
struct ReleaseMarker {
    nb::object sink;
    ~ReleaseMarker() { sink.attr("append")("released"); }
};

Coroutine guarded(nb::object awaitable, nb::object sink) {
    ReleaseMarker marker{sink};
    nb::object result = co_await await_python(std::move(awaitable));
    sink.attr("append")("finished");
    co_return result;
}

// A native coroutine awaiting a native coroutine, `depth` levels deep.
Coroutine chain(int depth, nb::object seconds) {
    if (depth == 0) {
        co_await await_python(asyncio_attr("sleep")(seconds));
        co_return nb::int_(0);
    }
    nb::object inner = to_python(chain(depth - 1, seconds), "chain");
    nb::object below = co_await await_python(inner);
    co_return nb::int_(nb::cast<int>(below) + 1);
}

// Several object parameters: none of them may leak into the coroutine's own state.
Coroutine three_params(nb::object first, nb::object second, nb::object third) {
    nb::object awaited = co_await await_python(first);
    co_return nb::make_tuple(awaited, second, third);
}

// One byte read from `fd` without the GIL, Ctrl+C answered while it waits;
// returns it, or b"" at the end of the file.
nb::object read_byte_without_gil(int fd) {
    char byte = 0;
    ssize_t got = 0;
    pyglue::without_gil([&] {
        got = pyglue::retry_interrupted([&] { return read(fd, &byte, 1); }, pyglue::python_signals_allow_retry);
    });
    if (got < 0) {
        const int error = errno;
        if (error == EINTR && PyErr_Occurred()) throw nb::python_error();
        pyglue::raise_error(PyExc_OSError, std::strerror(error));
    }
    return nb::bytes(&byte, size_t(got));
}

pyglue::Utf8Policy policy_named(nb::handle name) {
    const std::string_view text = pyglue::utf8_view(name);
    if (text == "strict") return pyglue::Utf8Policy::Strict;
    if (text == "surrogatepass") return pyglue::Utf8Policy::SurrogatePass;
    if (text == "replace") return pyglue::Utf8Policy::Replace;
    if (text == "backslashreplace") return pyglue::Utf8Policy::BackslashReplace;
    pyglue::raise_error(PyExc_ValueError, "unknown policy");
}

}  // namespace

PYGLUE_MODULE(_pyglue_testmod, m) {
    pyglue::set_coroutine_label("pyglue_testmod");
    using pyglue::arg;
    using pyglue::Call;
    const nb::object none = nb::none();
    pyglue::def(m, {"sleep_then", {arg("value"), arg("seconds")}, [](Call& c) {
                        return to_python(sleep_then(nb::borrow(c[0]), nb::borrow(c[1])), "sleep_then");
                    }});
    pyglue::def(m, {"read_byte_without_gil", {arg("fd")},
                    [](Call& c) { return read_byte_without_gil(nb::cast<int>(c[0])); }});
    pyglue::def(m, {"returns", {arg("value")},
                    [](Call& c) { return to_python(returns(nb::borrow(c[0])), "returns"); }});
    pyglue::def(m, {"await_each", {arg("awaitables")}, [](Call& c) {
                        pyglue::require_list(c[0], "awaitables");
                        return to_python(await_each(nb::borrow<nb::list>(c[0])), "await_each");
                    }});
    pyglue::def(m, {"catch_then", {arg("first"), arg("then")}, [](Call& c) {
                        return to_python(catch_then(nb::borrow(c[0]), nb::borrow(c[1])), "catch_then");
                    }});
    pyglue::def(m, {"raise_in_body", {arg("kind"), arg("before", none)}, [](Call& c) {
                        return to_python(raise_in_body(nb::cast<std::string>(c[0]), nb::borrow(c[1])),
                                         "raise_in_body");
                    }});
    pyglue::def(m, {"guarded", {arg("awaitable"), arg("sink")}, [](Call& c) {
                        return to_python(guarded(nb::borrow(c[0]), nb::borrow(c[1])), "Holder.guarded");
                    }});
    pyglue::def(m, {"chain", {arg("depth"), arg("seconds")}, [](Call& c) {
                        return to_python(chain(nb::cast<int>(c[0]), nb::borrow(c[1])), "chain");
                    }});
    pyglue::def(m, {"three_params", {arg("first"), arg("second"), arg("third")}, [](Call& c) {
                        return to_python(three_params(nb::borrow(c[0]), nb::borrow(c[1]), nb::borrow(c[2])),
                                         "three_params");
                    }});
    nb::register_exception_translator([](const std::exception_ptr& failure, void*) {
        try {
            std::rethrow_exception(failure);
        } catch (const QuotaExceeded& error) {
            PyErr_SetString(PyExc_PermissionError, error.what());
        }
    });
    pyglue::def(m, {"raise_now", {pyglue::arg("kind")}, [](pyglue::Call& call) -> nb::object {
                        throw_cpp(nb::cast<std::string>(call[0]));
                        return nb::none();
                    }});
    // Signature shapes the modules do not use (yet): every one binds as a def.
    auto bound = [](pyglue::Call& call) {
        nb::list args;
        for (nb::handle a : call.args) args.append(a);
        auto or_none = [](const nb::object& extra) { return extra.is_valid() ? extra : nb::none(); };
        return nb::object(nb::make_tuple(args, or_none(call.extra_positional), or_none(call.extra_keywords)));
    };
    const nb::object two = nb::int_(2), three = nb::int_(3), five = nb::int_(5);
    pyglue::def(m, {"positional_only", {pyglue::posonly("a"), pyglue::posonly("b", two), pyglue::arg("c", three),
                                        pyglue::kwonly("d"), pyglue::kwonly("e", five)}, bound});
    pyglue::def(m, {"everything", {pyglue::arg("a"), pyglue::kwonly("b")}, bound, nullptr, pyglue::Kind::Function,
                    "args", "kwargs"});
    pyglue::def(m, {"keywords_only", {pyglue::kwonly("a"), pyglue::kwonly("b")}, bound});
    pyglue::def(m, {"only_positional", {pyglue::posonly("a")}, bound});
    pyglue::def(m, {"coroutine_type", {}, [](Call&) {
                        return nb::borrow(reinterpret_cast<PyObject*>(pyglue::coroutine_type()));
                    }});
    // bytes -> str and str -> bytes under the policy named by Python's error handler name.
    pyglue::def(m, {"to_str", {arg("data"), arg("policy")}, [](Call& c) -> nb::object {
                        pyglue::require_exact(c[0], &PyBytes_Type, "data");
                        const std::string_view data(PyBytes_AS_STRING(c[0].ptr()), size_t(PyBytes_GET_SIZE(c[0].ptr())));
                        return pyglue::to_str(data, policy_named(c[1]));
                    }});
    pyglue::def(m, {"to_utf8", {arg("text"), arg("policy")}, [](Call& c) -> nb::object {
                        const std::string bytes = pyglue::to_utf8(c[0], policy_named(c[1]));
                        return nb::bytes(bytes.data(), bytes.size());
                    }});
}
