// JSON text → Python objects.
//
// simdjson parses and validates the document; the tree is then turned into
// Python objects in one pass. Whatever simdjson refuses (integers beyond 64
// bits, out-of-range floats, NaN/Infinity, lone surrogate escapes, UTF-16/32
// input, syntax errors, invalid UTF-8, nesting beyond its depth limit) goes to
// the standard library's json.loads, looked up at call time, so the result or
// the error is always exactly the one json.loads gives for the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <simdjson.h>

#include "pyglue/errors.hpp"
#include "pyglue/gil.hpp"
#include "pyglue/kept.hpp"
#include "pyglue/key_cache.hpp"
#include "pyglue/lookups.hpp"
#include "transport/json.hpp"

namespace veldra::json {
namespace {

namespace nb = nanobind;
namespace dom = simdjson::dom;

// Documents at most this large are parsed with the thread's reusable parser;
// larger ones get a parser of their own that is freed afterwards, so one big
// body does not pin its parse buffers (about 14 bytes per input byte) forever.
constexpr size_t kReusableCapacity = 2u << 20;
// Parsing bodies this large runs without the GIL.
constexpr size_t kReleaseGilSize = 256u << 10;
// array.size() saturates at this value: beyond it the size is unknown.
constexpr size_t kSaturatedSize = 0xFFFFFF;

// Decodes UTF-8 that simdjson has validated into `out`, which has room for
// every code point. Returns false, rather than overrun, on malformed input.
template <typename Unit>
bool decode_utf8(const unsigned char* s, size_t size, Unit* out, size_t count) {
    size_t i = 0, o = 0;
    while (i < size && o < count) {
        // Runs of ASCII, common in mixed text, eight bytes at a time.
        while (i + 8 <= size && o + 8 <= count) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ull) break;
            for (int k = 0; k < 8; ++k) out[o + k] = s[i + k];
            i += 8;
            o += 8;
        }
        if (i >= size || o >= count) break;
        const unsigned char b = s[i];
        if (b < 0x80) {
            out[o++] = b;
            i += 1;
        } else if (b < 0xE0) {
            if (i + 2 > size) return false;
            out[o++] = static_cast<Unit>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
            i += 2;
        } else if (b < 0xF0) {
            if (i + 3 > size) return false;
            out[o++] = static_cast<Unit>(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
            i += 3;
        } else {
            if (i + 4 > size) return false;
            out[o++] = static_cast<Unit>(((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) |
                                         ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F));
            i += 4;
        }
    }
    return i == size && o == count;
}

// New reference to a str holding `text`, valid UTF-8 (simdjson checked it and
// refuses surrogates). ASCII is copied as it is; otherwise the largest byte
// tells the str's storage width exactly: below 0xC4 nothing above U+00FF,
// below 0xF0 nothing beyond the BMP.
// The one decoder outside pyglue's utf8.hpp, kept for the JSON builder's
// speed: the text is known valid, so it skips the checks to_str would repeat.
PyObject* make_str(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    if (pyglue::is_ascii(text.data(), size)) {  // the common case, eight bytes at a time
        PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
        if (str && size) std::memcpy(PyUnicode_1BYTE_DATA(str), s, size);
        return str;
    }
    unsigned char largest = 0;
    size_t continuation = 0;
    for (size_t i = 0; i < size; ++i) {
        largest = std::max(largest, s[i]);
        continuation += (s[i] & 0xC0) == 0x80;
    }
    const size_t count = size - continuation;
    const Py_UCS4 maxchar = largest < 0xC4 ? 0xFF : largest < 0xF0 ? 0xFFFF : 0x10FFFF;
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(count), maxchar);
    if (!str) return nullptr;
    bool decoded;
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: decoded = decode_utf8(s, size, PyUnicode_1BYTE_DATA(str), count); break;
        case PyUnicode_2BYTE_KIND: decoded = decode_utf8(s, size, PyUnicode_2BYTE_DATA(str), count); break;
        default: decoded = decode_utf8(s, size, PyUnicode_4BYTE_DATA(str), count); break;
    }
    if (!decoded) {
        Py_DECREF(str);
        PyErr_SetString(PyExc_SystemError, "malformed UTF-8 from the JSON parser");
        return nullptr;
    }
    return str;
}

// Object keys repeat across documents of one API: one cache for the process,
// its references kept for the life of the process.
pyglue::KeyCache& key_cache = pyglue::kept<pyglue::KeyCache>();

// Builds Python objects from a parsed document. Returns new references, or
// nullptr with either a Python error pending or `needs_fallback` set when the
// standard library must decide (the nesting reached the recursion limit).
class Builder {
  public:
    bool needs_fallback = false;

    PyObject* build(dom::element element) {
        switch (element.type()) {
            case dom::element_type::OBJECT: return build_object(element.get_object().value_unsafe());
            case dom::element_type::ARRAY: return build_array(element.get_array().value_unsafe());
            case dom::element_type::STRING: return make_str(element.get_string().value_unsafe());
            case dom::element_type::INT64: return PyLong_FromLongLong(element.get_int64().value_unsafe());
            case dom::element_type::UINT64:
                return PyLong_FromUnsignedLongLong(element.get_uint64().value_unsafe());
            case dom::element_type::DOUBLE: return PyFloat_FromDouble(element.get_double().value_unsafe());
            case dom::element_type::BOOL:
                return Py_NewRef(element.get_bool().value_unsafe() ? Py_True : Py_False);
            case dom::element_type::NULL_VALUE: return Py_NewRef(Py_None);
        }
        PyErr_SetString(PyExc_SystemError, "unknown JSON element type");
        return nullptr;
    }

