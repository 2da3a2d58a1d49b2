// Checks the arguments of a session and of a request, and encodes them into
// the plain C++ values a transfer is set up from (see request.hpp).
//
// Arguments are checked for their exact type through pyglue's args helpers.
// What is not an argument (what a file's read() returns, a file's name, the
// environment's proxy and trust settings) is taken as any str or bytes,
// subclasses included, as the stdlib hands them.
#include "transport/request.hpp"

#include <cmath>

#include "pyglue/args.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/utf8.hpp"
#include "transport/errors.hpp"
#include "transport/json.hpp"

namespace veldra::transport {

using pyglue::is_exact;
using pyglue::Utf8Policy;

namespace {

std::string_view bytes_view(nb::handle bytes) {
    return {PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr()))};
}

// str() of a query or form value, spelled as the ecosystem's clients spell
// them: True/False as "true"/"false", None as "".
std::string primitive_text(nb::handle value, const char* what) {
    if (value.is_none()) return "";
    if (value.ptr() == Py_True) return "true";
    if (value.ptr() == Py_False) return "false";
    pyglue::require_exact_one_of(value, {&PyUnicode_Type, &PyLong_Type, &PyFloat_Type, &PyBytes_Type},
                                 std::string(what) + " values", "str, int, float, bool or None");
    if (is_exact(value, &PyBytes_Type)) return std::string(bytes_view(value));
    if (is_exact(value, &PyUnicode_Type)) return pyglue::to_utf8(value, Utf8Policy::Strict);
    return pyglue::to_utf8(pyglue::check(PyObject_Str(value.ptr())), Utf8Policy::Strict);
}

bool is_list_or_tuple(nb::handle value) { return pyglue::is_exact_one_of(value, {&PyList_Type, &PyTuple_Type}); }

// Appends name=value pairs for `value`, which may be a list or tuple of values.
void add_pairs(wire::Pairs& out, const std::string& name, nb::handle value, const char* what) {
    if (is_list_or_tuple(value)) {
        for (nb::handle item : value) out.emplace_back(name, primitive_text(item, what));
    } else {
        out.emplace_back(name, primitive_text(value, what));
    }
}

std::string key_text(nb::handle key, const char* what) {
    pyglue::require_str(key, std::string(what) + " keys");
    return pyglue::to_utf8(key, Utf8Policy::Strict);
}

// params: a dict, or a list/tuple of (name, value) pairs.
wire::Pairs query_pairs(nb::handle params) {
    wire::Pairs pairs;
    if (params.is_none()) return pairs;
    pyglue::require_exact_one_of(params, {&PyDict_Type, &PyList_Type, &PyTuple_Type}, "params", "dict, list or None");
    if (is_exact(params, &PyDict_Type)) {
        for (auto [key, value] : nb::borrow<nb::dict>(params)) add_pairs(pairs, key_text(key, "params"), value, "params");
        return pairs;
    }
    for (nb::handle item : params) {
        if (!is_exact(item, &PyTuple_Type) || PyTuple_GET_SIZE(item.ptr()) != 2)
            pyglue::raise_error(PyExc_TypeError, "params items must be (name, value) tuples");
        add_pairs(pairs, key_text(PyTuple_GET_ITEM(item.ptr(), 0), "params"), PyTuple_GET_ITEM(item.ptr(), 1),
                  "params");
    }
    return pairs;
}

wire::Pairs form_pairs(nb::handle data) {
    wire::Pairs pairs;
    pyglue::require_optional_dict(data, "data");
    if (data.is_none()) return pairs;
    for (auto [key, value] : nb::borrow<nb::dict>(data)) add_pairs(pairs, key_text(key, "data"), value, "data");
    return pairs;
}

