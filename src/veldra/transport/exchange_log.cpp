#include "transport/exchange_log.hpp"

#include <vector>

#include "pyglue/errors.hpp"
#include "pyglue/kept.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/utf8.hpp"
#include "transport/wire.hpp"

namespace veldra::transport {

namespace {

constexpr int kDebug = 10;
constexpr int kInfo = 20;

// The names of the methods called on the logger, interned once.
struct Names {
    PyObject* is_enabled_for = pyglue::kept_str("isEnabledFor");
    PyObject* log = pyglue::kept_str("log");
};

const Names& names() {
    static const Names& kept = pyglue::kept<Names>();
    return kept;
}

// The logger, fetched with logging.getLogger on first use and kept for the
// process (getLogger gives the same object for a name every time). Not a
// function-local static: getLogger runs Python code, which may let go of the
// GIL, and a thread reaching the static meanwhile would wait for its
// initialisation while holding the GIL the first thread needs to finish it.
// Under the GIL alone two threads may both fetch it; the first one stored stays.
PyObject* kept_logger = nullptr;

PyObject* logger() {
    if (!kept_logger) {
        nb::object fetched = pyglue::stdlib_attr("logging", "getLogger")("ops_know.veldra");
        if (!kept_logger) kept_logger = fetched.release().ptr();
    }
    return kept_logger;
}

bool enabled_for(int level) {
    const Names& n = names();
    nb::object lvl = nb::int_(level);
    PyObject* args[] = {logger(), lvl.ptr()};
    nb::object enabled = pyglue::check(PyObject_VectorcallMethod(n.is_enabled_for, args, 2, nullptr));
    return pyglue::check_status(PyObject_IsTrue(enabled.ptr())) != 0;
}

// logger.log(level, format, *values): formatted by logging, when a handler takes the record.
void log(int level, const char* format, const std::vector<nb::object>& values) {
    const Names& n = names();
    nb::object lvl = nb::int_(level);
    nb::object fmt = nb::str(format);
    std::vector<PyObject*> args = {logger(), lvl.ptr(), fmt.ptr()};
    for (const nb::object& value : values) args.push_back(value.ptr());
    pyglue::check(PyObject_VectorcallMethod(n.log, args.data(), args.size(), nullptr));
}

nb::object text(const std::string& utf8) { return pyglue::to_str(utf8, pyglue::Utf8Policy::Replace); }

}  // namespace

RequestLine request_line(const RequestSpec& spec) {
    std::string url = wire::scrub_userinfo(spec.url);
    url = url.substr(0, url.find('#'));  // a fragment is never sent
    return {spec.method, std::move(url)};
}

void log_exchange(const RequestLine& request, bool answered, nb::handle result) {
    try {
        if (answered) {
            if (!enabled_for(kInfo)) return;
            log(kInfo, "HTTP Request: %s %s \"%s %d %s\"",
                {text(request.method), text(request.url), nb::object(result.attr("http_version")),
                 nb::object(result.attr("status_code")), nb::object(result.attr("reason_phrase"))});
        } else {
            if (!enabled_for(kDebug)) return;
            log(kDebug, "HTTP Request: %s %s failed: %r", {text(request.method), text(request.url), nb::borrow(result)});
        }
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        error.restore();
        PyErr_WriteUnraisable(logger());
    }
}

}  // namespace veldra::transport
