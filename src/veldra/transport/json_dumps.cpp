// Python objects → JSON text, as json.dumps(obj, allow_nan=False) writes it:
// separators ", " and ": ", non-ASCII escaped, keys converted from int, float,
// bool and None, circular references refused.
//
// The plain types are written here directly. Subclasses of dict, list and
// tuple may change how they iterate, so a value holding one is handed whole to
// json.dumps, as is one nested deeper than the recursion limit allows here.
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "pyglue/errors.hpp"
#include "pyglue/output.hpp"
#include "transport/json.hpp"

namespace veldra::json {
namespace {

namespace nb = nanobind;

// Thrown by the encoder when json.dumps must write the whole value.
struct NeedsStandardEncoder {};

// Containers nested deeper than this are left to json.dumps, which keeps the
// C stack of this encoder bounded whatever the recursion limit is.
constexpr size_t kMaxNativeDepth = 2000;

[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

constexpr char kHexDigits[] = "0123456789abcdef";

// For each ASCII character: 0 when it is written as itself, else the letter of
// its escape ('u' for \u00XX).
struct EscapeTable {
    char letter[128] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) letter[c] = 'u';
        letter[0x7F] = 'u';
        letter[int('"')] = '"';
        letter[int('\\')] = '\\';
        letter[int('\n')] = 'n';
        letter[int('\r')] = 'r';
        letter[int('\t')] = 't';
        letter[int('\b')] = 'b';
        letter[int('\f')] = 'f';
    }
};
constexpr EscapeTable kEscapes;

class Encoder {
  public:
    std::string out;

