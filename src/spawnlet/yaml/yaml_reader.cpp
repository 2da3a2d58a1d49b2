// Entry points of the YAML reader: input checks, composing, constructing,
// and the error class the host catches.
#include "yaml_reader.hpp"

#include <string>

#include "construct.hpp"
#include "document.hpp"
#include "pyglue/errors.hpp"
#include "scalar_rules.hpp"

namespace nb = nanobind;

namespace spawnlet::yaml {

namespace {

// core.spawnlet.YAMLError; a strong reference kept for the life of the
// process (the module holds it as well).
PyObject* yaml_error_type = nullptr;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

[[noreturn]] void raise_yaml_error(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace");
    if (!text) throw nb::python_error();
    PyErr_SetObject(yaml_error_type ? yaml_error_type : PyExc_ValueError, text);
    Py_DECREF(text);
    throw nb::python_error();
}

std::string hex4(std::uint32_t code_point) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x", unsigned(code_point));
    return buf;
}

// The reader's complaint about a character it does not accept.
[[noreturn]] void raise_unacceptable(std::uint32_t code_point, std::size_t position, std::string_view name) {
    raise_yaml_error("unacceptable character #x" + hex4(code_point) +
                     ": special characters are not allowed\n  in \"" + std::string(name) + "\", position " +
                     std::to_string(position));
}

// A str that cannot be encoded (lone surrogates): the reader's check finds the
// first character it does not accept, which is at or before the surrogate.
[[noreturn]] void raise_unencodable(nb::handle text) {
    PyErr_Clear();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        bool printable = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
                         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                         (c >= 0x10000 && c <= 0x10FFFF);
        if (!printable) raise_unacceptable(c, std::size_t(i), "<unicode string>");
    }
    throw std::logic_error("unencodable str without an unacceptable character");
}

}  // namespace

nb::object safe_load(std::string_view data, std::string_view stream_name) {
    const std::size_t bom = data.substr(0, kBom.size()) == kBom ? 1 : 0;

    TextCheck text_check;
    Document doc;
    std::optional<MarkedError> compose_error;
    {
        nb::gil_scoped_release unlocked;
        text_check = check_text(data);
        if (text_check.status == TextCheck::Status::Ok) {
            try {
                doc = compose(data.substr(bom * kBom.size()));
            } catch (MarkedError& error) {
                compose_error = std::move(error);
            }
        }
    }
    if (text_check.status == TextCheck::Status::BadUtf8) {
        // Python's own decoder names the byte and the reason.
        PyObject* decoded = PyUnicode_DecodeUTF8(data.data(), Py_ssize_t(data.size()), "strict");
        if (!decoded) throw nb::python_error();
        Py_DECREF(decoded);
        throw std::logic_error("UTF-8 check and decoder disagree");
    }
    if (text_check.status == TextCheck::Status::NonPrintable)
        raise_unacceptable(text_check.code_point, text_check.char_index, stream_name);

    try {
        if (compose_error) throw *compose_error;
        return construct_document(doc);
    } catch (const MarkedError& error) {
        raise_yaml_error(format_error(error, stream_name, decode_utf8(data), bom));
    }
}

void register_yaml(nb::module_& m) {
    // A subclass of PyYAML's YAMLError when PyYAML is there, so code written
    // for it keeps catching our errors; a ValueError in any case.
    nb::object bases;
    PyObject* pyyaml = PyImport_ImportModule("yaml");
    PyObject* pyyaml_error = pyyaml ? PyObject_GetAttrString(pyyaml, "YAMLError") : nullptr;
    Py_XDECREF(pyyaml);
    if (pyyaml_error) {
        bases = nb::make_tuple(nb::handle(pyyaml_error), nb::handle(PyExc_ValueError));
        Py_DECREF(pyyaml_error);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        bases = nb::make_tuple(nb::handle(PyExc_ValueError));
    }
    const char* module_name = PyModule_GetName(m.ptr());
    if (!module_name) throw nb::python_error();
    std::string qualified = std::string(module_name) + ".YAMLError";
    nb::dict namespace_;
    namespace_["__doc__"] = "A YAML document that could not be read: its syntax, aliases, anchors or tags.";
    PyObject* type = PyErr_NewException(qualified.c_str(), bases.ptr(), namespace_.ptr());
    if (!type) throw nb::python_error();
    yaml_error_type = type;
    m.attr("YAMLError") = nb::handle(type);

    m.def(
        "_yaml_safe_load",
        [](nb::handle data) -> nb::object {
            if (PyBytes_CheckExact(data.ptr())) {
                char* p = nullptr;
                Py_ssize_t n = 0;
                pyglue::check_status(PyBytes_AsStringAndSize(data.ptr(), &p, &n));
                return safe_load(std::string_view(p, std::size_t(n)), "<byte string>");
            }
            if (PyUnicode_CheckExact(data.ptr())) {
                Py_ssize_t n = 0;
                const char* p = PyUnicode_AsUTF8AndSize(data.ptr(), &n);
                if (!p) {
                    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
                    raise_unencodable(data);
                }
                return safe_load(std::string_view(p, std::size_t(n)), "<unicode string>");
            }
            PyErr_Format(PyExc_TypeError, "data must be bytes or str, not %s", Py_TYPE(data.ptr())->tp_name);
            throw nb::python_error();
        },
        nb::arg("data"),
        "Loads one YAML document from bytes or str as yaml.safe_load would (test hook).");
}

}  // namespace spawnlet::yaml
