#include "pyglue/native_class.hpp"

#include "pyglue/errors.hpp"
#include "pyglue/utf8.hpp"

namespace pyglue {

void def_property(nb::handle cls, Callable getter) {
    const char* name = getter.name;
    getter.kind = Kind::Method;
    nb::object owner = cls.attr("__qualname__");
    const std::string owner_text = to_utf8(owner, Utf8Policy::Strict);
    nb::object fget = make_callable(std::move(getter), cls.attr("__module__"), owner_text.c_str());
    nb::object property = check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget.ptr()));
    check_status(PyObject_SetAttrString(cls.ptr(), name, property.ptr()));
}

void raise_not_native_self(const Call& call, nb::handle expected_type) {
    // CPython's words for a method descriptor given the wrong object.
    nb::object message = nb::str("descriptor '{}' for '{}' objects doesn't apply to a '{}' object")
                             .format(call.function.attr("__name__"), expected_type.attr("__qualname__"),
                                     nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(call.self.ptr())))
                                         .attr("__qualname__"));
    if (nb::isinstance(call.self, expected_type))  // made without __init__, or its __init__ failed
        message = nb::str("'{}' object is not initialised").format(expected_type.attr("__qualname__"));
    raise_error(PyExc_TypeError, message);
}

void install_init(nb::handle cls, Callable init) {
    def_method(cls, std::move(init));
    // nanobind's fast path for calling a class runs a constructor registered
    // with nanobind and never the __init__ attribute. Without it the class is
    // called as Python calls any class: nanobind's allocator, then __init__
    // (nanobind does the same for Python subclasses of its classes).
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall = nullptr;
}

}  // namespace pyglue
