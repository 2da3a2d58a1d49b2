// Knowledge search: one retrieval request over every known dataset, its
// chunks turned into Agno Documents. Server and transport failures are
// reported as one printed line and an empty result, never raised.
#include "client/answers.hpp"
#include "client/client.hpp"

#include "pyglue/args.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/kept.hpp"
#include "pyglue/module.hpp"
#include "pyglue/output.hpp"
#include "pyglue/visible_text.hpp"

namespace veldra::client {

using pyglue::check;
using pyglue::check_status;

namespace {

struct SearchNames {
    PyObject* content = pyglue::kept_str("content");
    PyObject* similarity = pyglue::kept_str("similarity");
    PyObject* id = pyglue::kept_str("id");
    PyObject* document_keyword = pyglue::kept_str("document_keyword");
    PyObject* empty = pyglue::kept_str("");
    // Keyword names of the Document call, in this order. Interned, so the
    // constructor matches them to its parameters by identity: other strings
    // are compared one parameter after another.
    PyObject* document_kwnames = pyglue::check(PyTuple_Pack(4, id, pyglue::kept_str("name"), content,
                                                            pyglue::kept_str("meta_data"))).release().ptr();
};

const SearchNames& names() {
    static const SearchNames& kept = pyglue::kept<SearchNames>();
    return kept;
}

bool is_dropped_key(PyObject* key) {
    const SearchNames& n = names();
    if (key == n.content || key == n.similarity) return true;
    if (!PyUnicode_Check(key)) return false;
    return PyUnicode_Compare(key, n.content) == 0 || PyUnicode_Compare(key, n.similarity) == 0;
}

// Every member of the chunk except "content" and "similarity", in its order.
// A dict is copied whole and the two removed: the copy clones the key table,
// far cheaper than inserting the members one by one.
nb::object chunk_metadata(nb::handle chunk) {
    const SearchNames& n = names();
    if (PyDict_Check(chunk.ptr())) {
        nb::object meta = check(PyDict_Copy(chunk.ptr()));
        for (PyObject* dropped : {n.content, n.similarity})
            if (PyDict_DelItem(meta.ptr(), dropped) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                PyErr_Clear();
            }
        return meta;
    }
    nb::object meta = check(PyDict_New());
    for (nb::handle item : chunk.attr("items")()) {
        nb::object key = item[0];
        if (!is_dropped_key(key.ptr())) meta[key] = item[1];
    }
    return meta;
}

nb::object chunk_value(nb::handle chunk, PyObject* key, PyObject* fallback) {
    if (PyDict_Check(chunk.ptr())) {
        PyObject* value = PyDict_GetItemWithError(chunk.ptr(), key);
        if (!value && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(value ? value : fallback);
    }
    return chunk.attr("get")(nb::handle(key), nb::handle(fallback));
}

nb::object document_of(nb::handle document_type, nb::handle chunk) {
    const SearchNames& n = names();
    nb::object meta = chunk_metadata(chunk);
    nb::object id = chunk_value(chunk, n.id, Py_None);
    nb::object name = chunk_value(chunk, n.document_keyword, n.empty);
    nb::object content = chunk_value(chunk, n.content, n.empty);
    PyObject* args[] = {nullptr, id.ptr(), name.ptr(), content.ptr(), meta.ptr()};
    return check(PyObject_Vectorcall(document_type.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     n.document_kwnames));
}

// The Documents of a retrieval answer, or an empty list after printing the
// server's refusal. Raises on anything unreadable.
nb::object documents_of(nb::handle response) {
    nb::object body = checked_json(response);
    nb::object code = member(body, "code", Py_None);
    if (differs_from_zero(code)) {
        nb::object message = member(body, "message", nb::str("Unknown error"));
        pyglue::print_line(nb::str("Veldra API error: ") + pyglue::visible_text(nb::str(message)));
        return nb::list();
    }
    nb::object data = member(body, "data", nb::dict());
    nb::object chunks = member(data, "chunks", nb::list());
    nb::object document_type = pyglue::this_module().attr("Document");
    nb::list documents;
    for (nb::handle chunk : chunks) documents.append(document_of(document_type, chunk));
    return documents;
}

// str(error) for the printed line; a broken __str__ still gives a line.
nb::object error_text(const nb::python_error& error) {
    PyObject* text = PyObject_Str(error.value().ptr());
    if (text) return nb::steal(text);
    PyErr_Clear();
    return nb::str(reinterpret_cast<PyObject*>(Py_TYPE(error.value().ptr()))).attr("__name__");
}

pyglue::Coroutine search_when_awaited(nb::object self, nb::object query, nb::object limit) {
    nb::object kb_ids = self.attr("kb_ids");
    Py_ssize_t count = PyObject_Size(kb_ids.ptr());
    if (count < 0) throw nb::python_error();
    if (count == 0) pyglue::raise_error(PyExc_ValueError, "请先指定 kb_names");

    // The dataset list is taken now: changes during the request do not alter it.
    nb::dict body;
    body["question"] = query;
    body["dataset_ids"] = check(PySequence_List(kb_ids.ptr()));
    body["top_k"] = limit;

    nb::object failure;
    try {
        nb::object request = self.attr("client").attr("post")("/api/v1/retrieval", nb::arg("json") = body);
        nb::object response = co_await pyglue::await_python(std::move(request));
        co_return documents_of(response);
    } catch (nb::python_error& error) {
        if (!pyglue::is_ordinary_error(error)) throw;
        failure = error_text(error);
    }
    pyglue::print_line(nb::str("Veldra search error: ") + pyglue::visible_text(nb::str(failure)));
    co_return nb::list();
}

void check_search_arguments(pyglue::Call& call) {
    pyglue::require_str(call.args[0], "query");
    pyglue::require_int(call.args[1], "limit");
    pyglue::require_optional_dict(call.args[2], "filters");
}

}  // namespace

nb::object search_sync(pyglue::Call& call) {
    check_search_arguments(call);
    pyglue::raise_error(PyExc_NotImplementedError, "请使用 async_search()");
}

nb::object search_async(pyglue::Call& call) {
    check_search_arguments(call);
    nb::object limit = nb::borrow(call.args[1]);
    return pyglue::to_python(search_when_awaited(nb::borrow(call.self), nb::borrow(call.args[0]), limit),
                             "Veldra.async_search");
}

}  // namespace veldra::client
