#include "transport/headers.hpp"

#include <nanobind/stl/string.h>

#include "pyglue/errors.hpp"
#include "pyglue/output.hpp"

namespace veldra::transport {

namespace {

namespace nb = nanobind;

std::string lower_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return {};  // never matches: names are non-empty
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!text) throw nb::python_error();
    std::string out(text, size_t(size));
    for (char& c : out) c = wire::ascii_lower(c);
    return out;
}

// Header values are bytes on the wire: UTF-8 when they decode as such,
// Latin-1 otherwise (every byte string decodes as Latin-1).
nb::object value_text(const std::string& value) {
    PyObject* text = PyUnicode_DecodeUTF8(value.data(), Py_ssize_t(value.size()), nullptr);
    if (!text) {
        PyErr_Clear();
        text = PyUnicode_DecodeLatin1(value.data(), Py_ssize_t(value.size()), nullptr);
    }
    return pyglue::check(text);
}

class Headers {
  public:
    explicit Headers(wire::Pairs&& fields) : fields_(std::move(fields)) {
        for (const auto& [name, value] : fields_) {
            bool seen = false;
            for (const std::string& known : names_) seen = seen || known == name;
            if (!seen) names_.push_back(name);
        }
    }

    // The values of one name joined with ", ", or nothing.
    std::optional<std::string> joined(const std::string& name) const {
        std::optional<std::string> out;
        for (const auto& [field, value] : fields_) {
            if (field != name) continue;
            if (out) {
                *out += ", ";
                *out += value;
            } else {
                out = value;
            }
        }
        return out;
    }

    nb::object getitem(nb::handle key) const {
        if (auto value = joined(lower_key(key))) return value_text(*value);
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }

    nb::object get(nb::handle key, nb::handle fallback) const {
        if (auto value = joined(lower_key(key))) return value_text(*value);
        return nb::borrow(fallback);
    }

    nb::list get_list(nb::handle key) const {
        const std::string name = lower_key(key);
        nb::list out;
        for (const auto& [field, value] : fields_)
            if (field == name) out.append(value_text(value));
        return out;
    }

    bool contains(nb::handle key) const { return joined(lower_key(key)).has_value(); }
    size_t size() const { return names_.size(); }

    nb::list keys() const {
        nb::list out;
        for (const std::string& name : names_) out.append(nb::str(name.c_str(), name.size()));
        return out;
    }

    nb::list values() const {
        nb::list out;
        for (const std::string& name : names_) out.append(value_text(*joined(name)));
        return out;
    }

    nb::list items() const {
        nb::list out;
        for (const std::string& name : names_)
            out.append(nb::make_tuple(nb::str(name.c_str(), name.size()), value_text(*joined(name))));
        return out;
    }

    nb::dict as_dict() const {
        nb::dict out;
        for (const std::string& name : names_) out[nb::str(name.c_str(), name.size())] = value_text(*joined(name));
        return out;
    }

    // Equal to another mapping with the same names (in any case) and values.
    bool equals(nb::handle other) const {
        if (!PyObject_IsInstance(other.ptr(), pyglue::stdlib_attr("collections.abc", "Mapping").ptr())) return false;
        nb::dict theirs;
        for (nb::handle key : nb::borrow(other).attr("keys")())
            theirs[nb::str(lower_key(key).c_str())] = nb::borrow(other)[key];
        return as_dict().equal(theirs);
    }

  private:
    wire::Pairs fields_;
    std::vector<std::string> names_;  // distinct names, first-seen order
};

}  // namespace

void register_headers(nb::module_& m) {
    using namespace nb::literals;
    auto cls = nb::class_<Headers>(m, "Headers",
                                   "Response header fields: a read-only mapping with case-insensitive keys; "
                                   "a repeated field's values are joined with ', '.")
                   .def("__getitem__", &Headers::getitem)
                   .def("get", &Headers::get, "key"_a, "default"_a = nb::none())
                   .def("get_list", &Headers::get_list, "key"_a, "Every value of one field, in arrival order.")
                   .def("__contains__", &Headers::contains)
                   .def("__len__", &Headers::size)
                   .def("__iter__", [](const Headers& h) { return nb::iter(h.keys()); })
                   .def("keys", &Headers::keys)
                   .def("values", &Headers::values)
                   .def("items", &Headers::items)
                   .def("__eq__", &Headers::equals)
                   .def("__repr__", [](const Headers& h) {
                       return "Headers(" + std::string(nb::repr(h.as_dict()).c_str()) + ")";
                   });
    cls.attr("__hash__") = nb::none();
    pyglue::stdlib_attr("collections.abc", "Mapping").attr("register")(cls);
}

nb::object make_headers(wire::Pairs&& fields) { return nb::cast(Headers(std::move(fields))); }

}  // namespace veldra::transport
