#include "construct.hpp"

#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <string>
#include <vector>

#include "pyglue/errors.hpp"
#include "pyglue/kept.hpp"
#include "pyglue/key_cache.hpp"
#include "pyglue/utf8.hpp"

namespace spawnlet::yaml {

namespace nb = nanobind;
using pyglue::check;
using pyglue::check_status;

namespace {

// Deepest chain of merge keys followed while flattening one mapping, and of
// "=" keys followed while reading a mapping as a scalar.
constexpr int kMaxChain = 1000;

// Merge keys copy pairs from mapping to mapping. Each key node is merged once
// into a mapping, so the copies follow the size of the result; this bounds
// results that would not fit in memory (2**25 merged pairs need about 2 GB of
// Python dicts).
constexpr std::size_t kMaxMergedPairs = std::size_t(1) << 25;

// Most places of a base-60 int that are worked out; more are refused, as
// yaml.safe_load refuses them (the big-number arithmetic grows with the
// square of their count).
constexpr Py_ssize_t kMaxBase60Places = 1000;

[[noreturn]] void raise_marked(std::string context, std::optional<Mark> context_mark, std::string problem,
                               std::optional<Mark> problem_mark) {
    MarkedError error(MarkedError::Stage::Constructor);
    error.context = std::move(context);
    error.context_mark = context_mark;
    error.problem = std::move(problem);
    error.problem_mark = problem_mark;
    throw error;
}

// Scalar text is UTF-8, except that "\ud800"-style escapes leave lone
// surrogates in it (encoded as UTF-8 would encode them), as PyYAML keeps them.
PyObject* new_str(std::string_view s) { return pyglue::new_str(s, pyglue::Utf8Policy::SurrogatePass); }
nb::object str_from(std::string_view s) { return pyglue::to_str(s, pyglue::Utf8Policy::SurrogatePass); }

// Keys of one kind of document repeat across documents (every agent.yaml
// has "name"): one cache for the process, its references kept for its life.
pyglue::KeyCache& key_cache = pyglue::kept<pyglue::KeyCache>();

std::string str_of_object(nb::handle o) {
    return pyglue::to_utf8(check(PyObject_Str(o.ptr())), pyglue::Utf8Policy::Strict);
}

// The pending exception's text, clearing it.
std::string take_error_text() {
    nb::python_error pending;
    return str_of_object(pending.value());
}

bool exception_pending_is(PyObject* kind) { return PyErr_ExceptionMatches(kind) != 0; }

// The helpers below use the C API only (no nanobind attribute lookups), so
// the reader also runs where nanobind's module machinery is not set up.
nb::object call_method(nb::handle object, const char* name) {
    return check(PyObject_CallMethod(object.ptr(), name, nullptr));
}

nb::object without_underscores(nb::handle s) { return check(PyObject_CallMethod(s.ptr(), "replace", "ss", "_", "")); }

// The safe loader lets some errors of Python's own operations through. They
// are raised here by the same operations, so their texts are the
// interpreter's own rather than copies.
[[noreturn]] void raise_pending() {
    if (!PyErr_Occurred()) throw std::logic_error("the operation was expected to raise");
    throw nb::python_error();
}

// hash([]): a merge key that is a collection.
[[noreturn]] void raise_unhashable_list() {
    nb::object list = check(PyList_New(0));
    PyObject_Hash(list.ptr());
    raise_pending();
}

// ''[0]: the int and float constructors look at the first character.
[[noreturn]] void raise_index_of_empty_str() {
    nb::object empty = pyglue::to_str("", pyglue::Utf8Policy::Strict);
    Py_XDECREF(PySequence_GetItem(empty.ptr(), 0));
    raise_pending();
}

// None.groupdict: the timestamp constructor's pattern did not match.
[[noreturn]] void raise_no_match() {
    Py_XDECREF(PyObject_GetAttrString(Py_None, "groupdict"));
    raise_pending();
}

// re.compile('').match([]): the timestamp constructor matches its pattern on
// a mapping's list of pairs ("!!timestamp {=: ...}").
[[noreturn]] void raise_match_on_list() {
    nb::object re = check(PyImport_ImportModule("re"));
    nb::object pattern = check(PyObject_CallMethod(re.ptr(), "compile", "s", ""));
    nb::object list = check(PyList_New(0));
    Py_XDECREF(PyObject_CallMethod(pattern.ptr(), "match", "O", list.ptr()));
    raise_pending();
}

class Constructor {
  public:
    explicit Constructor(Document& doc) : doc_(doc) {
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) throw nb::python_error();
        }
        // With merge keys in the document, pairs of one mapping get copied into
        // others, so any node may be reached twice: remember every object.
        cache_all_ = false;
        for (const Node& node : doc_.nodes)
            if (node.tag == Tag::Merge) {
                cache_all_ = true;
                break;
            }
        cache_.assign(doc_.nodes.size(), nullptr);
    }

