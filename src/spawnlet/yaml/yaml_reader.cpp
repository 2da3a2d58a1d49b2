// Entry points of the YAML reader: input checks, composing, constructing,
// and the errors the host catches: PyYAML's own classes when the host has
// PyYAML, else core.spawnlet.YAMLError.
#include "yaml_reader.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "construct.hpp"
#include "document.hpp"
#include "scanner.hpp"
#include "pyglue/args.hpp"
#include "pyglue/callable.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/gil.hpp"
#include "pyglue/kept.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/utf8.hpp"
#include "text.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace spawnlet::yaml {

namespace {

// What the reader's errors are raised as, decided as the module loads:
// PyYAML's classes when its package could be imported (read from it as they
// are raised: yaml.scanner.ScannerError, ...), else core.spawnlet.YAMLError,
// one ValueError for every failure, with the same attributes. One of the two
// is set; its strong reference is kept for the process (the module holds it
// as well).
struct ErrorSource {
    PyObject* pyyaml = nullptr;
    PyObject* fallback_class = nullptr;
};
ErrorSource& error_source = pyglue::kept<ErrorSource>();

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

using Attributes = std::initializer_list<std::pair<const char*, nb::handle>>;

// yaml.<submodule>.<name> as it is now.
nb::object pyyaml_class(const char* submodule, const char* name) {
    return nb::handle(error_source.pyyaml).attr(submodule).attr(name);
}

// Raises PyYAML's class `type` called with `arguments`, as PyYAML raises it
// (its str() is PyYAML's own).
[[noreturn]] void raise_pyyaml_error(nb::handle type, nb::handle arguments) {
    pyglue::raise_instance(pyglue::check(PyObject_Call(type.ptr(), arguments.ptr(), nullptr)));
}

// Without PyYAML: raises YAMLError(message) with `attributes` set on it, as
// PyYAML's classes carry them.
[[noreturn]] void raise_fallback_error(const std::string& message, Attributes attributes) {
    nb::object error = pyglue::check(PyObject_CallOneArg(error_source.fallback_class, text_object(message).ptr()));
    for (const auto& [name, value] : attributes)
        pyglue::check_status(PyObject_SetAttrString(error.ptr(), name, value.ptr()));
    pyglue::raise_instance(error);
}

// A mark as PyYAML's errors hold it: name, index, line, column (0-based),
// and the text it points into, with the position there (the whole text
// handed in and a "\0" after it; None for a file, whose text PyYAML reads
// piecewise). A yaml.Mark with PyYAML, an object with the same attributes
// without.
nb::object mark_object(std::string_view name, const std::optional<Mark>& mark, nb::handle buffer) {
    if (!mark) return nb::none();
    nb::object index = pyglue::check(PyLong_FromSize_t(mark->index));
    nb::object line = pyglue::check(PyLong_FromSize_t(mark->line));
    nb::object column = pyglue::check(PyLong_FromSize_t(mark->column));
    nb::object pointer = buffer.is_none() ? nb::none() : index;
    nb::object name_text = text_object(name);
    if (error_source.pyyaml)
        return nb::handle(error_source.pyyaml).attr("Mark")(name_text, index, line, column, buffer, pointer);
    return pyglue::stdlib_attr("types", "SimpleNamespace")("name"_a = name_text, "index"_a = index, "line"_a = line,
                                                           "column"_a = column, "buffer"_a = buffer,
                                                           "pointer"_a = pointer);
}

// The class PyYAML raises for an error of `stage`.
nb::object marked_error_class(MarkedError::Stage stage) {
    switch (stage) {
        case MarkedError::Stage::Scanner: return pyyaml_class("scanner", "ScannerError");
        case MarkedError::Stage::Parser: return pyyaml_class("parser", "ParserError");
        case MarkedError::Stage::Composer: return pyyaml_class("composer", "ComposerError");
        case MarkedError::Stage::Constructor: return pyyaml_class("constructor", "ConstructorError");
    }
    throw std::logic_error("unknown stage of the YAML reader");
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
    const nb::object buffer = source == Source::Text ? text_object(std::string(data) + '\0') : nb::none();
    const nb::object context = optional_text(error.context);
    const nb::object context_mark = mark_object(name, error.context_mark, buffer);
    const nb::object problem = optional_text(error.problem);
    const nb::object problem_mark = mark_object(name, error.problem_mark, buffer);
    if (error_source.pyyaml) {
        // The arguments PyYAML passes: up to the last one given (a problem
        // without a mark ends at the problem); note stays None.
        const nb::handle given[] = {context, context_mark, problem, problem_mark};
        std::size_t count = 4;
        while (count > 0 && given[count - 1].is_none()) --count;
        nb::object arguments = pyglue::check(PyTuple_New(Py_ssize_t(count)));
        for (std::size_t i = 0; i < count; ++i) PyTuple_SET_ITEM(arguments.ptr(), Py_ssize_t(i), given[i].inc_ref().ptr());
        raise_pyyaml_error(marked_error_class(error.stage), arguments);
    }
    const std::u32string text = source == Source::Text ? decode_utf8(data) : std::u32string();
    raise_fallback_error(format_error(error, name, source == Source::Text ? &text : nullptr),
                         {{"context", context},
                          {"context_mark", context_mark},
                          {"problem", problem},
                          {"problem_mark", problem_mark},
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
    const nb::object name_text = text_object(name);
    const nb::object position_number = pyglue::check(PyLong_FromSize_t(position));
    const nb::object character_number = pyglue::check(PyLong_FromUnsignedLong(character));
    if (error_source.pyyaml) {
        raise_pyyaml_error(pyyaml_class("reader", "ReaderError"),
                           nb::make_tuple(name_text, position_number, character_number, encoding, reason));
    }
    nb::object reason_text = pyglue::check(PyObject_Str(reason.ptr()));
    raise_fallback_error("unacceptable character #x" + hex4(character) + ": " +
                             pyglue::to_utf8(reason_text, pyglue::Utf8Policy::Strict) + "\n  in \"" +
                             std::string(name) + "\", position " + std::to_string(position),
                         {{"name", name_text},
                          {"position", position_number},
                          {"character", character_number},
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
    if (!get) pyglue::raise_error(PyExc_RuntimeError, "sys.get_int_max_str_digits is missing");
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
        if (Py_Version < 0x030D0000 && error.code_point > 0x7FFFFFFF)
            pyglue::raise_error(PyExc_OverflowError, "Python int too large to convert to C int");
        pyglue::raise_error(PyExc_ValueError, "chr() arg not in range(0x110000)");
    }
    pyglue::raise_error(PyExc_ValueError, error.message);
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
    // With PyYAML, YAMLError is PyYAML's base class of the classes raised;
    // without it (an ImportError, or any error its import raises), a
    // ValueError of our own.
    if (PyObject* module = PyImport_ImportModule("yaml")) {
        nb::object package = nb::steal(module);
        m.attr("YAMLError") = package.attr("YAMLError");
        // A module initialised again decides afresh.
        Py_CLEAR(error_source.fallback_class);
        Py_XDECREF(std::exchange(error_source.pyyaml, package.release().ptr()));
    } else {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        const char* module_name = PyModule_GetName(m.ptr());
        if (!module_name) throw nb::python_error();
        std::string qualified = std::string(module_name) + ".YAMLError";
        nb::dict namespace_;
        namespace_["__doc__"] = "A YAML document that could not be read: its syntax, aliases, anchors or tags.";
        nb::object bases = nb::make_tuple(nb::handle(PyExc_ValueError));
        PyObject* type = PyErr_NewException(qualified.c_str(), bases.ptr(), namespace_.ptr());
        if (!type) throw nb::python_error();
        m.attr("YAMLError") = nb::handle(type);
        Py_CLEAR(error_source.pyyaml);
        Py_XDECREF(std::exchange(error_source.fallback_class, type));
    }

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
            pyglue::raise_type_mismatch("data", "bytes or str", data);
        },
        "Loads one YAML document from bytes or str as yaml.safe_load would (test hook)."});
}

}  // namespace spawnlet::yaml
