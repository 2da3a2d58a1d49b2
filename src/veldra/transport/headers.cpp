#include "transport/headers.hpp"

#include <unordered_map>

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

// Header names and values are bytes on the wire: UTF-8 when they decode as
// such, Latin-1 otherwise (every byte string decodes as Latin-1).
nb::object wire_text(const std::string& value) {
    PyObject* text = PyUnicode_DecodeUTF8(value.data(), Py_ssize_t(value.size()), nullptr);
    if (!text) {
        PyErr_Clear();
        text = PyUnicode_DecodeLatin1(value.data(), Py_ssize_t(value.size()), nullptr);
    }
    return pyglue::check(text);
}

class Headers {
  public:
    // Groups the fields by name once, so every lookup and listing is linear.
    explicit Headers(wire::Pairs&& fields) {
        for (auto& [name, value] : fields) {
            auto [it, added] = index_.try_emplace(name, names_.size());
            if (added) {
                names_.push_back(std::move(name));
                values_.emplace_back();
            }
            values_[it->second].push_back(std::move(value));
        }
    }

    // The values of one name joined with ", ", or nothing.
    std::optional<std::string> joined(const std::string& name) const {
        auto it = index_.find(name);
        if (it == index_.end()) return std::nullopt;
        return joined(it->second);
    }

    nb::object getitem(nb::handle key) const {
        if (auto value = joined(lower_key(key))) return wire_text(*value);
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }

    nb::object get(nb::handle key, nb::handle fallback) const {
        if (auto value = joined(lower_key(key))) return wire_text(*value);
        return nb::borrow(fallback);
    }

    nb::list get_list(nb::handle key) const {
        nb::list out;
        if (auto it = index_.find(lower_key(key)); it != index_.end())
            for (const std::string& value : values_[it->second]) out.append(wire_text(value));
        return out;
    }

    bool contains(nb::handle key) const { return index_.count(lower_key(key)) != 0; }
    size_t size() const { return names_.size(); }

    nb::list keys() const {
        nb::list out;
        for (const std::string& name : names_) out.append(wire_text(name));
        return out;
    }

    nb::list values() const {
        nb::list out;
        for (size_t i = 0; i < names_.size(); ++i) out.append(wire_text(joined(i)));
        return out;
    }

    nb::list items() const {
        nb::list out;
        for (size_t i = 0; i < names_.size(); ++i)
            out.append(nb::make_tuple(wire_text(names_[i]), wire_text(joined(i))));
        return out;
    }

    nb::dict as_dict() const {
        nb::dict out;
        for (size_t i = 0; i < names_.size(); ++i)
            out[wire_text(names_[i])] = wire_text(joined(i));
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
    std::string joined(size_t group) const {
        const std::vector<std::string>& values = values_[group];
        std::string out = values.front();
        for (size_t i = 1; i < values.size(); ++i) {
            out += ", ";
            out += values[i];
        }
        return out;
    }

    std::vector<std::string> names_;                 // distinct names, first-seen order
    std::vector<std::vector<std::string>> values_;   // values_[i]: the values of names_[i], in order
    std::unordered_map<std::string, size_t> index_;  // name -> its place in names_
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