    void value(PyObject* obj) {
        if (obj == Py_None) {
            out += "null";
        } else if (obj == Py_True) {
            out += "true";
        } else if (obj == Py_False) {
            out += "false";
        } else if (PyUnicode_Check(obj)) {
            string(obj);
        } else if (PyLong_Check(obj)) {
            integer(obj);
        } else if (PyFloat_Check(obj)) {
            floating(obj);
        } else if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
            array(obj);
        } else if (PyDict_CheckExact(obj)) {
            object(obj);
        } else if (PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj)) {
            throw NeedsStandardEncoder{};
        } else {
            unsupported(obj);
        }
    }

  private:
    // Containers being written, outermost first, to detect circular references.
    std::vector<PyObject*> open_;

    // Marks `container` as being written for as long as it lives.
    class Nesting {
      public:
        Nesting(Encoder& encoder, PyObject* container) : encoder_(encoder) {
            for (PyObject* open : encoder.open_) {
                if (open == container) raise(PyExc_ValueError, "Circular reference detected");
            }
            if (encoder.open_.size() >= kMaxNativeDepth) throw NeedsStandardEncoder{};
            if (Py_EnterRecursiveCall(" while encoding a JSON object") != 0) {
                if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw nb::python_error();
                // json.dumps decides at its own depth, exactly.
                PyErr_Clear();
                throw NeedsStandardEncoder{};
            }
            encoder.open_.push_back(container);
        }
        ~Nesting() {
            encoder_.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

      private:
        Encoder& encoder_;
    };

    void array(PyObject* seq) {
        const bool is_list = PyList_CheckExact(seq);
        auto size = [&] { return is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq); };
        if (size() == 0) {
            out += "[]";
            return;
        }
        Nesting nesting(*this, seq);
        nb::object keep = nb::borrow(seq);
        out += '[';
        for (Py_ssize_t i = 0; i < size(); ++i) {
            if (i) out += ", ";
            nb::object item = nb::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            value(item.ptr());
        }
        out += ']';
    }

    void object(PyObject* dict) {
        if (PyDict_GET_SIZE(dict) == 0) {
            out += "{}";
            return;
        }
        Nesting nesting(*this, dict);
        nb::object keep = nb::borrow(dict);
        out += '{';
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* item;
        bool first = true;
        while (PyDict_Next(dict, &pos, &key, &item)) {
            nb::object hold_key = nb::borrow(key), hold_item = nb::borrow(item);
            if (!first) out += ", ";
            member_key(key);
            out += ": ";
            value(item);
            first = false;
        }
        out += '}';
    }

    // The key as a quoted string; TypeError for keys of other types.
    void member_key(PyObject* key) {
        if (PyUnicode_Check(key)) {
            string(key);
        } else if (PyFloat_Check(key)) {
            out += '"';
            floating(key);
            out += '"';
        } else if (key == Py_True) {
            out += "\"true\"";
        } else if (key == Py_False) {
            out += "\"false\"";
        } else if (key == Py_None) {
            out += "\"null\"";
        } else if (PyLong_Check(key)) {
            out += '"';
            integer(key);
            out += '"';
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(key)->tp_name);
            throw nb::python_error();
        }
    }

    // int's own repr, also for subclasses (IntEnum members are numbers).
    void integer(PyObject* obj) {
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (!overflow) {
            if (small == -1 && PyErr_Occurred()) throw nb::python_error();
            char digits[24];
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, small);
            out.append(digits, end);
            return;
        }
        nb::object text = pyglue::check(PyLong_Type.tp_repr(obj));
        append_ascii(text.ptr());
    }

    // float's own repr; NaN and the infinities are not JSON.
    void floating(PyObject* obj) {
        const double number = PyFloat_AS_DOUBLE(obj);
        if (!std::isfinite(number)) raise(PyExc_ValueError, "Out of range float values are not JSON compliant");
        char* text = PyOS_double_to_string(number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw nb::python_error();
        out += text;
        PyMem_Free(text);
    }

    void append_ascii(PyObject* str) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(str, &size);
        if (!data) throw nb::python_error();
        out.append(data, static_cast<size_t>(size));
    }

    // A quoted string with everything outside printable ASCII escaped.
    void string(PyObject* str) {
        if (PyUnicode_READY(str) < 0) throw nb::python_error();
        const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
        out.reserve(out.size() + static_cast<size_t>(length) + 2);
        out += '"';
        switch (PyUnicode_KIND(str)) {
            case PyUnicode_1BYTE_KIND: characters(PyUnicode_1BYTE_DATA(str), length); break;
            case PyUnicode_2BYTE_KIND: characters(PyUnicode_2BYTE_DATA(str), length); break;
            default: characters(PyUnicode_4BYTE_DATA(str), length); break;
        }
        out += '"';
    }

    template <typename Unit>
    void characters(const Unit* data, Py_ssize_t length) {
        Py_ssize_t run = 0;  // start of the pending run of unescaped characters
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = data[i];
            if (c < 0x80 && kEscapes.letter[c] == 0) continue;
            flush_run(data, run, i);
            run = i + 1;
            escape(c);
        }
        flush_run(data, run, length);
    }

    template <typename Unit>
    void flush_run(const Unit* data, Py_ssize_t begin, Py_ssize_t end) {
        if constexpr (sizeof(Unit) == 1) {
            out.append(reinterpret_cast<const char*>(data + begin), static_cast<size_t>(end - begin));
        } else {
            for (Py_ssize_t i = begin; i < end; ++i) out += static_cast<char>(data[i]);
        }
    }

    void escape(Py_UCS4 c) {
        if (c < 0x80 && kEscapes.letter[c] != 'u') {
            out += '\\';
            out += kEscapes.letter[c];
        } else if (c >= 0x10000) {
            const Py_UCS4 v = c - 0x10000;
            unicode_escape(0xD800 | (v >> 10));
            unicode_escape(0xDC00 | (v & 0x3FF));
        } else {
            unicode_escape(c);
        }
    }

    void unicode_escape(Py_UCS4 unit) {
        const char text[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xF], kHexDigits[(unit >> 8) & 0xF],
                              kHexDigits[(unit >> 4) & 0xF], kHexDigits[unit & 0xF]};
        out.append(text, sizeof text);
    }

    // json's default(): TypeError naming the value's class.
    [[noreturn]] void unsupported(PyObject* obj) {
        nb::object name = nb::borrow(obj).attr("__class__").attr("__name__");
        PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", name.ptr());
        throw nb::python_error();
    }
};

std::string standard_dumps(nb::handle obj) {
    nb::object text = pyglue::stdlib_attr("json", "dumps")(obj, nb::arg("allow_nan") = false);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace

std::string dumps(nb::handle obj) {
    Encoder encoder;
    try {
        encoder.value(obj.ptr());
    } catch (const NeedsStandardEncoder&) {
        return standard_dumps(obj);
    }
    return std::move(encoder.out);
}

}  // namespace veldra::json
