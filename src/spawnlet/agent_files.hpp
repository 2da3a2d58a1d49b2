// File-system side of agent discovery, in plain C++ (no Python), so it can be
// unit-tested on its own. Paths are byte strings in the file-system encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pyglue/interrupts.hpp"

namespace spawnlet::files {

// A relative path given to the `*_at` calls below is resolved from the open
// directory `at`; AT_FDCWD (what the plain forms pass) means the working
// directory. Walking from a held directory spares the kernel the walk down to
// it, once per file of a large tree.

// Result of an existence test made the way pathlib's Path.exists() makes it:
// stat() following symbolic links, where "no such entry", "not a directory",
// "bad descriptor" and "too many links" mean absent and any other failure is
// an error the caller reports (errno in `error`).
struct Existence {
    bool exists = false;
    int error = 0;
};
Existence probe_at(int at, const std::string& path);
Existence probe(const std::string& path);

// A directory opened for the `*_at` calls, closed with the object; `fd()` is
// -1 when it could not be opened.
class OpenDirectory {
public:
    explicit OpenDirectory(const std::string& path);
    ~OpenDirectory();
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Names of the entries of the directory `root` (hidden ones too; not "." and
// ".."), in directory order. A root that cannot be listed yields no names.
std::vector<std::string> directory_entries(const std::string& root);

// `root` joined with `name` by one separator.
std::string join(std::string_view root, std::string_view name);

// The sibling `name` of the last component of `path` ("a/b/agent.yaml" ->
// "a/b/agent.py"; "agent.yaml" -> "agent.py").
std::string sibling(std::string_view path, std::string_view name);

// The largest agent file read: configuration is a few kilobytes, and a file
// without end (a link to /dev/zero, a growing log) must not take all memory.
inline constexpr std::size_t kMaxAgentFileBytes = std::size_t(64) << 20;

// read_file's failure for anything but a regular file or a directory (a FIFO,
// a device, a socket): such a file may block the reader or never end, so it
// is neither waited for nor opened if it can be told in advance.
inline constexpr int kNotRegularFile = -1;

// Reads the whole regular file at `path` into `text`. Returns 0, or the errno
// of the failure: a directory gives EISDIR, as opening it for reading in
// Python does; more than `max_bytes` gives EFBIG; kNotRegularFile as above.
// A signal that interrupts a blocked call is answered by `retry`.
int read_file_at(int at, const std::string& path, std::string& text, pyglue::RetryAfterSignal retry,
                 std::size_t max_bytes = kMaxAgentFileBytes);
int read_file(const std::string& path, std::string& text, pyglue::RetryAfterSignal retry,
              std::size_t max_bytes = kMaxAgentFileBytes);

// Universal newlines of text-mode reading: "\r\n" and a lone "\r" become "\n".
void translate_newlines(std::string& text);

}  // namespace spawnlet::files
