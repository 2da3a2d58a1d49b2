// Veldra: the knowledge-base client, an Agno VectorDb.
//
// The class is made the way Python makes a subclass of an ABC: a namespace of
// native methods handed to VectorDb's metaclass. This file holds the class,
// its constructor with the dataset-name resolution, and the parts of the
// VectorDb interface that answer locally; search.cpp and server_ops.cpp hold
// the members that talk to the server.
#include "client/client.hpp"

#include "client/answers.hpp"
#include "pyglue/args.hpp"
#include "pyglue/callable.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/module.hpp"
#include "pyglue/utf8.hpp"
#include "registration.hpp"
#include "transport/wire.hpp"

namespace veldra::client {

using pyglue::check;
using pyglue::check_status;
using pyglue::arg;
using pyglue::Call;
using pyglue::Callable;
using pyglue::kwonly;

namespace {

// Becomes `__module__` of the class and is handed to each callable made for it.
constexpr const char* module_name = "ops_know.veldra";
constexpr const char* default_url = "https://localhost:9380";

// The URL text with any "user:password@" part removed.
nb::object url_without_userinfo(nb::handle url) {
    const std::string scrubbed = wire::scrub_userinfo(pyglue::utf8_view(url));
    return pyglue::to_str(scrubbed, pyglue::Utf8Policy::Strict);
}

// {"Authorization": "Bearer " + str(api_key)}.
nb::dict authorization_headers(nb::handle api_key) {
    nb::dict headers;
    headers["Authorization"] = nb::str("Bearer ") + nb::str(api_key);
    return headers;
}

// --- construction and name resolution ------------------------------------------

void set(nb::handle self, const char* name, nb::handle value) {
    check_status(PyObject_SetAttrString(self.ptr(), name, value.ptr()));
}

// Runs `__init__`: the argument checks come first, so a rejected call leaves no attribute set. The
// attributes follow, and name resolution comes last because it reads base_url, api_key and timeout
// back from self and appends to kb_ids.
nb::object construct(Call& call) {
    nb::handle self = call.self;
    nb::handle kb_names = call[0];
    nb::handle url = call[1];
    nb::handle api_key = call[2];
    nb::handle timeout = call[3];
    pyglue::require_list(kb_names, "kb_names");
    pyglue::require_optional_str(url, "url");
    pyglue::require_optional_str(api_key, "api_key");
    pyglue::require_int(timeout, "timeout");
    // The sessions refuse a limit of zero or less too, but their message
    // offers None, which this argument does not take.
    if (check_status(PyObject_RichCompareBool(timeout.ptr(), nb::int_(0).ptr(), Py_LE)) == 1)
        pyglue::raise_error(PyExc_ValueError, "timeout must be a positive number of seconds");

    // The base initialiser gets the further keyword arguments and nothing else.
    nb::object base_init = pyglue::this_module().attr("VectorDb").attr("__init__");
    // `__init__` is fetched from the class, not from an instance, so self has to be passed
    // explicitly as the first positional argument.
    nb::object positional = nb::make_tuple(self);
    check(PyObject_Call(base_init.ptr(), positional.ptr(), call.extra_keywords.ptr()));

    // None and "" both select the default; the None test stands first because the length call
    // needs a str.
    nb::str chosen = url.is_none() || PyUnicode_GetLength(url.ptr()) == 0 ? nb::str(default_url)
                                                                           : nb::borrow<nb::str>(url);
    nb::object base_url = chosen.attr("rstrip")("/");
    set(self, "base_url", base_url);
    set(self, "api_key", api_key);
    set(self, "kb_ids", nb::list());
    set(self, "timeout", timeout);
    // Zero keep-alive connections: every request opens its own connection.
    nb::object session = pyglue::this_module().attr("AsyncSession")(
        nb::arg("base_url") = base_url, nb::arg("headers") = authorization_headers(api_key),
        nb::arg("timeout") = timeout, nb::arg("max_keepalive_connections") = 0);
    set(self, "client", session);

    // Called through the attribute, so a subclass may override it. Ordinary lookup failures end
    // inside it, and the constructor then succeeds with the ids found so far, possibly none.
    self.attr("_resolve_kb_ids")(kb_names);
    return nb::none();
}

// Looks up the names in list order over a temporary synchronous session and appends each id to
// self.kb_ids. The list is not cleared first and duplicates are not filtered: a second call adds
// to it, and a name given twice can add its id twice.
nb::object resolve_kb_ids(Call& call) {
    nb::handle self = call.self;
    nb::handle kb_names = call.args[0];
    pyglue::require_list(kb_names, "kb_names");
    nb::object session;
    try {
        session = pyglue::this_module().attr("Session")(nb::arg("base_url") = self.attr("base_url"),
                                              nb::arg("headers") = authorization_headers(self.attr("api_key")),
                                              nb::arg("timeout") = self.attr("timeout"));
        // Fetched from self once, before the loop, so an overriding method is used for all the
        // names.
        nb::object find = self.attr("_find_kb_id_by_name");
        for (nb::handle name : kb_names) {
            nb::object found = find(session, name);
            // None, a value that is not a str, and "" add nothing; the loop goes on with the next
            // name.
            if (PyUnicode_Check(found.ptr()) && PyUnicode_GetLength(found.ptr()) > 0)
                self.attr("kb_ids").attr("append")(found);
        }
        // Moved out before closing, so that if close itself raises, the handler below finds
        // `session` empty and does not close the same session again.
        nb::object finished = std::move(session);
        finished.attr("close")();
    } catch (nb::python_error& error) {
        // Resolution never fails: it just stops where the error happened.
        pyglue::close_quietly(session);
        // The session is closed before this test, so errors that go on to the caller do not leave
        // it open either.
        if (!pyglue::is_ordinary_error(error)) throw;
    }
    return nb::none();
}

// Asks for the first page of datasets filtered by name and takes the id of the first entry,
// relying on the server's filter for the match. Returns None when there is no usable answer, which
// resolve_kb_ids skips.
nb::object find_kb_id_by_name(Call& call) {
    nb::handle session = call.args[0];
    nb::handle name = call.args[1];
    pyglue::require_str(name, "name");
    try {
        nb::dict params;
        params["page"] = 1;
        params["page_size"] = 30;
        params["name"] = name;
        nb::object body = checked_json(session.attr("get")("/api/v1/datasets", nb::arg("params") = params));
        // A missing code reads as None, and None != 0 holds in Python, so an answer without a code
        // counts as a refusal.
        if (differs_from_zero(member(body, "code", Py_None))) return nb::none();
        // A missing count reads as 0, so such an answer ends here, before "data" is indexed.
        if (!differs_from_zero(member(body, "total_datasets", nb::int_(0)))) return nb::none();
        nb::object data = body["data"];
        nb::object first = data[nb::int_(0)];
        nb::object id = member(first, "id", Py_None);
        if (id.is_none() || PyUnicode_Check(id.ptr())) return id;
        return nb::none();  // an id that is not text is no id
    } catch (nb::python_error& error) {
        // A bad status, unreadable JSON or a missing "data" costs only this one name: the caller
        // gets None and tries the next.
        if (!pyglue::is_ordinary_error(error)) throw;
        return nb::none();
    }
}

// --- the VectorDb members that answer locally ----------------------------------

pyglue::Coroutine ready(nb::object value) { co_return value; }

// Shared by exists and its async form. A negative size means that Python has already set an
// exception, which python_error picks up.
bool has_datasets(nb::handle self) {
    Py_ssize_t count = PyObject_Size(self.attr("kb_ids").ptr());
    if (count < 0) throw nb::python_error();
    return count > 0;
}

nb::object nothing(Call&) { return nb::none(); }
// Differs from drop_async only in the label its coroutine carries.
nb::object nothing_async(Call&) { return pyglue::to_python(ready(nb::none()), "Veldra.async_create"); }
nb::object drop_async(Call&) { return pyglue::to_python(ready(nb::none()), "Veldra.async_drop"); }

// True as soon as one dataset id is held; the server is not asked.
nb::object exists(Call& call) { return nb::bool_(has_datasets(call.self)); }

// Takes self as an owning object because the coroutine frame has to keep it alive until it runs; a
// handle would hold no reference. The ids are counted when it runs, so changes made after the call
// are seen.
pyglue::Coroutine exists_when_awaited(nb::object self) { co_return nb::bool_(has_datasets(self)); }

nb::object exists_async(Call& call) {
    return pyglue::to_python(exists_when_awaited(nb::borrow(call.self)), "Veldra.async_exists");
}

// Answers False for every str without looking at kb_ids; only the argument's type is checked.
nb::object name_exists(Call& call) {
    pyglue::require_str(call.args[0], "name");
    return nb::bool_(false);
}

nb::object name_exists_async(Call& call) {
    // Checked before the coroutine is made, so a wrong type raises at the call and not at the
    // await.
    pyglue::require_str(call.args[0], "name");
    return pyglue::to_python(ready(nb::bool_(false)), "Veldra.async_name_exists");
}

// Knows only the ids in self.kb_ids; an id that exists on the server but was not resolved or
// created through this client gives False.
nb::object id_exists(Call& call) {
    pyglue::require_str(call.args[0], "id");
    return nb::bool_(check_status(PySequence_Contains(call.self.attr("kb_ids").ptr(), call.args[0].ptr())) == 1);
}

// The second parameter, user_id, is accepted but not read.
nb::object content_hash_exists(Call& call) {
    pyglue::require_str(call.args[0], "content_hash");
    return nb::bool_(false);
}

// Relies on the parameter order in members(): index 0 is documents, index 1 is filters, which may
// be None.
void check_documents(Call& call) {
    pyglue::require_list(call.args[0], "documents");
    pyglue::require_optional_dict(call.args[1], "filters");
}

// Serves both insert and upsert: the arguments are checked, then the documents are dropped without
// a request. Uploading goes through upload_document.
nb::object insert(Call& call) {
    check_documents(call);
    return nb::none();
}

nb::object insert_async(Call& call) {
    check_documents(call);
    return pyglue::to_python(ready(nb::none()), "Veldra.async_insert");
}

// The same work as insert_async under its own coroutine label.
nb::object upsert_async(Call& call) {
    check_documents(call);
    return pyglue::to_python(ready(nb::none()), "Veldra.async_upsert");
}

// False tells the caller that nothing was removed; no request is sent and kb_ids stays as it is.
nb::object deleted_nothing(Call&) { return nb::bool_(false); }

nb::object deleted_nothing_async(Call&) {
    return pyglue::to_python(ready(nb::bool_(false)), "Veldra.async_delete");
}

// One body for the delete_by_* members that take a str. Arg is the parameter name handed to the
// type check, fixed at compile time so that each instance is a plain function the member table can
// hold.
template <const char* Arg>
nb::object delete_by_str(Call& call) {
    pyglue::require_str(call.args[0], Arg);
    return nb::bool_(false);
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char id_arg[] = "id";
constexpr char name_arg[] = "name";
constexpr char content_id_arg[] = "content_id";

nb::object delete_by_metadata(Call& call) {
    pyglue::require_dict(call.args[0], "metadata");
    return nb::bool_(false);
}

// Builds a new list for each call, so a caller may change its copy freely.
nb::object supported_search_types(Call&) {
    nb::list types;
    types.append("similarity");
    return types;
}

// A further abstract method of the installed VectorDb, answered by doing nothing.
nb::object unknown_member(Call&) { return nb::none(); }
// One function stands in for any number of members, so the coroutine's label comes from the
// callable being called instead of a literal.
nb::object unknown_member_async(Call& call) {
    return pyglue::to_python(ready(nb::none()), call.function.attr("__qualname__"));
}

// Falls back to None for a missing attribute, so an object whose `__init__` raised early can still
// be printed.
nb::object repr(Call& call) {
    // The key, and any user:password in the URL, stay out of every text the
    // client produces.
    nb::object base_url = nb::getattr(call.self, "base_url", nb::none());
    // Only a str can be scrubbed; another value set on the attribute is shown by its own repr.
    if (PyUnicode_Check(base_url.ptr())) base_url = url_without_userinfo(base_url);
    nb::object kb_ids = nb::getattr(call.self, "kb_ids", nb::none());
    return check(PyUnicode_FromFormat("<%s base_url=%R kb_ids=%R>", Py_TYPE(call.self.ptr())->tp_name,
                                      base_url.ptr(), kb_ids.ptr()));
}

// --- the class -------------------------------------------------------------------

std::vector<Callable> members() {
    using pyglue::Kind;
    const nb::object none = nb::none();
    auto method = [](const char* name, std::vector<pyglue::Param> params, pyglue::Body body,
                     const char* doc = nullptr) { return Callable{name, std::move(params), body, doc, Kind::Method}; };
    // A member whose call returns an awaitable, to asyncio an `async def`.
    auto async_method = [&method](const char* name, std::vector<pyglue::Param> params, pyglue::Body body,
                                  const char* doc = nullptr) {
        // The flag only marks the callable as async; the body must itself return the awaitable, as
        // the to_python calls do.
        Callable c = method(name, std::move(params), body, doc);
        c.coroutine = true;
        return c;
    };
    // The signatures of the installed VectorDb, so that the client can stand
    // wherever the framework expects its base class.
    const std::vector<pyglue::Param> search = {arg("query"), arg("limit", nb::int_(5)), arg("filters", none),
                                               arg("user_id", none)};
    // Shared by the four insert and upsert members, whose names are matched again in the loop
    // below.
    const std::vector<pyglue::Param> documents = {arg("documents"), arg("filters", none), arg("user_id", none),
                                                  kwonly("content_hash", none)};
    // The order of the parameters here fixes the indexes the bodies use: timeout stands fourth, so
    // construct reads call[3]. Moving or inserting a parameter means changing its body too.
    std::vector<Callable> specs = {
        method("__init__", {arg("kb_names"), arg("url", none), arg("api_key", none), arg("timeout", nb::int_(30))},
               construct),
        method("_resolve_kb_ids", {arg("kb_names")}, resolve_kb_ids, "根据知识库名称解析 ID（同步，用 sync client）"),
        method("_find_kb_id_by_name", {arg("client"), arg("name")}, find_kb_id_by_name,
               "查询知识库 ID，官方 API 支持 name 参数直接过滤"),
        async_method("close", {}, close_session, "关闭异步 HTTP 会话"),
        method("create", {}, nothing),
        async_method("async_create", {}, nothing_async),
        method("drop", {}, nothing),
        async_method("async_drop", {}, drop_async),
        method("exists", {}, exists),
        async_method("async_exists", {}, exists_async),
        method("name_exists", {arg("name")}, name_exists),
        async_method("async_name_exists", {arg("name")}, name_exists_async),
        method("id_exists", {arg("id")}, id_exists),
        method("content_hash_exists", {arg("content_hash"), arg("user_id", none)}, content_hash_exists),
        method("search", search, search_sync),
        async_method("async_search", search, search_async, "搜索知识库"),
        method("insert", documents, insert),
        async_method("async_insert", documents, insert_async),
        method("upsert", documents, insert),
        async_method("async_upsert", documents, upsert_async),
        method("delete", {}, deleted_nothing),
        async_method("async_delete", {}, deleted_nothing_async),
        method("delete_by_id", {arg("id")}, delete_by_str<id_arg>),
        method("delete_by_name", {arg("name")}, delete_by_str<name_arg>),
        method("delete_by_metadata", {arg("metadata")}, delete_by_metadata),
        method("delete_by_content_id", {arg("content_id"), arg("user_id", none)}, delete_by_str<content_id_arg>),
        method("get_supported_search_types", {}, supported_search_types),
        async_method("create_kb", {arg("name"), arg("description", nb::str(""))}, create_kb, "创建知识库"),
        async_method("delete_kb", {arg("kb_id")}, delete_kb, "删除知识库"),
        async_method("upload_document", {arg("kb_id"), arg("file_path"), arg("parser_method", nb::str("naive"))},
               upload_document, "上传文档到知识库"),
        async_method("delete_documents", {arg("kb_id"), arg("doc_ids")}, delete_documents, "删除知识库中的文档"),
        async_method("list_documents", {arg("kb_id")}, list_documents, "列出知识库中的文档"),
        method("__repr__", {}, repr),
    };
    // Adjusts the few members that need more than the two lambdas set. The names are compared as
    // text through string_view, not as pointers.
    for (Callable& c : specs) {
        std::string_view name = c.name;
        // Collects the unknown keywords that construct passes on to the base initialiser as
        // extra_keywords.
        if (name == "__init__") c.var_keyword = "kwargs";
        // The framework's form puts content_hash first, positionally.
        if (name == "insert" || name == "async_insert" || name == "upsert" || name == "async_upsert")
            c.leading_str_keyword = "content_hash";
    }
    return specs;
}

// Tries one location of Document, then the other. Only an ImportError leads to the second; any
// other failure, such as a module without that attribute, reaches the caller.
nb::object import_document_type() {
    try {
        return nb::module_::import_("agno.knowledge.document").attr("Document");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError)) throw;
    }
    return pyglue::import_required("agno.document", "Document", ": pip install agno");
}

}  // namespace

