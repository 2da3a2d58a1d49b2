/*
 * Makes Python function objects whose bodies are C++ and whose arguments bind by the rules of a
 * Python def. make_callable turns a Callable into a garbage-collected object with a Record of its
 * parameters, their counts and the body; def and def_method set the result on a module or class. A
 * call enters function_vectorcall, which may first turn a leading str into a keyword, then lets
 * bind fill one slot per parameter and passes the resulting Call to the body. Failures leave the
 * vectorcall slot as a pending Python exception with a null result.
 */
#include "pyglue/callable.hpp"

#include <cxxabi.h>

#include <memory>
#include <string>

#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/members.hpp"
#include "pyglue/messages.hpp"
#include "pyglue/utf8.hpp"

namespace pyglue {

namespace {

// A parameter with its name as an interned str, for keyword matching.
struct Parameter : Param {
    // Owned here, so the pointer that find_parameter compares stays valid as long as the Record.
    nb::object name_object;
};

// What a function object knows besides its Python attributes.
struct Record {
    std::vector<Parameter> params;  // self / cls included
    bool takes_self = false;    // params[0] is self / cls
    // The counts describe prefixes of `params`. For (a, /, b, c=1, *, d) there are 4 params,
    // positional_only is 1, positional is 3 and positional_defaults is 1; whatever follows the
    // first `positional` entries is keyword-only.
    size_t positional_only = 0;
    size_t positional = 0;  // positional-only and positional-or-keyword
    size_t positional_defaults = 0;
    // These three pointers are copied from the Callable without their text, so the strings have to
    // outlive the function object. Null means the signature has no such feature.
    const char* var_positional = nullptr;
    const char* var_keyword = nullptr;
    const char* leading_str_keyword = nullptr;
    Body body = nullptr;
    std::string text_signature;
};

// While the object is alive `name` and `qualname` hold a str, whereas `module`, `doc` and `dict`
// may be null.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
    // Owned: made by make_record and deleted in function_dealloc.
    Record* record;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// --- binding ---------------------------------------------------------------

// Bound arguments live here during a call; most signatures fit inline.
class Slots {
  public:
    // Slots start as null handles, which is how bind recognises a parameter not yet given. They
    // hold no references: the values belong to the caller's argument array or to the Record's
    // defaults.
    explicit Slots(size_t count) : count_(count) {
        if (count > kInline) heap_.resize(count);
    }
    // 12 parameters still fit inline, 13 go to the heap. Call.args points into this storage, so it
    // has to outlive the body's run.
    nb::handle* data() { return count_ > kInline ? heap_.data() : inline_; }

