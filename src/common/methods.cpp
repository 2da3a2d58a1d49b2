#include "pyglue/methods.hpp"

#include <string>

#include "pyglue/errors.hpp"
#include "pyglue/messages.hpp"

namespace pyglue {

namespace {

struct MethodRecord {
    MethodSpec spec;
    std::vector<Parameter> bound_params;  // self first
    std::string doc;                      // "name(sig)\n--\n\ndoc"
    PyMethodDef def;
};

constexpr const char* record_capsule = "pyglue.method";

[[noreturn]] void raise_type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

bool is_extra_keyword(const MethodSpec& spec, nb::handle key) {
    for (const char* name : spec.extra_keywords)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
    return spec.leading_str_keyword &&
           PyUnicode_CompareWithASCIIString(key.ptr(), spec.leading_str_keyword) == 0;
}

nb::object call_method(const MethodRecord& record, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    const MethodSpec& spec = record.spec;
    MethodCall call;
    bool takes_extra = spec.any_keywords || !spec.extra_keywords.empty() || spec.leading_str_keyword;

    // The leading-str form: take that argument out and bind the rest as usual.
    std::vector<PyObject*> shifted;
    PyObject* leading = nullptr;
    if (spec.leading_str_keyword && nargs >= 2 && PyUnicode_CheckExact(args[1])) {
        leading = args[1];
        Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        shifted.reserve(size_t(nargs - 1 + keyword_count));
        shifted.push_back(args[0]);
        for (Py_ssize_t i = 2; i < nargs + keyword_count; ++i) shifted.push_back(args[i]);
        args = shifted.data();
        nargs -= 1;
    }

    std::vector<PyObject*> trimmed;
    if (spec.any_positional && size_t(nargs) > record.bound_params.size()) {
        Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        Py_ssize_t kept = Py_ssize_t(record.bound_params.size());
        trimmed.assign(args, args + kept);
        trimmed.insert(trimmed.end(), args + nargs, args + nargs + keyword_count);
        args = trimmed.data();
        nargs = kept;
    }
    std::vector<nb::handle> bound = bind_call(spec.qualname, record.bound_params, args, nargs, kwnames,
                                              takes_extra ? &call.keywords : nullptr);
    if (leading) {
        if (call.keywords.contains(spec.leading_str_keyword))
            raise_type_error(multiple_values_message(spec.qualname, spec.leading_str_keyword));
        call.keywords[spec.leading_str_keyword] = nb::handle(leading);
    }
    if (!spec.any_keywords) {
        for (auto [key, value] : call.keywords) {
            (void)value;
            if (is_extra_keyword(spec, key)) continue;
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
            if (!text) throw nb::python_error();
            raise_type_error(unexpected_keyword_message(spec.qualname, std::string_view(text, size_t(size))));
        }
    }
    call.self = bound[0];
    call.args.assign(bound.begin() + 1, bound.end());
    return spec.body(call);
}

PyObject* trampoline(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* record = static_cast<const MethodRecord*>(PyCapsule_GetPointer(capsule, record_capsule));
    if (!record) return nullptr;
    return guarded_entry([&] { return call_method(*record, args, nargs, kwnames); });
}

}  // namespace

nb::object make_method(MethodSpec spec, const char* module_name) {
    auto* record = new MethodRecord{std::move(spec), {}, {}, {}};  // lives as long as the process
    const MethodSpec& s = record->spec;
    record->bound_params.push_back(Parameter{"self"});
    record->bound_params.insert(record->bound_params.end(), s.params.begin(), s.params.end());
    record->doc = std::string(s.name) + s.signature + "\n--\n\n" + (s.doc ? s.doc : "");
    record->def = PyMethodDef{s.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline)),
                              METH_FASTCALL | METH_KEYWORDS, record->doc.c_str()};
    nb::object capsule = check(PyCapsule_New(record, record_capsule, nullptr));
    nb::object module = check(PyUnicode_FromString(module_name));
    nb::object function = check(PyCFunction_NewEx(&record->def, capsule.ptr(), module.ptr()));
    return check(PyInstanceMethod_New(function.ptr()));
}

}  // namespace pyglue