// Builds the class when the module is set up. VectorDb and Document are also stored on the module
// because construct and the search look them up there at run time.
void register_client(nb::module_& m) {
    pyglue::set_coroutine_label("veldra");
    nb::object vectordb = pyglue::import_required("agno.vectordb.base", "VectorDb", ": pip install agno");
    m.attr("VectorDb") = vectordb;
    m.attr("Document") = import_document_type();

    // Plays the part of a class body. `__module__` is given explicitly, as Python would otherwise
    // take it from the calling frame.
    nb::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = "Veldra";
    ns["__doc__"] = "Agno 兼容的 Veldra SDK";
    nb::str module_name_text(module_name);
    for (Callable& member : members()) {
        // Read before the move: in the assignment below the right side is evaluated first, so
        // member.name would be read from a moved-from object.
        const char* name = member.name;
        ns[name] = pyglue::make_callable(std::move(member), module_name_text, "Veldra");
    }
    // Any further abstract member of the installed VectorDb does nothing, so
    // the class can be instantiated whatever Agno adds.
    nb::object is_async = nb::module_::import_("inspect").attr("iscoroutinefunction");
    for (nb::handle name : vectordb.attr("__abstractmethods__")) {
        if (ns.contains(name)) continue;
        bool async_member = nb::cast<bool>(is_async(vectordb.attr(name)));
        // The str keeps its UTF-8 (NUL-terminated) for as long as the member is made.
        Callable member{pyglue::utf8_view(name).data(), {}, async_member ? unknown_member_async : unknown_member,
                        nullptr, pyglue::Kind::Method, "args", "kwargs"};
        member.coroutine = async_member;
        ns[name] = pyglue::make_callable(std::move(member), module_name_text, "Veldra");
    }
    // Calling the base's own metaclass does what a class statement does, including working out
    // which abstract methods remain.
    nb::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(vectordb.ptr()));
    // The namespace must be complete by now: the new class copies it, so later additions to ns
    // would not reach the class.
    m.attr("Veldra") = metaclass(nb::str("Veldra"), nb::make_tuple(vectordb), ns);
}

}  // namespace veldra::client

namespace veldra {
// Forwards to the function in the inner namespace, so callers need only the outer one.
void register_client(nanobind::module_& m) { client::register_client(m); }
}  // namespace veldra