  private:
    static constexpr size_t kInline = 12;
    size_t count_;
    nb::handle inline_[kInline];
    std::vector<nb::handle> heap_;
};

// The parameter `keyword` names, as CPython finds it: the interned names by
// identity, then by equality. Returns `end` when none does.
size_t find_parameter(const Record& r, PyObject* keyword, size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p)
        if (r.params[p].name_object.ptr() == keyword) return p;
    // A keyword that comes out of a ** dict can be an equal but distinct str object, which the
    // identity pass misses.
    for (size_t p = begin; p < end; ++p)
        if (PyUnicode_Compare(r.params[p].name_object.ptr(), keyword) == 0) return p;
    return end;
}

// Sets TypeError(text) and reports failure. The binder belongs to the
// vectorcall slot and keeps the slot's protocol: binding errors are common (a
// caller probing a signature), and a C++ exception would make each one ten
// times dearer than CPython's own.
bool binding_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

// Binds `args` (nargs positional, then one per keyword of kwnames) into
// `slots` and `call`, or sets the TypeError a Python def raises and returns
// false. Order of checks as CPython's: keywords in turn (unknown, positional-
// only or repeated), then too many positional, then missing positional, then
// missing keyword-only.
bool bind(FunctionObject* function, PyObject* const* args, size_t nargs, PyObject* kwnames, nb::handle* slots,
          Call& call) {
    const Record& r = *function->record;
    const size_t total = r.params.size();
    // A lambda, so that the conversion is paid for only when an error message needs it.
    auto qualname = [&] { return to_utf8(function->qualname, Utf8Policy::BackslashReplace); };

    // With 2 positional parameters and 3 arguments, `taken` is 2. The third argument goes to index
    // 0 of the *args tuple, or without one is left for the too-many check further down.
    const size_t taken = nargs < r.positional ? nargs : r.positional;
    for (size_t i = 0; i < taken; ++i) slots[i] = args[i];
    if (r.var_positional) {
        // Made even when nothing is left over, as an empty tuple. PyTuple_SET_ITEM steals a
        // reference, hence the Py_NewRef on each borrowed argument.
        call.extra_positional = check(PyTuple_New(Py_ssize_t(nargs - taken)));
        for (size_t i = taken; i < nargs; ++i)
            PyTuple_SET_ITEM(call.extra_positional.ptr(), Py_ssize_t(i - taken), Py_NewRef(args[i]));
    }
    if (r.var_keyword) call.extra_keywords = check(PyDict_New());

    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones: for f(1, 2, x=3) nargs is 2 and the value of
        // x is args[2].
        PyObject* value = args[nargs + size_t(k)];
        // The search skips positional-only names, so with (a, /, **kw) the call f(1, a=2) puts `a`
        // into the extra keywords instead of reporting a repeated value.
        const size_t slot = find_parameter(r, keyword, r.positional_only, total);
        if (slot < total) {
            // The slot may have been filled by position or by an earlier keyword; both count as a
            // repeat.
            if (slots[slot].is_valid()) return binding_error(multiple_values_message(qualname(), r.params[slot].name));
            slots[slot] = value;
            continue;
        }
        if (r.var_keyword) {
            check_status(PyDict_SetItem(call.extra_keywords.ptr(), keyword, value));
            continue;
        }
        // Positional-only names given as keywords are reported together.
        std::vector<std::string> positional_only;
        // Looks through all keywords again, not just the current one, to collect the full list of
        // names for the message.
        for (Py_ssize_t other = 0; other < keyword_count; ++other) {
            const size_t p = find_parameter(r, PyTuple_GET_ITEM(kwnames, other), 0, r.positional_only);
            if (p < r.positional_only) positional_only.emplace_back(r.params[p].name);
        }
        if (!positional_only.empty())
            return binding_error(positional_only_as_keyword_message(qualname(), positional_only));
        return binding_error(unexpected_keyword_message(qualname(), to_utf8(keyword, Utf8Policy::BackslashReplace)));
    }

    if (nargs > r.positional && !r.var_positional) {
        size_t keyword_only_given = 0;
        // Only the error text uses this count; each filled slot adds 1.
        for (size_t p = r.positional; p < total; ++p) keyword_only_given += slots[p].is_valid();
        return binding_error(too_many_positional_message(qualname(), r.positional - r.positional_defaults,
                                                         r.positional, nargs, keyword_only_given));
    }

    std::vector<std::string> missing;
    // Defaults sit on the last positional parameters, which make_record enforces, so the required
    // ones come first. For (a, b, c=1) that is 3 - 1 = 2, and `a` and `b` are checked.
    for (size_t p = 0; p < r.positional - r.positional_defaults; ++p)
        if (!slots[p].is_valid()) missing.emplace_back(r.params[p].name);
    if (!missing.empty()) return binding_error(missing_arguments_message(qualname(), missing, "positional"));
    // Fills the gaps from the Record. The default object itself is used, so calls share it as they
    // do with a Python def, and changes made to a mutable default persist.
    for (size_t p = 0; p < total; ++p) {
        if (slots[p].is_valid()) continue;
        if (r.params[p].default_value.is_valid())
            slots[p] = r.params[p].default_value;
        else
            missing.emplace_back(r.params[p].name);  // keyword-only: the positional ones are all there
    }
    if (!missing.empty()) return binding_error(missing_arguments_message(qualname(), missing, "keyword-only"));

