#include "pyglue/callable.hpp"
#include "pyglue/native_class.hpp"

#include <string>

#include <structmember.h>

#include "pyglue/errors.hpp"
#include "pyglue/messages.hpp"

namespace pyglue {

namespace {

// What a function object knows besides its Python attributes.
struct Record {
    std::vector<Param> params;  // self / cls included
    bool takes_self = false;    // params[0] is self / cls
    size_t positional_only = 0;
    size_t positional = 0;  // positional-only and positional-or-keyword
    size_t positional_defaults = 0;
    const char* var_positional = nullptr;
    const char* var_keyword = nullptr;
    const char* leading_str_keyword = nullptr;
    Body body = nullptr;
    std::string text_signature;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
    Record* record;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// --- binding ---------------------------------------------------------------

[[noreturn]] void raise_type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data) return std::string(data, size_t(size));
    // A lone surrogate cannot be UTF-8: show it escaped rather than fail.
    PyErr_Clear();
    nb::object escaped = check(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(escaped.ptr()), size_t(PyBytes_GET_SIZE(escaped.ptr())));
}

bool same_name(PyObject* keyword, const char* name) {
    return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

Call bind(FunctionObject* function, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    const Record& r = *function->record;
    const size_t total = r.params.size();
    auto qualname = [&] { return utf8(function->qualname); };

    Call call;
    call.function = reinterpret_cast<PyObject*>(function);
    call.args.resize(total);
    const size_t taken = nargs < r.positional ? nargs : r.positional;
    for (size_t i = 0; i < taken; ++i) call.args[i] = args[i];
    if (r.var_positional) {
        call.extra_positional = nb::borrow<nb::tuple>(check(PyTuple_New(Py_ssize_t(nargs - taken))));
        for (size_t i = taken; i < nargs; ++i)
            PyTuple_SET_ITEM(call.extra_positional.ptr(), Py_ssize_t(i - taken), Py_NewRef(args[i]));
    }

    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + size_t(k)];
        size_t slot = r.positional_only;
        while (slot < total && !same_name(keyword, r.params[slot].name)) ++slot;
        if (slot < total) {
            if (call.args[slot].is_valid()) raise_type_error(multiple_values_message(qualname(), r.params[slot].name));
            call.args[slot] = value;
            continue;
        }
        if (r.var_keyword) {
            check_status(PyDict_SetItem(call.extra_keywords.ptr(), keyword, value));
            continue;
        }
        // Positional-only names given as keywords are reported together.
        std::vector<std::string> positional_only;
        for (Py_ssize_t other = 0; other < keyword_count; ++other)
            for (size_t p = 0; p < r.positional_only; ++p)
                if (same_name(PyTuple_GET_ITEM(kwnames, other), r.params[p].name)) {
                    positional_only.emplace_back(r.params[p].name);
                    break;
                }
        if (!positional_only.empty())
            raise_type_error(positional_only_as_keyword_message(qualname(), positional_only));
        raise_type_error(unexpected_keyword_message(qualname(), utf8(keyword)));
    }

    if (nargs > r.positional && !r.var_positional) {
        size_t keyword_only_given = 0;
        for (size_t p = r.positional; p < total; ++p) keyword_only_given += call.args[p].is_valid();
        raise_type_error(too_many_positional_message(qualname(), r.positional - r.positional_defaults,
                                                     r.positional, nargs, keyword_only_given));
    }

    std::vector<std::string> missing;
    for (size_t p = 0; p < r.positional - r.positional_defaults; ++p)
        if (!call.args[p].is_valid()) missing.emplace_back(r.params[p].name);
    if (!missing.empty()) raise_type_error(missing_arguments_message(qualname(), missing, "positional"));
    for (size_t p = 0; p < total; ++p) {
        if (call.args[p].is_valid()) continue;
        if (r.params[p].default_value.is_valid())
            call.args[p] = r.params[p].default_value;
        else
            missing.emplace_back(r.params[p].name);  // keyword-only: the positional ones are all there
    }
    if (!missing.empty()) raise_type_error(missing_arguments_message(qualname(), missing, "keyword-only"));
    if (r.takes_self) {
        call.self = call.args.front();
        call.args.erase(call.args.begin());
    }
    return call;
}