    ~Constructor() {
        for (PyObject* o : cache_) Py_XDECREF(o);
    }

    nb::object run() {
        if (!doc_.root) return nb::none();
        nb::object root = object_of(*doc_.root, false);
        // Collections are created empty and filled in creation order, so a
        // node can refer to its own ancestors (recursive structures).
        while (!queue_.empty()) {
            auto [object, id] = std::move(queue_.front());
            queue_.pop_front();
            fill(object, id);
        }
        return root;
    }

  private:
    Node& node(NodeId id) { return doc_.nodes[id]; }
    NodeId child(const Node& n, std::size_t i) const { return doc_.children[n.first + i]; }

    // construct_object: the node's object, made once per node.
    nb::object object_of(NodeId id, bool as_key) {
        if (PyObject* cached = cache_[id]) return nb::borrow(cached);
        nb::object result;
        switch (node(id).tag) {
            case Tag::Seq:
            case Tag::Omap:
            case Tag::Pairs:
                result = check(PyList_New(0));
                queue_.emplace_back(result, id);
                break;
            case Tag::Map:
                result = check(PyDict_New());
                queue_.emplace_back(result, id);
                break;
            case Tag::Set:
                result = check(PySet_New(nullptr));
                queue_.emplace_back(result, id);
                break;
            case Tag::Merge:
            case Tag::Value:
            case Tag::Other:
                undefined(id);
            default:
                result = scalar_object(id, as_key);
                break;
        }
        if (cache_all_ || node(id).shared) cache_[id] = result.inc_ref().ptr();
        return result;
    }

    [[noreturn]] void undefined(NodeId id) {
        nb::object tag = str_from(doc_.tag_name(node(id)));
        std::string repr = pyglue::to_utf8(check(PyObject_Repr(tag.ptr())), pyglue::Utf8Policy::Strict);
        raise_marked({}, std::nullopt, "could not determine a constructor for the tag " + repr, node(id).start);
    }

    void fill(nb::handle object, NodeId id) {
        switch (node(id).tag) {
            case Tag::Seq: fill_sequence(object, id); break;
            case Tag::Map: fill_mapping(object, id, false); break;
            case Tag::Set: fill_mapping(object, id, true); break;
            case Tag::Omap: fill_pairs(object, id, "while constructing an ordered map"); break;
            case Tag::Pairs: fill_pairs(object, id, "while constructing pairs"); break;
            default: break;
        }
    }

    void fill_sequence(nb::handle list, NodeId id) {
        if (node(id).kind != Kind::Sequence)
            raise_marked({}, std::nullopt,
                         "expected a sequence node, but found " + std::string(kind_name(node(id).kind)),
                         node(id).start);
        for (std::size_t i = 0; i < node(id).count; ++i) {
            nb::object item = object_of(child(node(id), i), false);
            check_status(PyList_Append(list.ptr(), item.ptr()));
        }
    }