std::string header_line(nb::handle name, nb::handle value) {
    pyglue::require_str(name, "header names and values");
    pyglue::require_str(value, "header names and values");
    const std::string n = pyglue::to_utf8(name, Utf8Policy::Strict);
    const std::string v = pyglue::to_utf8(value, Utf8Policy::Strict);
    if (!wire::is_header_name(n))
        pyglue::raise_error(PyExc_ValueError, nb::str("Invalid HTTP header name {!r}").format(name));
    // The value is not echoed: it may be a credential.
    if (!wire::is_header_value(v))
        pyglue::raise_error(PyExc_ValueError, "Invalid value for HTTP header '" + n +
                                                  "': header values must not contain CR, LF or NUL characters");
    // libcurl drops a header given as "Name:" with nothing after it; "Name;"
    // is its spelling for a header sent with an empty value.
    return v.empty() ? n + ";" : n + ": " + v;
}

bool is_content_type(std::string_view line) {
    constexpr std::string_view key = "content-type";
    if (line.size() <= key.size() || !wire::starts_with_lower(line, key)) return false;
    return line[key.size()] == ':' || line[key.size()] == ';';
}

bool is_in_memory_content(nb::handle content) {
    return pyglue::is_exact_one_of(content, {&PyBytes_Type, &PyByteArray_Type, &PyUnicode_Type});
}

std::string bytes_of(nb::handle content) {
    if (is_exact(content, &PyBytes_Type)) return std::string(bytes_view(content));
    if (is_exact(content, &PyByteArray_Type))
        return std::string(PyByteArray_AS_STRING(content.ptr()), size_t(PyByteArray_GET_SIZE(content.ptr())));
    if (is_exact(content, &PyUnicode_Type)) return pyglue::to_utf8(content, Utf8Policy::Strict);
    // A file object: read it all now.
    nb::object whole = content.attr("read")();
    return std::string(file_chunk_bytes(whole));
}

// Bytes left to read in a file object, or -1 when it cannot be told (the
// body is then sent chunked). A known size keeps Content-Length on the request.
curl_off_t remaining_size(nb::handle file) {
    auto attempt = [&](auto&& measure) -> curl_off_t {
        try {
            return measure();
        } catch (nb::python_error& error) {
            if (!pyglue::is_ordinary_error(error)) throw;
        } catch (nb::cast_error&) {
        }
        return -1;
    };
    curl_off_t size = attempt([&] {
        nb::object st = pyglue::stdlib_attr("os", "fstat")(file.attr("fileno")());
        const long long total = nb::cast<long long>(st.attr("st_size"));
        const long long at = nb::cast<long long>(file.attr("tell")());
        return total >= at ? curl_off_t(total - at) : curl_off_t(-1);
    });
    if (size >= 0) return size;
    // In-memory files (io.BytesIO) have no descriptor but can seek.
    return attempt([&] {
        const long long at = nb::cast<long long>(file.attr("tell")());
        const long long end = nb::cast<long long>(file.attr("seek")(0, 2));
        file.attr("seek")(at);
        return end >= at ? curl_off_t(end - at) : curl_off_t(-1);
    });
}

bool is_file_object(nb::handle content) { return !is_in_memory_content(content) && nb::hasattr(content, "read"); }

