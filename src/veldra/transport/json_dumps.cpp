// Python objects → JSON text, as json.dumps(obj, allow_nan=False) writes it:
// separators ", " and ": ", non-ASCII escaped, keys converted from int, float,
// bool and None, circular references refused.
//
// The plain types are written here directly. Subclasses of dict, list and
// tuple may change how they iterate, so a value holding one is handed whole to
// json.dumps, as is one nested deeper than the recursion limit allows here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/utf8.hpp"
#include "transport/json.hpp"

namespace veldra::json {
namespace {

namespace nb = nanobind;

// Thrown by the encoder when json.dumps must write the whole value.
struct NeedsStandardEncoder {};

// Containers nested deeper than this are left to json.dumps, which keeps the
// C stack of this encoder bounded whatever the recursion limit is.
constexpr size_t kMaxNativeDepth = 2000;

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

// A growing output buffer written through raw pointers: room(n) makes space
// for n bytes, the caller writes up to n and reports where it stopped.
class Output {
  public:
    char* room(size_t n) {
        if (n > buffer_.size() - size_) grow(n);
        return buffer_.data() + size_;
    }
    void advance_to(const char* end) { size_ = static_cast<size_t>(end - buffer_.data()); }
    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        size_ += text.size();
    }
    std::string take() && {
        buffer_.resize(size_);
        return std::move(buffer_);
    }

  private:
    void grow(size_t n) { buffer_.resize(std::max(buffer_.size() * 2, size_ + n)); }

    std::string buffer_ = std::string(256, '\0');
    size_t size_ = 0;
};

// repr() of a finite float: the shortest digits that read back as the same
// double, laid out as Python lays them out (exponent form below 1e-4 and from
// 1e16 up, at least two exponent digits, ".0" on whole numbers). Needs 32 bytes.
char* write_float(char* p, double number) {
    char text[32];
    const auto [text_end, ec] = std::to_chars(text, text + sizeof text, number, std::chars_format::scientific);
    const char* s = text;
    if (*s == '-') *p++ = *s++;
    char digits[20];
    int count = 0;
    digits[count++] = *s++;
    if (*s == '.') {
        for (++s; *s != 'e'; ++s) digits[count++] = *s;
    }
    ++s;  // 'e'
    const bool negative_exponent = *s == '-';
    int exponent = 0;
    std::from_chars(s + 1, text_end, exponent);
    if (negative_exponent) exponent = -exponent;
    const int point = exponent + 1;  // digits are 0.d1d2... times 10**point

    if (point <= -4 || point > 16) {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            p = std::copy(digits + 1, digits + count, p);
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *p++ = '0';
        return std::to_chars(p, p + 4, magnitude).ptr;
    }
    if (point <= 0) {
        *p++ = '0';
        *p++ = '.';
        p = std::fill_n(p, -point, '0');
        return std::copy(digits, digits + count, p);
    }
    if (point < count) {
        p = std::copy(digits, digits + point, p);
        *p++ = '.';
        return std::copy(digits + point, digits + count, p);
    }
    p = std::copy(digits, digits + count, p);
    p = std::fill_n(p, point - count, '0');
    *p++ = '.';
    *p++ = '0';
    return p;
}

class Encoder {
  public:
    Output out;

    void value(PyObject* obj) {
        if (obj == Py_None) {
            out.put("null");
        } else if (obj == Py_True) {
            out.put("true");
        } else if (obj == Py_False) {
            out.put("false");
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
                if (open == container) pyglue::raise_error(PyExc_ValueError, "Circular reference detected");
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
            out.put("[]");
            return;
        }
        Nesting nesting(*this, seq);
        nb::object keep = nb::borrow(seq);
        out.put('[');
        for (Py_ssize_t i = 0; i < size(); ++i) {
            if (i) out.put(", ");
            nb::object item = nb::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            value(item.ptr());
        }
        out.put(']');
    }

    void object(PyObject* dict) {
        if (PyDict_GET_SIZE(dict) == 0) {
            out.put("{}");
            return;
        }
        Nesting nesting(*this, dict);
        nb::object keep = nb::borrow(dict);
        out.put('{');
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* item;
        bool first = true;
        while (PyDict_Next(dict, &pos, &key, &item)) {
            nb::object hold_key = nb::borrow(key), hold_item = nb::borrow(item);
            if (!first) out.put(", ");
            member_key(key);
            out.put(": ");
            value(item);
            first = false;
        }
        out.put('}');
    }

