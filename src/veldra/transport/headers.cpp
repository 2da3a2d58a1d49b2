#include "transport/headers.hpp"

#include <cctype>

#include <nanobind/stl/string.h>

#include "pyglue/errors.hpp"
#include "pyglue/native_class.hpp"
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
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
    using pyglue::arg;
    using pyglue::Call;
    using pyglue::Kind;
    using pyglue::native_self;
    nb::class_<Headers> cls(m, "Headers",
                            "Response header fields: a read-only mapping with case-insensitive keys; "
                            "a repeated field's values are joined with ', '.");
    const pyglue::Callable methods[] = {
        {"__getitem__", {arg("key")}, [](Call& call) { return native_self<Headers>(call).getitem(call[0]); }, nullptr,
         Kind::Method},
        {"get", {arg("key"), arg("default", nb::none())},
         [](Call& call) { return native_self<Headers>(call).get(call[0], call[1]); }, nullptr, Kind::Method},
        {"get_list", {arg("key")},
         [](Call& call) -> nb::object { return native_self<Headers>(call).get_list(call[0]); },
         "Every value of one field, in arrival order.", Kind::Method},
        {"__contains__", {arg("key")},
         [](Call& call) -> nb::object { return nb::bool_(native_self<Headers>(call).contains(call[0])); }, nullptr,
         Kind::Method},
        {"__len__", {}, [](Call& call) -> nb::object { return nb::int_(native_self<Headers>(call).size()); }, nullptr,
         Kind::Method},
        {"__iter__", {}, [](Call& call) -> nb::object { return nb::iter(native_self<Headers>(call).keys()); },
         nullptr, Kind::Method},
        {"keys", {}, [](Call& call) -> nb::object { return native_self<Headers>(call).keys(); }, nullptr,
         Kind::Method},
        {"values", {}, [](Call& call) -> nb::object { return native_self<Headers>(call).values(); }, nullptr,
         Kind::Method},
        {"items", {}, [](Call& call) -> nb::object { return native_self<Headers>(call).items(); }, nullptr,
         Kind::Method},
        {"__eq__", {arg("other")},
         [](Call& call) -> nb::object { return nb::bool_(native_self<Headers>(call).equals(call[0])); }, nullptr,
         Kind::Method},
        {"__repr__", {},
         [](Call& call) -> nb::object {
             return nb::str("Headers({})").format(nb::repr(native_self<Headers>(call).as_dict()));
         },
         nullptr, Kind::Method},
    };
    for (const pyglue::Callable& method : methods) pyglue::def_method(cls, method);
    cls.attr("__hash__") = nb::none();
    pyglue::stdlib_attr("collections.abc", "Mapping").attr("register")(cls);
}

nb::object make_headers(wire::Pairs&& fields) { return nb::cast(Headers(std::move(fields))); }

}  // namespace veldra::transport
