// Methods of classes bound with nb::class_, made with pyglue's callables.
//
//     nb::class_<Session> cls(m, "Session", "doc");
//     pyglue::def_init<Session, construct_session>(cls, {arg("base_url", nb::str(""))});
//     pyglue::def_method(cls, {"close", {}, close_body, "doc", pyglue::Kind::Method});
//
// A body reaches the C++ object with native_self<T>(call).
#pragma once

#include <nanobind/nanobind.h>

#include "pyglue/callable.hpp"

namespace pyglue {

// TypeError for a method called on something that is not an initialised T.
[[noreturn]] void raise_not_native_self(const Call& call, nb::handle expected_type);

// The C++ object behind `call.self`.
template <class T>
T& native_self(const Call& call) {
    if (!nb::isinstance<T>(call.self) || !nb::inst_ready(call.self)) raise_not_native_self(call, nb::type<T>());
    return *nb::inst_ptr<T>(call.self);
}

// Makes `init` (an instance method named __init__) the class's __init__ and
// the constructor nanobind runs when the class is called.
void install_init(nb::handle cls, Callable init);

// __init__ for an nb::class_: Construct(storage, call) placement-constructs the
// object. Calling __init__ again on a live object starts it afresh, as a
// Python __init__ would; if construction fails the object stays unusable.
template <class T, void (*Construct)(T* storage, Call& call)>
void def_init(nb::class_<T>& cls, std::vector<Param> params, const char* doc = nullptr) {
    Body body = [](Call& call) -> nb::object {
        if (!nb::isinstance<T>(call.self)) raise_not_native_self(call, nb::type<T>());
        if (nb::inst_ready(call.self)) nb::inst_destruct(call.self);
        Construct(nb::inst_ptr<T>(call.self), call);
        nb::inst_mark_ready(call.self);
        return nb::none();
    };
    install_init(cls, Callable{"__init__", std::move(params), body, doc, Kind::Method});
}

}  // namespace pyglue