    call.function = reinterpret_cast<PyObject*>(function);
    const size_t skip = r.takes_self ? 1 : 0;
    // Slot 0 is known to be filled by now. It is left out of call.args, so for a method
    // call.args[0] is the first parameter after self.
    if (skip) call.self = slots[0];
    call.args = {slots + skip, total - skip};
    return true;
}

// --- the type ------------------------------------------------------------------

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* function = as_function(self);
    const Record& r = *function->record;
    // The raw value can carry PY_VECTORCALL_ARGUMENTS_OFFSET in its top bit, which the macro
    // strips.
    size_t nargs = size_t(PyVectorcall_NARGS(nargsf));
    try {
        // The leading-str form: that argument moves to the end, as a keyword.
        std::vector<PyObject*> moved;
        nb::object moved_names;
        const size_t at = r.takes_self ? 1 : 0;
        // A str subclass stays where it is. The nargs test ensures that args[at] is a positional
        // argument and not the value of a keyword.
        if (r.leading_str_keyword && nargs > at && PyUnicode_CheckExact(args[at])) {
            const size_t keyword_count = kwnames ? size_t(PyTuple_GET_SIZE(kwnames)) : 0;
            // Example with self: f("x", 1, k=2) arrives as [self, "x", 1, 2] with nargs 3. It
            // becomes [self, 1, 2, "x"] with nargs 2, and the names (k) grow by
            // leading_str_keyword at the end. If the caller also passes that keyword for a
            // declared parameter, bind finds its slot taken and reports multiple values.
            moved.assign(args, args + at);
            moved.insert(moved.end(), args + at + 1, args + nargs + keyword_count);
            moved.push_back(args[at]);
            moved_names = check(PyTuple_New(Py_ssize_t(keyword_count + 1)));
            for (size_t k = 0; k < keyword_count; ++k)
                PyTuple_SET_ITEM(moved_names.ptr(), Py_ssize_t(k),
                                 Py_NewRef(PyTuple_GET_ITEM(kwnames, Py_ssize_t(k))));
            PyTuple_SET_ITEM(moved_names.ptr(), Py_ssize_t(keyword_count),
                             nb::str(r.leading_str_keyword).release().ptr());
            // `moved` and `moved_names` are declared outside this block because bind and the body
            // still read through these pointers.
            args = moved.data();
            kwnames = moved_names.ptr();
            nargs -= 1;
        }
        Slots slots(r.params.size());
        Call call;
        // On false the TypeError is already pending, so null is all the slot has to return.
        if (!bind(function, args, nargs, kwnames, slots.data(), call)) return nullptr;
        return r.body(call).release().ptr();
    } catch (nb::python_error& error) {
        error.restore();  // the common case, without the rethrow that sorting out the others takes
        return nullptr;
    } catch (abi::__forced_unwind&) {
        throw;  // a daemon thread ended at the interpreter's exit (pthread_exit) unwinds on
    } catch (...) {
        // Rethrows the active exception to sort it by type, so it has to be called inside this
        // handler. No C++ exception but the forced unwind above may cross into the interpreter's C
        // code.
        raise_current_exception();
        return nullptr;
    }
}

// Descriptor access: through a class, where `instance` is null, the function itself comes back;
// through an instance, a bound method that passes it as the first argument.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// For a str result pickle looks that name up as a global in the function's module, so the object
// has to stay reachable there under its qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, as Python pickles functions: module + qualname.
    return Py_NewRef(as_function(self)->qualname);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    // An instance of a heap type owns a reference to its type, which the collector has to be told
    // about.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    if (f->record)
        for (const Parameter& p : f->record->params) Py_VISIT(p.default_value.ptr());
    return 0;
}

// Drops the references through which a cycle can run. The names and the Record stay, because the
// function can still be reached until it is deallocated; bind tests each default before using it,
// so a cleared one counts as missing.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    if (f->record)
        for (Parameter& p : f->record->params) p.default_value.reset();
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection started by the releases below cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still intact, since their callbacks can run
    // Python code.
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->record;
    f->record = nullptr;
    type->tp_free(self);
    // The instance's reference to its type goes last: tp_free is read from the type, and `self`
    // can no longer be read after it.
    Py_DECREF(type);
}