    // The key as a quoted string; TypeError for keys of other types.
    void member_key(PyObject* key) {
        if (PyUnicode_Check(key)) {
            string(key);
        } else if (PyFloat_Check(key)) {
            out.put('"');
            floating(key);
            out.put('"');
        } else if (key == Py_True) {
            out.put("\"true\"");
        } else if (key == Py_False) {
            out.put("\"false\"");
        } else if (key == Py_None) {
            out.put("\"null\"");
        } else if (PyLong_Check(key)) {
            out.put('"');
            integer(key);
            out.put('"');
        } else {
            // json's C encoder's words, the type name cut at 100 characters.
            pyglue::raise_error(PyExc_TypeError,
                                pyglue::check(PyUnicode_FromFormat(
                                    "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(key)->tp_name)));
        }
    }

    // int's own repr, also for subclasses (IntEnum members are numbers).
    void integer(PyObject* obj) {
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (!overflow) {
            if (small == -1 && PyErr_Occurred()) throw nb::python_error();
            char* p = out.room(24);
            out.advance_to(std::to_chars(p, p + 24, small).ptr);
            return;
        }
        nb::object text = pyglue::check(PyLong_Type.tp_repr(obj));
        out.put(pyglue::utf8_view(text));
    }

    // float's own repr, also for subclasses; NaN and the infinities are not JSON.
    void floating(PyObject* obj) {
        const double number = PyFloat_AS_DOUBLE(obj);
        if (!std::isfinite(number)) {
#if PY_VERSION_HEX >= 0x030C0000
            // From 3.12 on json names the value, through its repr.
            pyglue::raise_error(PyExc_ValueError, pyglue::check(PyUnicode_FromFormat(
                                                      "Out of range float values are not JSON compliant: %R", obj)));
#else
            pyglue::raise_error(PyExc_ValueError, "Out of range float values are not JSON compliant");
#endif
        }
        out.advance_to(write_float(out.room(32), number));
    }

    // A quoted string with everything outside printable ASCII escaped. Room is
    // made for the worst case up front: 6 bytes per character (12 for one
    // beyond the BMP, which needs a surrogate pair).
    void string(PyObject* str) {
        if (PyUnicode_READY(str) < 0) throw nb::python_error();
        const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
        const int kind = PyUnicode_KIND(str);
        char* p = out.room(length * (kind == PyUnicode_4BYTE_KIND ? 12 : 6) + 2);
        *p++ = '"';
        switch (kind) {
            case PyUnicode_1BYTE_KIND: p = characters(p, PyUnicode_1BYTE_DATA(str), length); break;
            case PyUnicode_2BYTE_KIND: p = characters(p, PyUnicode_2BYTE_DATA(str), length); break;
            default: p = characters(p, PyUnicode_4BYTE_DATA(str), length); break;
        }
        *p++ = '"';
        out.advance_to(p);
    }

    template <typename Unit>
    static char* characters(char* p, const Unit* data, size_t length) {
        size_t run = 0;  // start of the pending run of characters written as themselves
        for (size_t i = 0; i < length; ++i) {
            const Py_UCS4 c = data[i];
            if (c < 0x80 && kEscapes.letter[c] == 0) continue;
            p = copy_run(p, data + run, data + i);
            run = i + 1;
            p = escape(p, c);
        }
        return copy_run(p, data + run, data + length);
    }

    template <typename Unit>
    static char* copy_run(char* p, const Unit* begin, const Unit* end) {
        if constexpr (sizeof(Unit) == 1) {
            std::memcpy(p, begin, static_cast<size_t>(end - begin));
            return p + (end - begin);
        } else {
            for (; begin != end; ++begin) *p++ = static_cast<char>(*begin);
            return p;
        }
    }

    static char* escape(char* p, Py_UCS4 c) {
        if (c < 0x80 && kEscapes.letter[c] != 'u') {
            *p++ = '\\';
            *p++ = kEscapes.letter[c];
            return p;
        }
        if (c >= 0x10000) {
            const Py_UCS4 v = c - 0x10000;
            p = unicode_escape(p, 0xD800 | (v >> 10));
            return unicode_escape(p, 0xDC00 | (v & 0x3FF));
        }
        return unicode_escape(p, c);
    }

    static char* unicode_escape(char* p, Py_UCS4 unit) {
        *p++ = '\\';
        *p++ = 'u';
        *p++ = kHexDigits[(unit >> 12) & 0xF];
        *p++ = kHexDigits[(unit >> 8) & 0xF];
        *p++ = kHexDigits[(unit >> 4) & 0xF];
        *p++ = kHexDigits[unit & 0xF];
        return p;
    }

    // json's default(): TypeError naming the value's class.
    [[noreturn]] void unsupported(PyObject* obj) {
        nb::object name = nb::borrow(obj).attr("__class__").attr("__name__");
        pyglue::raise_error(PyExc_TypeError,
                            pyglue::check(PyUnicode_FromFormat("Object of type %S is not JSON serializable", name.ptr())));
    }
};

std::string standard_dumps(nb::handle obj) {
    nb::object text = pyglue::stdlib_attr("json", "dumps")(obj, nb::arg("allow_nan") = false);
    return pyglue::to_utf8(text, pyglue::Utf8Policy::Strict);
}

}  // namespace

std::string dumps(nb::handle obj) {
    Encoder encoder;
    try {
        encoder.value(obj.ptr());
    } catch (const NeedsStandardEncoder&) {
        return standard_dumps(obj);
    }
    return std::move(encoder.out).take();
}

}  // namespace veldra::json
