// Native callables that behave like Python functions.
//
// Every public callable of the modules (module functions, instance methods,
// static methods and class methods) is made here, one way:
//
//     pyglue::def(m, {"discover_agents", {pyglue::arg("agents_root")}, discover, "doc"});
//     ns["search"] = pyglue::make_callable(
//         {"search", {arg("query"), arg("limit", nb::int_(5))}, search, nullptr, Kind::Method},
//         module_name, "Veldra");
//
// The object is a function in Python's sense: __name__, __qualname__,
// __module__, __doc__, a __dict__, a __text_signature__ that inspect.signature
// reads, and __get__ binding it to an instance as a method (so the same object
// works as a method of any class, native or Python). Static and class methods
// are that function wrapped in staticmethod / classmethod, as in Python.
//
// Arguments are bound as CPython binds them for a `def` with the same
// signature: keywords first (unexpected, positional-only or repeated ones),
// then the positional count, then missing positional and missing keyword-only
// arguments, each with CPython's own message. Defaults are the objects given
// in the parameter list, so the signature shown and the value used agree.
// C++ exceptions escaping a body go through nanobind's exception translation.
#pragma once

#include <vector>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

struct Param {
    enum class Kind { PositionalOnly, PositionalOrKeyword, KeywordOnly };
    const char* name;
    nb::object default_value;  // invalid: the argument is required
    Kind kind = Kind::PositionalOrKeyword;
};

// A positional-or-keyword parameter, required or with a default.
inline Param arg(const char* name) { return {name, nb::object(), Param::Kind::PositionalOrKeyword}; }
inline Param arg(const char* name, nb::handle default_value) {
    return {name, nb::borrow(default_value), Param::Kind::PositionalOrKeyword};
}
// A keyword-only parameter (after `*` in the signature).
inline Param kwonly(const char* name, nb::handle default_value = nb::handle()) {
    return {name, nb::borrow(default_value), Param::Kind::KeywordOnly};
}
// A positional-only parameter (before `/` in the signature).
inline Param posonly(const char* name, nb::handle default_value = nb::handle()) {
    return {name, nb::borrow(default_value), Param::Kind::PositionalOnly};
}

// The bound arguments of one call.
struct Call {
    // The function being called (for messages that name it).
    nb::handle function;
    // The instance (or class) a method was called on; invalid for functions
    // and static methods.
    nb::handle self;
    // One per parameter after self / cls, in signature order, defaults filled
    // in: every handle is valid.
    struct Arguments {
        const nb::handle* data = nullptr;
        size_t count = 0;
        nb::handle operator[](size_t index) const { return data[index]; }
        size_t size() const { return count; }
        const nb::handle* begin() const { return data; }
        const nb::handle* end() const { return data + count; }
    } args;
    // *args beyond the parameters: a tuple when the signature has *args.
    nb::object extra_positional;
    // **kwargs: a dict when the signature has **kwargs.
    nb::object extra_keywords;

    nb::handle operator[](size_t index) const { return args[index]; }
};

using Body = nb::object (*)(Call& call);

enum class Kind {
    Function,      // a module-level function
    Method,        // an instance method: `self` is added as the first parameter
    StaticMethod,  // wrapped in staticmethod
    ClassMethod,   // `cls` is added first; wrapped in classmethod
};

struct Callable {
    const char* name;
    std::vector<Param> params;  // without self / cls
    Body body;
    const char* doc = nullptr;
    Kind kind = Kind::Function;
    const char* var_positional = nullptr;  // name of *args, if the callable takes them
    const char* var_keyword = nullptr;     // name of **kwargs, if the callable takes them
    // For a method that also serves a caller which puts one optional leading
    // str argument first (a base class's older calling form): when the first
    // positional argument after self is exactly a str, it is bound as this
    // keyword-only parameter instead, and the others move up by one.
    const char* leading_str_keyword = nullptr;
    // The body returns a coroutine: the function is marked as a coroutine
    // function, so inspect.iscoroutinefunction (3.12+) and
    // asyncio.iscoroutinefunction say True of it, bound or not, as they do of
    // an `async def`.
    bool coroutine = false;
};

// The object to store under `callable.name` in a module or in the namespace
// of class `owner` (its __qualname__; nullptr for a module function).
nb::object make_callable(Callable callable, nb::handle module_name, const char* owner = nullptr);

// Adds a module function to `module`.
void def(nb::handle module, Callable callable);

// Adds a method (of any Kind but Function) to the existing class `cls`.
void def_method(nb::handle cls, Callable callable);

// The type of these function objects (created on first use).
PyTypeObject* function_type();

}  // namespace pyglue
