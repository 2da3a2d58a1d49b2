// Entry points of the YAML reader: input checks, composing, constructing,
// and the error class the host catches.
#include "yaml_reader.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "construct.hpp"
#include "document.hpp"
#include "scanner.hpp"
#include "pyglue/callable.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/gil.hpp"
#include "pyglue/utf8.hpp"
#include "text.hpp"

namespace nb = nanobind;

namespace spawnlet::yaml {

namespace {

// core.spawnlet.YAMLError; a strong reference kept for the life of the
// process (the module holds it as well).
PyObject* yaml_error_type = nullptr;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Message texts are UTF-8, but for a file name's bytes that do not decode,
// which stand there as the surrogates Python's file-system decoding gives
// them (see file_name_text).
nb::object text_object(std::string_view text) {
    return pyglue::to_str(text, pyglue::Utf8Policy::SurrogatePass);
}

// A file's name as PyYAML shows it: the path as Python has it (bytes that do
// not decode become surrogates, as os.fsdecode makes them), in the UTF-8 of
// message texts.
std::string file_name_text(std::string_view native) {
    nb::object name = pyglue::check(PyUnicode_DecodeFSDefaultAndSize(native.data(), Py_ssize_t(native.size())));
    return pyglue::to_utf8(name, pyglue::Utf8Policy::SurrogatePass);
}

// Raises YAMLError(message). `attributes` (name, value pairs) are set on the
// instance, as PyYAML's errors carry them.
[[noreturn]] void raise_yaml_error(const std::string& message,
                                   std::initializer_list<std::pair<const char*, nb::object>> attributes = {}) {
    PyObject* type = yaml_error_type ? yaml_error_type : PyExc_ValueError;
    nb::object text = text_object(message);
    nb::object error = pyglue::check(PyObject_CallOneArg(type, text.ptr()));
    for (const auto& [name, value] : attributes)
        pyglue::check_status(PyObject_SetAttrString(error.ptr(), name, value.ptr()));
    PyErr_SetObject(type, error.ptr());
    throw nb::python_error();
}

// A mark as PyYAML's errors hold it: name, index, line, column (0-based).
nb::object mark_object(std::string_view name, const std::optional<Mark>& mark) {
    if (!mark) return nb::none();
    nb::object types = pyglue::check(PyImport_ImportModule("types"));
    nb::object make = pyglue::check(PyObject_GetAttrString(types.ptr(), "SimpleNamespace"));
    nb::object fields = pyglue::check(PyDict_New());
    pyglue::check_status(PyDict_SetItemString(fields.ptr(), "name", text_object(name).ptr()));
    const std::pair<const char*, std::size_t> numbers[] = {
        {"index", mark->index}, {"line", mark->line}, {"column", mark->column}};
    for (const auto& [key, value] : numbers) {
        nb::object number = pyglue::check(PyLong_FromSize_t(value));
        pyglue::check_status(PyDict_SetItemString(fields.ptr(), key, number.ptr()));
    }
    nb::object no_args = pyglue::check(PyTuple_New(0));
    return pyglue::check(PyObject_Call(make.ptr(), no_args.ptr(), fields.ptr()));
}

// Python's repr of one character, as PyYAML's messages quote what they found.
std::string repr_of(char32_t c) {
    nb::object chr = pyglue::check(PyUnicode_FromOrdinal(int(c)));
    nb::object repr = pyglue::check(PyObject_Repr(chr.ptr()));
    return pyglue::to_utf8(repr, pyglue::Utf8Policy::Strict);
}

// `error` holds marks into the text after the BOM; PyYAML counts the BOM as
// a character.
[[noreturn]] void raise_marked_error(MarkedError error, std::string_view name, std::string_view data,
                                     std::size_t bom, Source source) {
    auto optional_text = [](const std::string& s) { return s.empty() ? nb::none() : text_object(s); };
    if (error.found) {
        error.problem += repr_of(*error.found) + error.problem_tail;
        error.found.reset();
    }
    for (std::optional<Mark>* mark : {&error.context_mark, &error.problem_mark})
        if (*mark) (*mark)->index += bom;
    // Only text handed in is quoted under the marks (see Source).
    const std::u32string buffer = source == Source::Text ? decode_utf8(data) : std::u32string();
    raise_yaml_error(format_error(error, name, source == Source::Text ? &buffer : nullptr),
                     {{"context", optional_text(error.context)},
                      {"context_mark", mark_object(name, error.context_mark)},
                      {"problem", optional_text(error.problem)},
                      {"problem_mark", mark_object(name, error.problem_mark)},
                      {"note", nb::none()}});
}

std::string hex4(std::uint32_t code_point) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x", unsigned(code_point));
    return buf;
}

// The reader's complaint about a character it does not accept, or a byte
// it cannot decode.
[[noreturn]] void raise_reader_error(std::uint32_t character, std::size_t position, std::string_view name,
                                     nb::object encoding, nb::object reason) {
    nb::object reason_text = pyglue::check(PyObject_Str(reason.ptr()));
    raise_yaml_error("unacceptable character #x" + hex4(character) + ": " +
                         pyglue::to_utf8(reason_text, pyglue::Utf8Policy::Strict) +
                         "\n  in \"" + std::string(name) + "\", position " + std::to_string(position),
                     {{"name", text_object(name)},
                      {"position", pyglue::check(PyLong_FromSize_t(position))},
                      {"character", pyglue::check(PyLong_FromUnsignedLong(character))},
                      {"encoding", encoding},
                      {"reason", reason}});
}

[[noreturn]] void raise_unacceptable(std::uint32_t code_point, std::size_t position, std::string_view name) {
    raise_reader_error(code_point, position, name, text_object("unicode"), text_object("special characters are not allowed"));
}

// The pending UnicodeDecodeError of decoding `data` as the reader's error,
// which names the byte and the decoder's reason.
[[noreturn]] void raise_decode_error(std::string_view data, std::string_view name) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
    nb::python_error pending;  // taken, and cleared
    nb::handle error = pending.value();
    Py_ssize_t start = 0;
    pyglue::check_status(PyUnicodeDecodeError_GetStart(error.ptr(), &start));
    nb::object encoding = pyglue::check(PyUnicodeDecodeError_GetEncoding(error.ptr()));
    nb::object reason = pyglue::check(PyUnicodeDecodeError_GetReason(error.ptr()));
    raise_reader_error(static_cast<unsigned char>(data[std::size_t(start)]), std::size_t(start), name, encoding, reason);
}