// --- the type ------------------------------------------------------------------

// The leading-str form: that argument moves to the end as a keyword.
Call bind_leading_str(FunctionObject* function, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    const Record& r = *function->record;
    const size_t at = r.takes_self ? 1 : 0;
    const size_t keyword_count = kwnames ? size_t(PyTuple_GET_SIZE(kwnames)) : 0;
    std::vector<PyObject*> moved(args, args + at);
    moved.insert(moved.end(), args + at + 1, args + nargs + keyword_count);
    moved.push_back(args[at]);
    nb::object names = check(PyTuple_New(Py_ssize_t(keyword_count + 1)));
    for (size_t k = 0; k < keyword_count; ++k)
        PyTuple_SET_ITEM(names.ptr(), Py_ssize_t(k), Py_NewRef(PyTuple_GET_ITEM(kwnames, Py_ssize_t(k))));
    PyTuple_SET_ITEM(names.ptr(), Py_ssize_t(keyword_count), nb::str(r.leading_str_keyword).release().ptr());
    return bind(function, moved.data(), nargs - 1, names.ptr());
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* function = as_function(self);
    const Record& r = *function->record;
    const size_t nargs = size_t(PyVectorcall_NARGS(nargsf));
    try {
        const size_t at = r.takes_self ? 1 : 0;
        Call call = r.leading_str_keyword && nargs > at && PyUnicode_CheckExact(args[at])
                        ? bind_leading_str(function, args, nargs, kwnames)
                        : bind(function, args, nargs, kwnames);
        return r.body(call).release().ptr();
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, as Python pickles functions: module + qualname.
    return Py_NewRef(as_function(self)->qualname);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    if (f->record)
        for (const Param& p : f->record->params) Py_VISIT(p.default_value.ptr());
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    if (f->record)
        for (Param& p : f->record->params) p.default_value.reset();
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->record;
    f->record = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_text_signature(PyObject* self, void*) {
    const std::string& text = as_function(self)->record->text_signature;
    return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

// __name__ and __qualname__ must stay str: the binder's messages use them.
template <PyObject* FunctionObject::*Field>
PyObject* get_text(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->*Field);
}

template <PyObject* FunctionObject::*Field>
int set_text(PyObject* self, PyObject* value, void* attribute) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(attribute));
        return -1;
    }
    Py_SETREF(as_function(self)->*Field, Py_NewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__name__", get_text<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_text<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_function_type() {
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {Py_tp_methods, function_methods},
        {0, nullptr},
    };
    PyType_Spec spec{"pyglue.function", sizeof(FunctionObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                         Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                         Py_TPFLAGS_IMMUTABLETYPE,
                     slots};
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release().ptr());
}

// "(self, query, limit=5, *, user_id=None, **kwargs)"
std::string text_signature(const Record& r) {
    std::string text = "(";
    auto separate = [&] {
        if (text.size() > 1) text.append(", ");
    };
    bool keyword_only_marked = false;
    for (size_t p = 0; p < r.params.size(); ++p) {
        const Param& param = r.params[p];
        if (param.kind == Param::Kind::KeywordOnly && !keyword_only_marked) {
            separate();
            if (r.var_positional) text.append("*").append(r.var_positional);
            else text.append("*");
            keyword_only_marked = true;
        }
        separate();
        text.append(param.name);
        if (param.default_value.is_valid()) text.append("=").append(nb::repr(param.default_value).c_str());
        if (r.positional_only && p + 1 == r.positional_only) text.append(", /");
    }
    if (r.var_positional && !keyword_only_marked) {
        separate();
        text.append("*").append(r.var_positional);
    }
    if (r.var_keyword) {
        separate();
        text.append("**").append(r.var_keyword);
    }
    return text.append(")");
}

