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

// __init__ for an nb::class_: Make(call) checks the arguments and returns the
// new object. Calling __init__ again on a live object starts it afresh, as a
// Python __init__ would. The new state is made first, so a call that fails
// leaves the object as it was; a T that cannot start afresh while it is in use
// says so from `void ensure_reinitialisable() const`, and is left as it was too.
template <class T, T (*Make)(Call& call)>
void def_init(nb::class_<T>& cls, std::vector<Param> params, const char* doc = nullptr) {
    Body body = [](Call& call) -> nb::object {
        if (!nb::isinstance<T>(call.self)) raise_not_native_self(call, nb::type<T>());
        T* storage = nb::inst_ptr<T>(call.self);
        if (!nb::inst_ready(call.self)) {
            new (storage) T(Make(call));
        } else {
            T fresh = Make(call);
            if constexpr (requires(const T& t) { t.ensure_reinitialisable(); }) storage->ensure_reinitialisable();
            nb::inst_destruct(call.self);
            new (storage) T(std::move(fresh));
        }
        nb::inst_mark_ready(call.self);
        return nb::none();
    };
    install_init(cls, Callable{"__init__", std::move(params), body, doc, Kind::Method});
}

// A read-only property of `cls` whose getter is the body of `getter` (an
// instance method without parameters): on an object that is not an
// initialised T it raises what the class's methods raise.
void def_property(nb::handle cls, Callable getter);

}  // namespace pyglue