    void fill_mapping(nb::handle target, NodeId id, bool as_set) {
        if (node(id).kind != Kind::Mapping)
            raise_marked({}, std::nullopt,
                         "expected a mapping node, but found " + std::string(kind_name(node(id).kind)),
                         node(id).start);
        flatten(id, 0);
        for (std::size_t i = 0; i < node(id).count; ++i) {
            NodeId key_id = child(node(id), 2 * i);
            NodeId value_id = child(node(id), 2 * i + 1);
            nb::object key = object_of(key_id, true);
            if (PyList_CheckExact(key.ptr()) || PyDict_CheckExact(key.ptr()) || PySet_CheckExact(key.ptr()))
                raise_marked("while constructing a mapping", node(id).start, "found unhashable key",
                             node(key_id).start);
            nb::object value = object_of(value_id, false);
            if (as_set)
                check_status(PySet_Add(target.ptr(), key.ptr()));
            else
                check_status(PyDict_SetItem(target.ptr(), key.ptr(), value.ptr()));
        }
    }

    void fill_pairs(nb::handle list, NodeId id, const char* context) {
        const Node& n = node(id);
        if (n.kind != Kind::Sequence)
            raise_marked(context, n.start, "expected a sequence, but found " + std::string(kind_name(n.kind)),
                         n.start);
        for (std::size_t i = 0; i < node(id).count; ++i) {
            const Node& sub = node(child(node(id), i));
            if (sub.kind != Kind::Mapping)
                raise_marked(context, node(id).start,
                             "expected a mapping of length 1, but found " + std::string(kind_name(sub.kind)),
                             sub.start);
            if (sub.count != 1)
                raise_marked(context, node(id).start,
                             "expected a single mapping item, but found " + std::to_string(sub.count) + " items",
                             sub.start);
            NodeId key_id = child(sub, 0), value_id = child(sub, 1);
            nb::object key = object_of(key_id, false);
            nb::object value = object_of(value_id, false);
            nb::object pair = check(PyTuple_Pack(2, key.ptr(), value.ptr()));
            check_status(PyList_Append(list.ptr(), pair.ptr()));
        }
    }