PyObject* get_text_signature(PyObject* self, void*) {
    const std::string& text = as_function(self)->record->text_signature;
    return new_str(text, Utf8Policy::Strict);
}

// __name__ and __qualname__ must stay str: the binder's messages use them.
template <PyObject* FunctionObject::*Field>
PyObject* get_text(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->*Field);
}

template <PyObject* FunctionObject::*Field>
int set_text(PyObject* self, PyObject* value, void* attribute) {
    // A null value means `del`, which is refused with the same message as a wrong type.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(attribute));
        return -1;
    }
    // Py_SETREF stores the new value before releasing the old one, so code run by that release
    // never sees a dangling field.
    Py_SETREF(as_function(self)->*Field, Py_NewRef(value));
    return 0;
}

// __module__ and __doc__ take any value, and read None once deleted, as a
// Python function's do.
template <PyObject* FunctionObject::*Field>
PyObject* get_or_none(PyObject* self, void*) {
    PyObject* value = as_function(self)->*Field;
    return Py_NewRef(value ? value : Py_None);
}

template <PyObject* FunctionObject::*Field>
int set_or_delete(PyObject* self, PyObject* value, void*) {
    // The X forms take null on both sides: the new value on deletion, and the old one when the
    // attribute was deleted before.
    Py_XSETREF(as_function(self)->*Field, Py_XNewRef(value));
    return 0;
}

