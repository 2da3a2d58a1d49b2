#include "transport/headers.hpp"

#include <unordered_map>

#include <nanobind/stl/string.h>

#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/native_class.hpp"
#include "pyglue/utf8.hpp"

namespace veldra::transport {

namespace {

namespace nb = nanobind;

std::string lower_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return {};  // never matches: names are non-empty
    std::string out;
    try {
        out = pyglue::utf8_view(key);
    } catch (nb::python_error&) {
        return {};  // a lone surrogate: no header has that name
    }
    for (char& c : out) c = wire::ascii_lower(c);
    return out;
}

// Header names and values are bytes on the wire: UTF-8 when they decode as
// such, Latin-1 otherwise (every byte string decodes as Latin-1).
nb::object wire_text(const std::string& value) {
    PyObject* text = pyglue::new_str(value, pyglue::Utf8Policy::Strict);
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

    // The group of `key` (any case), or nothing. A name that is not UTF-8 was
    // shown as Latin-1 (wire_text), so its key is looked up as Latin-1 too.
    std::optional<size_t> group_of(nb::handle key) const {
        if (auto it = index_.find(lower_key(key)); it != index_.end()) return it->second;
        if (!PyUnicode_Check(key.ptr())) return std::nullopt;
        PyObject* latin1 = PyUnicode_AsLatin1String(key.ptr());
        if (!latin1) {
            PyErr_Clear();  // has characters past U+00FF: no such name
            return std::nullopt;
        }
        std::string name(PyBytes_AS_STRING(latin1), size_t(PyBytes_GET_SIZE(latin1)));
        Py_DECREF(latin1);
        for (char& c : name) c = wire::ascii_lower(c);
        if (auto it = index_.find(name); it != index_.end()) return it->second;
        return std::nullopt;
    }

    nb::object getitem(nb::handle key) const {
        if (auto group = group_of(key)) return wire_text(joined(*group));
        pyglue::raise_error(PyExc_KeyError, key);
    }

    nb::object get(nb::handle key, nb::handle fallback) const {
        if (auto group = group_of(key)) return wire_text(joined(*group));
        return nb::borrow(fallback);
    }

    nb::list get_list(nb::handle key) const {
        nb::list out;
        if (auto group = group_of(key))
            for (const std::string& value : values_[*group]) out.append(wire_text(value));
        return out;
    }

    bool contains(nb::handle key) const { return group_of(key).has_value(); }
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
            theirs[pyglue::to_str(lower_key(key), pyglue::Utf8Policy::Strict)] = nb::borrow(other)[key];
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