// Bytes that are not UTF-8: Python's decoder finds the byte and the reason.
// A file gives its UnicodeDecodeError, as open() and reading it would;
// bytes handed in give the reader's error.
[[noreturn]] void raise_undecodable(std::string_view data, std::string_view name, Source source) {
    PyObject* decoded = pyglue::new_str(data, pyglue::Utf8Policy::Strict);
    if (decoded) {
        Py_DECREF(decoded);
        throw std::logic_error("UTF-8 check and decoder disagree");
    }
    if (source == Source::File) throw nb::python_error();
    raise_decode_error(data, name);
}

// Bytes handed in, decoded as PyYAML's reader decodes them: UTF-16 after a
// UTF-16 BOM (which stays, as with UTF-8), UTF-8 otherwise.
nb::object load_bytes(std::string_view data) {
    constexpr std::string_view name = "<byte string>";
    int byte_order = data.starts_with("\xFF\xFE") ? -1 : data.starts_with("\xFE\xFF") ? 1 : 0;
    if (!byte_order) return safe_load(data, name, Source::Text);
    nb::object text = nb::steal(PyUnicode_DecodeUTF16(data.data(), Py_ssize_t(data.size()), "strict", &byte_order));
    if (!text.is_valid()) raise_decode_error(data, name);
    return safe_load(pyglue::utf8_view(text), name, Source::Text);
}

// A str that cannot be encoded (lone surrogates): the reader's check finds the
// first character it does not accept, which is at or before the surrogate.
[[noreturn]] void raise_unencodable(nb::handle text) {
    PyErr_Clear();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (!is_printable(c)) raise_unacceptable(c, std::size_t(i), "<unicode string>");
    }
    throw std::logic_error("unencodable str without an unacceptable character");
}

