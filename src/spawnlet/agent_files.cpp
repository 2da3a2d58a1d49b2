#include "agent_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace spawnlet::files {

namespace {

bool is_absence(int error) {
    return error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP;
}

// Closes a descriptor on every way out of a scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir) ::closedir(dir);
    }
};

}  // namespace

Existence probe_at(int at, const std::string& path) {
    // A path with an embedded NUL cannot name a file (Path.exists() says False).
    if (path.find('\0') != std::string::npos) return {};
    struct stat info;
    if (::fstatat(at, path.c_str(), &info, 0) == 0) return {true, 0};
    const int error = errno;
    if (is_absence(error)) return {};
    return {false, error};
}

Existence probe(const std::string& path) { return probe_at(AT_FDCWD, path); }

OpenDirectory::OpenDirectory(const std::string& path)
    : fd_(path.find('\0') != std::string::npos
              ? -1
              : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {}

OpenDirectory::~OpenDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

std::string join(std::string_view root, std::string_view name) {
    std::string joined;
    joined.reserve(root.size() + name.size() + 1);
    joined.append(root);
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(name);
    return joined;
}

std::string sibling(std::string_view path, std::string_view name) {
    const auto slash = path.rfind('/');
    std::string result(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
    result.append(name);
    return result;
}

std::vector<std::string> directory_entries(const std::string& root) {
    std::vector<std::string> names;
    if (root.find('\0') != std::string::npos) return names;
    DirCloser dir{::opendir(root.c_str())};
    if (!dir.dir) return names;
    // A read error ends the listing early; what was read is kept.
    while (const dirent* entry = ::readdir(dir.dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names.emplace_back(name);
    }
    return names;
}

namespace {

// 0 when `info` describes a file read_file may read, else its failure.
int refusal(const struct stat& info, std::size_t max_bytes) {
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return kNotRegularFile;
    if (std::size_t(info.st_size) > max_bytes) return EFBIG;
    return 0;
}

}  // namespace

int read_file_at(int at, const std::string& path, std::string& text, pyglue::RetryAfterSignal retry,
                 std::size_t max_bytes) {
    text.clear();
    if (path.find('\0') != std::string::npos) return ENOENT;
    // Look before opening: opening a device can have effects of its own, and
    // opening a FIFO for reading waits for a writer.
    struct stat info;
    if (pyglue::retry_interrupted([&] { return ::fstatat(at, path.c_str(), &info, 0); }, retry) != 0) return errno;
    if (int refused = refusal(info, max_bytes)) return refused;

    // O_NONBLOCK: the entry may have been replaced since the look.
    const int fd = pyglue::retry_interrupted(
        [&] { return ::openat(at, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }, retry);
    if (fd < 0) return errno;
    FdCloser closer{fd};
    if (::fstat(fd, &info) != 0) return errno;
    if (int refused = refusal(info, max_bytes)) return refused;

    // Sized for what the file holds now, plus one byte to see its end in one
    // read; it may still grow while being read (or say 0, as /proc files do),
    // up to the bound.
    std::size_t used = 0;
    text.resize(std::max<std::size_t>(std::size_t(info.st_size) + 1, 4096));
    while (true) {
        if (used == text.size()) {
            if (used > max_bytes) {
                text.clear();
                return EFBIG;
            }
            text.resize(std::min(text.size() * 2, max_bytes + 1));
        }
        const ssize_t got =
            pyglue::retry_interrupted([&] { return ::read(fd, text.data() + used, text.size() - used); }, retry);
        if (got < 0) {
            const int error = errno;
            text.clear();
            return error;
        }
        if (got == 0) break;
        used += std::size_t(got);
        // Exactly the size just seen, with room left for more: the file held
        // no more when it was read, so the call that would only say so is
        // spared (a system call counts on a tree of thousands of files). A
        // file that says 0 (as /proc files do), or less or more than it
        // holds, is read on to its end.
        if (info.st_size > 0 && used == std::size_t(info.st_size) && used < text.size()) break;
    }
    if (used > max_bytes) {
        text.clear();
        return EFBIG;
    }
    text.resize(used);
    return 0;
}

int read_file(const std::string& path, std::string& text, pyglue::RetryAfterSignal retry, std::size_t max_bytes) {
    return read_file_at(AT_FDCWD, path, text, retry, max_bytes);
}

void translate_newlines(std::string& text) {
    std::size_t read = text.find('\r');
    if (read == std::string::npos) return;
    std::size_t write = read;
    const std::size_t size = text.size();
    while (read < size) {
        const char c = text[read++];
        if (c == '\r') {
            text[write++] = '\n';
            if (read < size && text[read] == '\n') ++read;
        } else {
            text[write++] = c;
        }
    }
    text.resize(write);
}

}  // namespace spawnlet::files