Record* make_record(Callable& callable) {
    auto* r = new Record;
    if (callable.kind == Kind::Method) r->params.push_back(arg("self"));
    if (callable.kind == Kind::ClassMethod) r->params.push_back(arg("cls"));
    r->takes_self = !r->params.empty();
    for (Param& p : callable.params) r->params.push_back(std::move(p));
    Param::Kind previous = Param::Kind::PositionalOnly;
    bool default_seen = false;
    for (const Param& p : r->params) {
        // A signature Python would refuse is a programming error here.
        if (p.kind < previous || (p.kind != Param::Kind::KeywordOnly && default_seen && !p.default_value.is_valid())) {
            delete r;
            throw std::logic_error(std::string("parameters out of order in ") + callable.name);
        }
        previous = p.kind;
        if (p.kind == Param::Kind::PositionalOnly) ++r->positional_only;
        if (p.kind != Param::Kind::KeywordOnly) {
            ++r->positional;
            if (p.default_value.is_valid()) {
                ++r->positional_defaults;
                default_seen = true;
            }
        }
    }
    r->var_positional = callable.var_positional;
    r->var_keyword = callable.var_keyword;
    r->leading_str_keyword = callable.leading_str_keyword;
    r->body = callable.body;
    r->text_signature = text_signature(*r);
    return r;
}

nb::object text_or_none(const char* text) { return text ? nb::object(nb::str(text)) : nb::none(); }

}  // namespace

PyTypeObject* function_type() {
    static PyTypeObject* type = create_function_type();  // lives as long as the process
    return type;
}

nb::object make_callable(Callable callable, nb::handle module_name, const char* owner) {
    PyTypeObject* type = function_type();
    nb::object name = nb::str(callable.name);
    nb::object qualname = owner ? nb::str("{}.{}").format(owner, callable.name) : name;
    nb::object doc = text_or_none(callable.doc);
    Record* record = make_record(callable);
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) {
        delete record;
        throw nb::python_error();
    }
    f->vectorcall = function_vectorcall;
    f->record = record;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = Py_NewRef(module_name.ptr());
    f->doc = doc.release().ptr();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    nb::object function = nb::steal(reinterpret_cast<PyObject*>(f));
    switch (callable.kind) {
        case Kind::StaticMethod: return check(PyStaticMethod_New(function.ptr()));
        case Kind::ClassMethod: return check(PyClassMethod_New(function.ptr()));
        default: return function;
    }
}

void def(nb::handle module, Callable callable) {
    const char* name = callable.name;
    nb::object function = make_callable(std::move(callable), module.attr("__name__"));
    check_status(PyObject_SetAttrString(module.ptr(), name, function.ptr()));
}

void def_method(nb::handle cls, Callable callable) {
    const char* name = callable.name;
    nb::object owner = cls.attr("__qualname__");
    nb::object function = make_callable(std::move(callable), cls.attr("__module__"), nb::str(owner).c_str());
    check_status(PyObject_SetAttrString(cls.ptr(), name, function.ptr()));
}

void raise_not_native_self(const Call& call, nb::handle expected_type) {
    // CPython's words for a method descriptor given the wrong object.
    nb::object message = nb::str("descriptor '{}' for '{}' objects doesn't apply to a '{}' object")
                             .format(call.function.attr("__name__"), expected_type.attr("__qualname__"),
                                     nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(call.self.ptr())))
                                         .attr("__qualname__"));
    if (nb::isinstance(call.self, expected_type))  // made without __init__, or its __init__ failed
        message = nb::str("'{}' object is not initialised").format(expected_type.attr("__qualname__"));
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw nb::python_error();
}

void install_init(nb::handle cls, Callable init) {
    nb::object function = make_callable(std::move(init), cls.attr("__module__"),
                                        nb::str(cls.attr("__qualname__")).c_str());
    // Calling a nanobind class runs the constructor nanobind registered for
    // it, not the __init__ attribute: that constructor hands over to the
    // attribute, as type.__call__ would.
    nb::cpp_function(
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            nb::object init = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__init__");
            nb::object all = check(PySequence_Concat(nb::make_tuple(self).ptr(), args.ptr()));
            check(PyObject_Call(init.ptr(), all.ptr(), kwargs.ptr()));
        },
        nb::is_method(), nb::name("__init__"), nb::scope(cls));
    // nanobind keeps only a borrowed pointer to that constructor: the class
    // owns it under a name that cannot be rebound.
    check_status(PyObject_SetAttrString(cls.ptr(), "@constructor", nb::getattr(cls, "__init__").ptr()));
    check_status(PyObject_SetAttrString(cls.ptr(), "__init__", function.ptr()));
}

}  // namespace pyglue