FormPart file_part(const std::string& field, nb::handle spec, FileReading reading) {
    FormPart part;
    part.name = field;
    part.is_file = true;
    nb::handle content = spec;
    nb::handle filename, content_type;
    if (is_exact(spec, &PyTuple_Type)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(spec.ptr());
        if (n < 2 || n > 3)
            pyglue::raise_error(PyExc_TypeError,
                                "files values must be (filename, content) or (filename, content, content_type)");
        filename = PyTuple_GET_ITEM(spec.ptr(), 0);
        content = PyTuple_GET_ITEM(spec.ptr(), 1);
        if (n == 3) content_type = PyTuple_GET_ITEM(spec.ptr(), 2);
    }
    if (filename.is_valid() && !filename.is_none()) {
        pyglue::require_str(filename, "file name");
        part.filename = pyglue::to_utf8(filename, Utf8Policy::Strict);
    } else if (!filename.is_valid()) {
        // A bare file object: its own name, without the directories.
        part.filename = "upload";
        if (is_file_object(content) && nb::hasattr(content, "name")) {
            nb::object name = content.attr("name");
            if (PyUnicode_Check(name.ptr())) {
                const std::string full = pyglue::to_utf8(name, Utf8Policy::Strict);
                part.filename = full.substr(full.find_last_of('/') + 1);
            }
        }
    }
    if (content_type.is_valid() && !content_type.is_none()) {
        pyglue::require_str(content_type, "file content type");
        part.content_type = pyglue::to_utf8(content_type, Utf8Policy::Strict);
        if (!wire::is_header_value(part.content_type))
            pyglue::raise_error(PyExc_ValueError, "file content type must not contain CR, LF or NUL characters");
    } else {
        nb::object guessed =
            pyglue::stdlib_attr("mimetypes", "guess_type")(pyglue::to_str(part.filename, Utf8Policy::Strict));
        nb::object type = nb::borrow(PyTuple_GET_ITEM(guessed.ptr(), 0));
        part.content_type = type.is_none() ? "application/octet-stream" : pyglue::to_utf8(type, Utf8Policy::Strict);
    }
    if (reading == FileReading::Stream && is_file_object(content)) {
        part.stream = nb::borrow(content);
        part.size = remaining_size(content);
    } else {
        part.data = bytes_of(content);
    }
    return part;
}

// max_response_size: a positive int, or None for no limit (0 inside).
size_t response_size_limit(nb::handle value) {
    pyglue::require_optional_int(value, "max_response_size");
    if (value.is_none()) return 0;
    const int sign = pyglue::check_status(PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_GT));
    if (sign == 0) pyglue::raise_error(PyExc_ValueError, "max_response_size must be a positive number of bytes or None");
    const unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // past any size memory can hold: no limit in effect
        return 0;
    }
    return size_t(n);
}

}  // namespace

std::string_view file_chunk_bytes(nb::handle chunk) {
    if (PyBytes_Check(chunk.ptr())) return bytes_view(chunk);
    if (PyUnicode_Check(chunk.ptr())) return pyglue::utf8_view(chunk);
    pyglue::raise_error(PyExc_TypeError, "file read() must return bytes or str");
}