// Python's limit on the digits int() converts from decimal text (0: none).
std::size_t int_digit_limit() {
    PyObject* get = PySys_GetObject("get_int_max_str_digits");  // borrowed
    if (!get) throw std::runtime_error("sys.get_int_max_str_digits is missing");
    nb::object limit = pyglue::check(PyObject_CallNoArgs(get));
    const Py_ssize_t digits = PyLong_AsSsize_t(limit.ptr());
    if (digits < 0 && PyErr_Occurred()) throw nb::python_error();
    return std::size_t(digits);
}

// The error of Python's own conversion, in the running version's words.
[[noreturn]] void raise_conversion_error(const PythonErrorText& error) {
    if (error.kind == PythonErrorText::Kind::ChrRefused) {
        // Before 3.13 chr() converts to a C int first. The running version
        // decides, not the headers: one build serves several versions.
        if (Py_Version < 0x030D0000 && error.code_point > 0x7FFFFFFF) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            throw nb::python_error();
        }
        PyErr_SetString(PyExc_ValueError, "chr() arg not in range(0x110000)");
    } else {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
    }
    throw nb::python_error();
}

}  // namespace

nb::object safe_load(std::string_view data, std::string_view native_name, Source source) {
    const std::string stream_name = source == Source::File ? file_name_text(native_name) : std::string(native_name);
    const std::size_t bom = data.substr(0, kBom.size()) == kBom ? 1 : 0;

    TextCheck text_check;
    Document doc;
    std::optional<MarkedError> compose_error;
    std::optional<PythonErrorText> python_error;
    const std::size_t max_int_digits = int_digit_limit();
    pyglue::without_gil([&] {
        text_check = check_text(data);
        if (text_check.status == TextCheck::Status::Ok) {
            try {
                const std::string_view text = data.substr(bom * kBom.size());
                doc = compose(text, max_int_digits);
            } catch (MarkedError& error) {
                compose_error = std::move(error);
            } catch (PythonErrorText& error) {
                python_error = std::move(error);
            }
        }
    });
    if (text_check.status == TextCheck::Status::BadUtf8) raise_undecodable(data, stream_name, source);
    if (text_check.status == TextCheck::Status::NonPrintable)
        raise_unacceptable(text_check.code_point, text_check.char_index, stream_name);

    if (python_error) raise_conversion_error(*python_error);
    if (compose_error) raise_marked_error(std::move(*compose_error), stream_name, data, bom, source);
    try {
        return construct_document(doc);
    } catch (MarkedError& error) {
        // Nodes hold only their index into the text as given.
        finish_marks(error, data.substr(bom * kBom.size()));
        raise_marked_error(std::move(error), stream_name, data, bom, source);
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

    pyglue::def(m, {
        "_yaml_safe_load", {pyglue::arg("data")},
        [](pyglue::Call& call) -> nb::object {
            nb::handle data = call[0];
            if (PyBytes_CheckExact(data.ptr())) {
                char* p = nullptr;
                Py_ssize_t n = 0;
                pyglue::check_status(PyBytes_AsStringAndSize(data.ptr(), &p, &n));
                return load_bytes(std::string_view(p, std::size_t(n)));
            }
            if (PyUnicode_CheckExact(data.ptr())) {
                std::string_view utf8;
                try {
                    utf8 = pyglue::utf8_view(data);
                } catch (nb::python_error& error) {
                    if (!error.matches(PyExc_UnicodeEncodeError)) throw;
                    raise_unencodable(data);
                }
                return safe_load(utf8, "<unicode string>", Source::Text);
            }
            PyErr_Format(PyExc_TypeError, "data must be bytes or str, not %s", Py_TYPE(data.ptr())->tp_name);
            throw nb::python_error();
        },
        "Loads one YAML document from bytes or str as yaml.safe_load would (test hook)."});
}

}  // namespace spawnlet::yaml