    // Replaces the merge keys of a mapping by the pairs they bring in, once
    // per mapping: one merge key per key text (the last one), the mappings of
    // a merge list taken from the end, and each key node merged once (so
    // merging the same mapping twice costs nothing more). Merged pairs come
    // first, so explicit keys win; "=" keys become plain strings. Mutates the
    // graph, as the flattening it mirrors mutates the nodes.
    void flatten(NodeId id, int depth) {
        if (node(id).flattened) return;
        if (depth > kMaxChain)
            raise_marked("while constructing a mapping", node(id).start,
                         "found merge keys nested deeper than " + std::to_string(kMaxChain) + " levels",
                         node(id).start);
        bool has_merge = false;
        for (std::size_t i = 0; i < node(id).count; ++i) {
            Node& key = node(child(node(id), 2 * i));
            if (key.tag == Tag::Value) key.tag = Tag::Str;
            has_merge = has_merge || key.tag == Tag::Merge;
        }
        if (!has_merge) {
            node(id).flattened = true;
            return;
        }
        std::vector<NodeId> own;  // key, value, key, value...
        std::vector<std::pair<NodeId, NodeId>> merges;  // in order of each key text's first use
        for (std::size_t i = 0; i < node(id).count; ++i) {
            NodeId key_id = child(node(id), 2 * i), value_id = child(node(id), 2 * i + 1);
            if (node(key_id).tag != Tag::Merge) {
                own.insert(own.end(), {key_id, value_id});
                continue;
            }
            // A merge key is told apart by its text; a collection's nodes
            // are a list there, which cannot be hashed.
            if (node(key_id).kind != Kind::Scalar) raise_unhashable_list();
            auto same_text = [&](const auto& merge) { return doc_.scalar(node(merge.first)) == doc_.scalar(node(key_id)); };
            auto it = std::find_if(merges.begin(), merges.end(), same_text);
            if (it == merges.end())
                merges.emplace_back(key_id, value_id);
            else
                *it = {key_id, value_id};
        }
        // Without its merge keys from here on: a mapping that merges itself
        // gets its own pairs.
        std::copy(own.begin(), own.end(), doc_.children.begin() + std::ptrdiff_t(node(id).first));
        node(id).count = own.size() / 2;

        std::vector<NodeId> merged;
        std::unordered_set<NodeId> seen_keys;
        auto merge_items = [&](NodeId mapping) {
            flatten(mapping, depth + 1);
            const Node& m = node(mapping);
            for (std::size_t i = 0; i < m.count; ++i) {
                NodeId key = child(m, 2 * i);
                if (seen_keys.insert(key).second) merged.insert(merged.end(), {key, child(m, 2 * i + 1)});
            }
        };
        for (const auto& [key_id, value_id] : merges) {
            const Node& value = node(value_id);
            if (value.kind == Kind::Mapping) {
                merge_items(value_id);
            } else if (value.kind == Kind::Sequence) {
                for (std::size_t i = value.count; i-- > 0;) {
                    NodeId sub = child(node(value_id), i);
                    if (node(sub).kind != Kind::Mapping)
                        raise_marked("while constructing a mapping", node(id).start,
                                     "expected a mapping for merging, but found " +
                                         std::string(kind_name(node(sub).kind)),
                                     node(sub).start);
                    merge_items(sub);
                }
            } else {
                raise_marked("while constructing a mapping", node(id).start,
                             "expected a mapping or list of mappings for merging, but found " +
                                 std::string(kind_name(value.kind)),
                             value.start);
            }
        }
        merged_pairs_ += merged.size() / 2;
        if (merged_pairs_ > kMaxMergedPairs)
            raise_marked("while constructing a mapping", node(id).start,
                         "found merge keys that bring in more than " + std::to_string(kMaxMergedPairs) + " pairs",
                         node(id).start);
        // The node's pairs become merged + own, in a fresh range.
        merged.insert(merged.end(), own.begin(), own.end());
        Node& n = node(id);
        n.first = doc_.children.size();
        n.count = merged.size() / 2;
        n.flattened = true;
        doc_.children.insert(doc_.children.end(), merged.begin(), merged.end());
    }

    // construct_scalar: a mapping stands for the value under its "=" key.
    NodeId scalar_source(NodeId id) {
        NodeId current = id;
        for (int steps = 0; node(current).kind == Kind::Mapping; ++steps) {
            if (steps > kMaxChain)
                raise_marked({}, std::nullopt, "found a recursive chain of '=' keys", node(id).start);
            const Node& n = node(current);
            std::optional<NodeId> value;
            for (std::size_t i = 0; i < n.count; ++i)
                if (node(child(n, 2 * i)).tag == Tag::Value) {
                    value = child(n, 2 * i + 1);
                    break;
                }
            if (!value) break;
            current = *value;
        }
        if (node(current).kind != Kind::Scalar)
            raise_marked({}, std::nullopt,
                         "expected a scalar node, but found " + std::string(kind_name(node(current).kind)),
                         node(current).start);
        return current;
    }

    nb::object scalar_object(NodeId id, bool as_key) {
        const NodeId source = scalar_source(id);
        const std::string_view text = doc_.scalar(node(source));
        const bool plain_form = source == id && node(id).plain_form;
        switch (node(id).tag) {
            case Tag::Str:
                return as_key ? check(key_cache.get(text, new_str)) : str_from(text);
            case Tag::Null:
                return nb::none();
            case Tag::Bool:
                if (plain_form) return nb::bool_(implicit_bool(text));
                return general_bool(text);
            case Tag::Int:
                if (plain_form)
                    if (auto v = implicit_int(text)) return check(PyLong_FromLongLong(*v));
                return general_int(text, node(id).start);
            case Tag::Float:
                if (plain_form)
                    if (auto v = implicit_float(text)) return *v != *v ? shared_nan() : check(PyFloat_FromDouble(*v));
                return general_float(text);
            case Tag::Binary:
                return binary(text, node(id).start);
            case Tag::Timestamp:
                if (source != id) raise_match_on_list();
                return timestamp(text);
            default:
                break;
        }
        undefined(id);
    }

