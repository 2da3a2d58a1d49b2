// Objects a module keeps until the process ends, and the one way to hold them.
//
// Interned names, exception classes and caches of str are made once and never
// released:
//
//     const Names& names() {
//         static const Names& kept = pyglue::kept<Names>();
//         return kept;
//     }
//
// kept<T>() makes the T on the heap and never destroys it, so no destructor
// runs at exit, when the interpreter may already be finalised, to release a
// reference into freed memory. Python objects are made on first use, with
// the GIL held, from a function-local static as above; a holder that needs no
// Python to be made (a cache that starts empty) may be a namespace-scope
// reference initialised the same way. A single name is
//
//     static PyObject* const name = pyglue::kept_str("close");
//
// (C API slot functions, which must not throw, intern theirs themselves.)
//
// A static's initialiser makes objects with the C API only (interning, tuples,
// types): it must run no Python code (an import, a call of a Python function).
// Such code may let go of the GIL, and another thread that reaches the same
// static then waits for the initialisation while holding the GIL, which the
// first thread needs to finish it. An object that Python code makes is kept in
// a plain pointer, filled on first use under the GIL alone (exchange_log.cpp's
// logger).
#pragma once

#include <Python.h>

#include <utility>

namespace pyglue {

template <class T, class... Args>
T& kept(Args&&... args) {
    return *new T(std::forward<Args>(args)...);
}

// A new interned str for `text` (ASCII or UTF-8), for a kept name: looked up,
// called as a method or passed as a keyword. Throws the pending error if it
// cannot be made.
PyObject* kept_str(const char* text);

}  // namespace pyglue