  private:
    // Nesting counts against the interpreter's recursion limit as it does in
    // json's decoder; reaching it hands the document to json itself, which
    // then raises its own RecursionError at its own depth.
    bool enter_nesting(const char* where) {
        if (Py_EnterRecursiveCall(where) == 0) return true;
        if (PyErr_ExceptionMatches(PyExc_RecursionError)) {
            PyErr_Clear();
            needs_fallback = true;
        }
        return false;
    }

    PyObject* build_array(dom::array array) {
        if (!enter_nesting(" while decoding a JSON array from a unicode string")) return nullptr;
        PyObject* list = build_array_items(array);
        Py_LeaveRecursiveCall();
        return list;
    }

    PyObject* build_array_items(dom::array array) {
        const size_t size = array.size();
        if (size < kSaturatedSize) {
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
            if (!list) return nullptr;
            // Until every slot is filled the list holds NULLs, which Python code
            // run by a collection meanwhile (gc.get_objects() in a gc callback)
            // must not see; the garbage collector does not need it either.
            PyObject_GC_UnTrack(list);
            Py_ssize_t index = 0;
            for (dom::element item : array) {
                PyObject* value = build(item);
                if (!value) {
                    Py_DECREF(list);  // unfilled slots are NULL, which list_dealloc skips
                    return nullptr;
                }
                PyList_SET_ITEM(list, index++, value);
            }
            PyObject_GC_Track(list);
            return list;
        }
        PyObject* list = PyList_New(0);
        if (!list) return nullptr;
        for (dom::element item : array) {
            PyObject* value = build(item);
            if (!value || PyList_Append(list, value) < 0) {
                Py_XDECREF(value);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(value);
        }
        return list;
    }

    PyObject* build_object(dom::object object) {
        if (!enter_nesting(" while decoding a JSON object from a unicode string")) return nullptr;
        PyObject* dict = build_object_members(object);
        Py_LeaveRecursiveCall();
        return dict;
    }

    // Members are inserted in document order: a repeated key keeps the position
    // of its first occurrence and the value of its last, as in json.
    PyObject* build_object_members(dom::object object) {
        PyObject* dict = PyDict_New();
        if (!dict) return nullptr;
        for (dom::key_value_pair member : object) {
            PyObject* key = key_cache.get(member.key, make_str);
            PyObject* value = key ? build(member.value) : nullptr;
            const bool stored = value && PyDict_SetItem(dict, key, value) == 0;
            Py_XDECREF(key);
            Py_XDECREF(value);
            if (!stored) {
                Py_DECREF(dict);
                return nullptr;
            }
        }
        return dict;
    }
};

// One parser per thread, reused across documents. A document is only valid
// until the next parse on its parser, so a nested call on the same thread (a
// finaliser run while objects are being built, say) gets a parser of its own.
struct ThreadParser {
    dom::parser parser;
    bool busy = false;
};

thread_local ThreadParser thread_parser;

class ParserLease {
  public:
    explicit ParserLease(size_t document_size) {
        if (document_size <= kReusableCapacity && !thread_parser.busy) {
            thread_parser.busy = true;
            parser_ = &thread_parser.parser;
            shared_ = true;
        } else {
            own_ = std::make_unique<dom::parser>();
            parser_ = own_.get();
        }
    }
    ~ParserLease() {
        if (shared_) thread_parser.busy = false;
    }
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;

    dom::parser& parser() { return *parser_; }

  private:
    dom::parser* parser_ = nullptr;
    std::unique_ptr<dom::parser> own_;
    bool shared_ = false;
};

nb::object standard_loads(std::string_view text) {
    nb::object data =
        pyglue::check(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return pyglue::stdlib_attr("json", "loads")(data);
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

nb::object loads(std::string_view text) {
    // A large body is parsed with the GIL released. The caller's buffer may
    // belong to an object that another thread changes meanwhile, so it is
    // copied first, with the padding simdjson wants, while the GIL is held.
    const bool unlocked_parse = text.size() >= kReleaseGilSize;
    simdjson::padded_string own_copy;
    if (unlocked_parse) {
        own_copy = simdjson::padded_string(text.data(), text.size());
        text = std::string_view(own_copy.data(), own_copy.size());
    }
    // json.loads decodes bytes that start with a UTF-8 BOM as utf-8-sig. Any
    // other encoding it detects (UTF-16/32) starts with bytes that are not
    // valid JSON as UTF-8, so simdjson refuses those and they fall back.
    const std::string_view body = text.starts_with(kUtf8Bom) ? text.substr(kUtf8Bom.size()) : text;
    // A second BOM is text that json refuses, while simdjson 3.12 skips a
    // leading BOM itself (3.0 refuses it): json decides.
    if (body.starts_with(kUtf8Bom)) return standard_loads(text);
    {
        ParserLease lease(body.size());
        dom::element root;
        simdjson::error_code error;
        if (unlocked_parse) {
            pyglue::without_gil([&] { error = lease.parser().parse(body.data(), body.size(), false).get(root); });
        } else {
            error = lease.parser().parse(body.data(), body.size()).get(root);
        }
        if (!error) {
            Builder builder;
            if (PyObject* result = builder.build(root)) return nb::steal(result);
            if (!builder.needs_fallback) throw nb::python_error();
        }
    }
    return standard_loads(text);
}

}  // namespace veldra::json