// The last field of an entry reaches the accessor as its closure argument. set_text casts it to
// the attribute name for its message, so an entry that uses set_text needs it.
PyGetSetDef function_getset[] = {
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__name__", get_text<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_text<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__module__", get_or_none<&FunctionObject::module>, set_or_delete<&FunctionObject::module>, nullptr, nullptr},
    {"__doc__", get_or_none<&FunctionObject::doc>, set_or_delete<&FunctionObject::doc>, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads these special names to set the type's dict, weakref and vectorcall
// offsets. They have to match the fields of FunctionObject.
PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_function_type() {
    // This array is read only while the type is created, but the type keeps pointing to the getset
    // and method tables, which therefore have static storage.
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
    // METHOD_DESCRIPTOR lets the interpreter call obj.method(...) with obj as the first argument
    // and no bound method, which matches what function_get would give. Instantiation from Python
    // is barred because only make_callable fills in the fields.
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
        // A size above 1 means something already follows the opening parenthesis.
        if (text.size() > 1) text.append(", ");
    };
    bool keyword_only_marked = false;
    for (size_t p = 0; p < r.params.size(); ++p) {
        const Param& param = r.params[p];
        // The first keyword-only parameter needs a marker before it: *args when the signature has
        // one, otherwise a bare star.
        if (param.kind == Param::Kind::KeywordOnly && !keyword_only_marked) {
            separate();
            if (r.var_positional) text.append("*").append(r.var_positional);
            else text.append("*");
            keyword_only_marked = true;
        }
        separate();
        text.append(param.name);
        if (param.default_value.is_valid()) text.append("=").append(to_utf8(nb::repr(param.default_value), Utf8Policy::BackslashReplace));
        // With 2 positional-only parameters the slash is added after index 1, giving "a, b, /".
        if (r.positional_only && p + 1 == r.positional_only) text.append(", /");
    }
    // Without keyword-only parameters the loop had no place to write *args, so it goes here.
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

// Moves the parameters out of `callable` but leaves its other fields for make_callable. The caller
// owns the returned Record.
Record* make_record(Callable& callable) {
    auto r = std::make_unique<Record>();
    auto add = [&r](Param p) {
        // p.name has to be read before `p` is moved on the next line.
        nb::object name = check(PyUnicode_InternFromString(p.name));
        r->params.push_back(Parameter{std::move(p), std::move(name)});
    };
    if (callable.kind == Kind::Method) add(arg("self"));
    if (callable.kind == Kind::ClassMethod) add(arg("cls"));
    // Has to come before the caller's parameters are added: at this point a non-empty list can
    // only mean self or cls.
    r->takes_self = !r->params.empty();
    for (Param& p : callable.params) add(std::move(p));
    Param::Kind previous = Param::Kind::PositionalOnly;
    bool default_seen = false;
    // The comparison of kinds relies on the enum's order, with positional-only first. (a=1, b) is
    // refused, while (*, a=1, b) is accepted because keyword-only defaults may come in any order.
    for (const Param& p : r->params) {
        // A signature Python would refuse is a programming error here.
        if (p.kind < previous || (p.kind != Param::Kind::KeywordOnly && default_seen && !p.default_value.is_valid())) {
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
    // Comes last because it reads the counts and the variadic names set above.
    r->text_signature = text_signature(*r);
    return r.release();
}

nb::object text_or_none(const char* text) { return text ? nb::object(nb::str(text)) : nb::none(); }

// What `inspect.markcoroutinefunction` does (3.12+). Python 3.11 has no public
// marker: its asyncio.iscoroutinefunction accepts the `_is_coroutine` mark
// that unittest.mock.AsyncMock sets too, and its inspect looks at code flags
// only. The mark sits in the function's __dict__, which bound methods read
// through.
void mark_coroutine_function(nb::handle function) {
    nb::object mark = optional_attr(nb::module_::import_("inspect"), "markcoroutinefunction");
    if (mark.is_valid()) {
        mark(function);
    } else {
        function.attr("_is_coroutine") = stdlib_attr("asyncio.coroutines", "_is_coroutine");
    }
}

}  // namespace

PyTypeObject* function_type() {
    // If creation throws, the static stays uninitialised and the next call tries again.
    static PyTypeObject* type = create_function_type();  // lives as long as the process
    return type;
}

nb::object make_callable(Callable callable, nb::handle module_name, const char* owner) {
    PyTypeObject* type = function_type();
    nb::object name = nb::str(callable.name);
    // Owner "Box" and name "open" give "Box.open"; without an owner the plain name serves as both.
    nb::object qualname = owner ? nb::str("{}.{}").format(owner, callable.name) : name;
    nb::object doc = text_or_none(callable.doc);
    Record* record = make_record(callable);
    // From make_record up to the assignment below, `record` is a bare owning pointer, hence the
    // delete by hand when allocation fails.
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) {
        delete record;
        throw nb::python_error();
    }
    // PyObject_GC_New does not zero the fields after the header, so each one has to be set before
    // tracking starts.
    f->vectorcall = function_vectorcall;
    f->record = record;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = Py_NewRef(module_name.ptr());
    f->doc = doc.release().ptr();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    // From here on a collection may call function_traverse on the object.
    PyObject_GC_Track(f);
    // Takes over the only reference, so an exception in the steps below frees the object and its
    // Record.
    nb::object function = nb::steal(reinterpret_cast<PyObject*>(f));
    // Marked before wrapping, so the mark lands on the function and not on the staticmethod or
    // classmethod object.
    if (callable.coroutine) mark_coroutine_function(function);
    switch (callable.kind) {
        case Kind::StaticMethod: return check(PyStaticMethod_New(function.ptr()));
        case Kind::ClassMethod: return check(PyClassMethod_New(function.ptr()));
        default: return function;
    }
}

void def(nb::handle module, Callable callable) {
    // Read out before `callable` is moved away.
    const char* name = callable.name;
    nb::object function = make_callable(std::move(callable), module.attr("__name__"));
    check_status(PyObject_SetAttrString(module.ptr(), name, function.ptr()));
}

void def_method(nb::handle cls, Callable callable) {
    const char* name = callable.name;
    nb::object owner = cls.attr("__qualname__");
    // Named so that the text outlives the make_callable call, which receives only a pointer to it.
    // For a nested class it is the dotted path, such as "Outer.Inner".
    const std::string owner_text = to_utf8(owner, Utf8Policy::Strict);
    nb::object function = make_callable(std::move(callable), cls.attr("__module__"), owner_text.c_str());
    check_status(PyObject_SetAttrString(cls.ptr(), name, function.ptr()));
}

}  // namespace pyglue
