// File-system side of agent discovery, in plain C++ (no Python), so it can be
// unit-tested on its own. Paths are byte strings in the file-system encoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace spawnlet::files {

// Result of an existence test made the way pathlib's Path.exists() makes it:
// stat() following symbolic links, where "no such entry", "not a directory",
// "bad descriptor" and "too many links" mean absent and any other failure is
// an error the caller reports (errno in `error`).
struct Existence {
    bool exists = false;
    int error = 0;
};
Existence probe(const std::string& path);

// Names of the entries of the directory `root` (hidden ones too; not "." and
// ".."), in directory order. A root that cannot be listed yields no names.
std::vector<std::string> directory_entries(const std::string& root);

// `root` joined with `name` by one separator.
std::string join(std::string_view root, std::string_view name);

// The sibling `name` of the last component of `path` ("a/b/agent.yaml" ->
// "a/b/agent.py"; "agent.yaml" -> "agent.py").
std::string sibling(std::string_view path, std::string_view name);

// Reads the whole file into `text`. Returns 0, or the errno of the failure;
// a directory gives EISDIR, as opening it for reading in Python does.
int read_file(const std::string& path, std::string& text);

// Universal newlines of text-mode reading: "\r\n" and a lone "\r" become "\n".
void translate_newlines(std::string& text);

}  // namespace spawnlet::files