SessionConfig make_session_config(nb::handle base_url, nb::handle headers, nb::handle timeout,
                                  nb::handle max_keepalive_connections, nb::handle max_response_size) {
    pyglue::require_str(base_url, "base_url");
    pyglue::require_optional_dict(headers, "headers");
    SessionConfig config;
    config.base_url = pyglue::to_utf8(base_url, Utf8Policy::Strict);

    if (!headers.is_none()) {
        for (auto [name, value] : nb::borrow<nb::dict>(headers)) {
            config.header_lines.push_back(header_line(name, value));
            if (is_content_type(config.header_lines.back())) config.has_content_type = true;
        }
    }

    if (!timeout.is_none()) {
        pyglue::require_exact_one_of(timeout, {&PyLong_Type, &PyFloat_Type}, "timeout", "int, float or None");
        // An int of any size; OverflowError past a double.
        const double seconds = PyFloat_AsDouble(timeout.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (!(seconds > 0) || !std::isfinite(seconds))
            pyglue::raise_error(PyExc_ValueError, "timeout must be a positive number of seconds or None");
        // At least 1 ms: 0 would mean "no limit" to libcurl.
        config.timeout_ms = std::max(1L, long(std::llround(std::min(seconds, 1e9) * 1000.0)));
    }

    pyglue::require_optional_int(max_keepalive_connections, "max_keepalive_connections");
    if (!max_keepalive_connections.is_none()) {
        const long n = PyLong_AsLong(max_keepalive_connections.ptr());  // OverflowError past a long
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (n < 0) pyglue::raise_error(PyExc_ValueError, "max_keepalive_connections must not be negative");
        config.keepalive = n;
    }

    config.max_response_size = response_size_limit(max_response_size);

    // Trust store and proxies come from the environment as it is now.
    nb::object environ = pyglue::stdlib_attr("os", "environ");
    std::string ca_file, ca_dir;
    for (auto [var, target] : {std::pair{"SSL_CERT_FILE", &ca_file}, std::pair{"SSL_CERT_DIR", &ca_dir}}) {
        nb::object value = environ.attr("get")(var);
        if (PyUnicode_Check(value.ptr())) *target = pyglue::to_utf8(value, Utf8Policy::Strict);
    }
    config.tls = std::make_shared<TlsContext>(std::move(ca_file), std::move(ca_dir));
    nb::object proxies = pyglue::stdlib_attr("urllib.request", "getproxies")();
    auto proxy = [&](const char* key) -> std::string {
        nb::object value = proxies.attr("get")(key);
        return PyUnicode_Check(value.ptr()) ? pyglue::to_utf8(value, Utf8Policy::Strict) : std::string();
    };
    const std::string all = proxy("all");
    config.http_proxy = proxy("http");
    if (config.http_proxy.empty()) config.http_proxy = all;
    config.https_proxy = proxy("https");
    if (config.https_proxy.empty()) config.https_proxy = all;
    config.no_proxy = proxy("no");
    return config;
}

RequestSpec build_request(const SessionConfig& config, nb::handle method, nb::handle path, nb::handle params,
                          nb::handle json, nb::handle files, nb::handle data, FileReading reading) {
    pyglue::require_str(method, "method");
    pyglue::require_str(path, "path");
    pyglue::require_optional_dict(files, "files");

    RequestSpec spec;
    spec.method = pyglue::to_utf8(method, Utf8Policy::Strict);
    for (char& c : spec.method) c = wire::ascii_upper(c);
    if (!wire::is_header_name(spec.method)) pyglue::raise_error(PyExc_ValueError, "Invalid HTTP method");

    spec.url = wire::join_url(config.base_url, pyglue::to_utf8(path, Utf8Policy::Strict));
    if (!wire::is_header_value(spec.url) || spec.url.find(' ') != std::string::npos)
        pyglue::raise_error(PyExc_ValueError, "Invalid URL: it must not contain spaces, CR, LF or NUL characters");
    // Only http and https, with the words of the ecosystem's clients; libcurl
    // would guess a scheme for a URL without one ("ftp.host:1" as FTP).
    const std::string scheme = wire::url_scheme(spec.url);
    // libcurl would also take "http:/h/a" and "http:///h/a" for "http://h/a".
    const bool known = scheme == "http" || scheme == "https";
    if (scheme.empty() || (known && wire::url_host(spec.url).empty()))
        pyglue::raise_instance(transport_error(ErrorKind::UnsupportedProtocol,
                                       "Request URL is missing an 'http://' or 'https://' protocol."));
    if (!known)
        pyglue::raise_instance(transport_error(ErrorKind::UnsupportedProtocol,
                                       "Request URL has an unsupported protocol '" + scheme + "://'."));
    wire::append_query(spec.url, query_pairs(params));

    const wire::Pairs fields = form_pairs(data);
    const bool has_files = !files.is_none() && PyDict_GET_SIZE(files.ptr()) > 0;
    if (has_files) {
        for (const auto& [name, value] : fields) {
            FormPart part;
            part.name = name;
            part.data = value;
            spec.parts.push_back(std::move(part));
        }
        for (auto [key, value] : nb::borrow<nb::dict>(files))
            spec.parts.push_back(file_part(key_text(key, "files"), value, reading));
    } else if (!data.is_none()) {
        spec.body = wire::form_urlencode(fields);
        if (!config.has_content_type)
            spec.header_lines.emplace_back("Content-Type: application/x-www-form-urlencoded");
    } else if (!json.is_none()) {
        spec.body = veldra::json::dumps(json);
        if (!config.has_content_type) spec.header_lines.emplace_back("Content-Type: application/json");
    }
    return spec;
}

}  // namespace veldra::transport
