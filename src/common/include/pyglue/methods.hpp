// Native instance methods for classes whose namespace is built first and then
// handed to a metaclass (a native subclass of a Python ABC, for instance).
//
// make_method() gives a descriptor that binds like a Python function: it goes
// into the namespace dict under `name`, and calling it on an instance runs the
// C++ body with the arguments bound as CPython binds them (its own TypeError
// texts for missing, surplus and unknown arguments). inspect.signature works
// from `signature`; `doc` becomes __doc__.
#pragma once

#include <initializer_list>
#include <vector>

#include <nanobind/nanobind.h>

#include "pyglue/callargs.hpp"

namespace pyglue {

namespace nb = nanobind;

struct MethodCall {
    nb::handle self;
    // One per parameter after self, invalid for an optional one not given.
    std::vector<nb::handle> args;
    // Keywords beyond the parameters: the accepted extra ones, or all of them
    // when the method takes **kwargs.
    nb::dict keywords;

    // The argument, or `fallback` when it was not given.
    nb::handle arg(size_t index, nb::handle fallback = nb::handle()) const {
        return args[index].is_valid() ? args[index] : fallback;
    }
};

using MethodBody = nb::object (*)(MethodCall& call);

struct MethodSpec {
    const char* name;                       // "async_search"
    const char* qualname;                   // "Veldra.async_search", used in error texts
    std::vector<Parameter> params;          // without self
    const char* signature;                  // "(self, query, limit=5, *, user_id=None)"
    const char* doc;                        // nullptr: no docstring
    MethodBody body;
    // Keyword-only names the method accepts besides its parameters (they land
    // in MethodCall::keywords).
    std::vector<const char*> extra_keywords = {};
    // Takes any further keyword arguments (**kwargs).
    bool any_keywords = false;
    // Ignores positional arguments beyond `params` (*args).
    bool any_positional = false;
    // When the first argument after self is given positionally and is exactly
    // a str, it is taken as the keyword of this name and the other positional
    // arguments move up by one (for callers that put an optional leading
    // argument first).
    const char* leading_str_keyword = nullptr;
};

// The descriptor for `spec`, to be stored in a class namespace. The spec is
// kept for the life of the process.
nb::object make_method(MethodSpec spec, const char* module_name);

}  // namespace pyglue