    // Text tests on Python strings (which may hold lone surrogates from
    // "\ud800" escapes, so they are not turned back into UTF-8).
    static bool equals(nb::handle s, const char* ascii) { return PyUnicode_CompareWithASCIIString(s.ptr(), ascii) == 0; }
    static bool starts_with(nb::handle s, const char* ascii) {
        nb::object prefix = pyglue::to_str(ascii, pyglue::Utf8Policy::Strict);
        return pyglue::check_status(int(PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1))) == 1;
    }
    static bool contains_colon(nb::handle s) {
        return PyUnicode_FindChar(s.ptr(), ':', 0, PyUnicode_GET_LENGTH(s.ptr()), 1) >= 0;
    }

    static nb::object general_bool(std::string_view text) {
        nb::object lowered = call_method(str_from(text), "lower");
        for (const char* word : {"yes", "true", "on"})
            if (equals(lowered, word)) return nb::bool_(true);
        for (const char* word : {"no", "false", "off"})
            if (equals(lowered, word)) return nb::bool_(false);
        pyglue::raise_error(PyExc_KeyError, lowered);
    }

    // The int constructor step by step on Python strings, so that every odd
    // explicit value ("!!int 0o17", "!!int ' 12'") gets int()'s own answer.
    static nb::object general_int(std::string_view text, Mark mark) {
        nb::object value = without_underscores(str_from(text));
        auto [sign, rest] = split_sign(value);
        if (equals(rest, "0")) return nb::int_(0);
        nb::object result;
        if (starts_with(rest, "0b")) {
            result = parse_int(check(PyUnicode_Substring(rest.ptr(), 2, PY_SSIZE_T_MAX)), 2);
        } else if (starts_with(rest, "0x")) {
            result = parse_int(check(PyUnicode_Substring(rest.ptr(), 2, PY_SSIZE_T_MAX)), 16);
        } else if (PyUnicode_GET_LENGTH(rest.ptr()) == 0) {
            raise_index_of_empty_str();
        } else if (PyUnicode_READ_CHAR(rest.ptr(), 0) == '0') {
            result = parse_int(rest, 8);
        } else if (contains_colon(rest)) {
            const Py_ssize_t colons = PyUnicode_Count(rest.ptr(), nb::str(":").ptr(), 0, PY_SSIZE_T_MAX);
            if (colons < 0) throw nb::python_error();
            if (colons >= kMaxBase60Places)
                raise_marked("while constructing a sexagesimal int", mark,
                             "exceeded maximum (" + std::to_string(kMaxBase60Places) + ") places", std::nullopt);
            result = sexagesimal(rest, [](nb::handle part) { return parse_int(part, 10); }, nb::int_(0));
        } else {
            result = parse_int(rest, 10);
        }
        return sign < 0 ? check(PyNumber_Negative(result.ptr())) : result;
    }

    // PyYAML gives the same float object for every NaN it reads, so NaN
    // keys of one mapping are one key; one object kept for the process.
    static nb::object shared_nan() {
        static PyObject* nan = nullptr;
        if (!nan) nan = check(PyFloat_FromDouble(float_nan())).release().ptr();
        return nb::borrow(nan);
    }

    static nb::object general_float(std::string_view text) {
        nb::object value = call_method(without_underscores(str_from(text)), "lower");
        auto [sign, rest] = split_sign(value);
        if (equals(rest, ".inf")) return nb::float_(sign * float_infinity());
        if (equals(rest, ".nan")) return shared_nan();
        nb::object result;
        if (contains_colon(rest))
            result = sexagesimal(rest, [](nb::handle part) { return check(PyFloat_FromString(part.ptr())); },
                                 nb::float_(0.0));
        else
            result = check(PyFloat_FromString(rest.ptr()));
        return sign < 0 ? check(PyNumber_Multiply(nb::int_(-1).ptr(), result.ptr())) : result;
    }

    // The leading sign of a str, and the str without it (IndexError if empty).
    static std::pair<int, nb::object> split_sign(nb::handle value) {
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0) raise_index_of_empty_str();
        Py_UCS4 first = PyUnicode_READ_CHAR(value.ptr(), 0);
        int sign = first == '-' ? -1 : 1;
        if (first == '-' || first == '+')
            return {sign, check(PyUnicode_Substring(value.ptr(), 1, PY_SSIZE_T_MAX))};
        return {sign, nb::borrow(value)};
    }

    static nb::object parse_int(nb::handle s, int base) { return check(PyLong_FromUnicodeObject(s.ptr(), base)); }

    // Base-60 digits, the rightmost weighing 1, in the constructor's own
    // order of operations (value += digit * base; base *= 60).
    template <class Parse>
    static nb::object sexagesimal(nb::handle s, Parse parse, nb::object zero) {
        nb::object colon = pyglue::to_str(":", pyglue::Utf8Policy::Strict);
        nb::object parts = check(PyUnicode_Split(s.ptr(), colon.ptr(), -1));
        std::vector<nb::object> digits;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(parts.ptr()); i < n; ++i)
            digits.push_back(parse(PyList_GET_ITEM(parts.ptr(), i)));
        nb::object value = zero;
        nb::object base = nb::int_(1);
        nb::object sixty = nb::int_(60);
        for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
            nb::object term = check(PyNumber_Multiply(it->ptr(), base.ptr()));
            value = check(PyNumber_Add(value.ptr(), term.ptr()));
            base = check(PyNumber_Multiply(base.ptr(), sixty.ptr()));
        }
        return value;
    }

    static nb::object binary(std::string_view text, Mark mark) {
        nb::object s = str_from(text);
        PyObject* ascii = PyUnicode_AsASCIIString(s.ptr());
        if (!ascii) {
            if (!exception_pending_is(PyExc_UnicodeEncodeError)) throw nb::python_error();
            raise_marked({}, std::nullopt, "failed to convert base64 data into ascii: " + take_error_text(), mark);
        }
        nb::object data = nb::steal(ascii);
        nb::object binascii = check(PyImport_ImportModule("binascii"));
        nb::object error_type = check(PyObject_GetAttrString(binascii.ptr(), "Error"));
        nb::object decode = check(PyObject_GetAttrString(binascii.ptr(), "a2b_base64"));
        PyObject* decoded = PyObject_CallOneArg(decode.ptr(), data.ptr());
        if (!decoded) {
            if (!exception_pending_is(error_type.ptr())) throw nb::python_error();
            raise_marked({}, std::nullopt, "failed to decode base64 data: " + take_error_text(), mark);
        }
        return nb::steal(decoded);
    }

    static nb::object timestamp(std::string_view text) {
        std::optional<Timestamp> ts = match_timestamp(text);
        if (!ts) raise_no_match();
        if (!ts->has_time) return check(PyDate_FromDate(ts->year, ts->month, ts->day));
        nb::object zone = nb::none();
        if (ts->zone == Timestamp::Zone::Utc) {
            zone = nb::borrow(PyDateTime_TimeZone_UTC);
        } else if (ts->zone == Timestamp::Zone::Offset) {
            nb::object delta = check(PyDelta_FromDSU(0, ts->offset_seconds, 0));
            zone = check(PyTimeZone_FromOffset(delta.ptr()));
        }
        return check(PyDateTimeAPI->DateTime_FromDateAndTime(ts->year, ts->month, ts->day, ts->hour, ts->minute,
                                                             ts->second, ts->microsecond, zone.ptr(),
                                                             PyDateTimeAPI->DateTimeType));
    }

    Document& doc_;
    std::size_t merged_pairs_ = 0;
    bool cache_all_ = false;
    std::vector<PyObject*> cache_;  // strong references, per node
    std::deque<std::pair<nb::object, NodeId>> queue_;
};

}  // namespace

nb::object construct_document(Document& doc) { return Constructor(doc).run(); }

}  // namespace spawnlet::yaml
