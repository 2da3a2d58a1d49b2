#include "schedule_log.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace cronvane {

int append_record(const char* path, std::string_view record) noexcept {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;

    int failure = 0;
    const char* data = record.data();
    size_t left = record.size();
    // One call writes the whole record on a regular file; the loop only
    // matters for a short write (a full disk), where the rest follows at once.
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (written == 0) {  // no progress: give up rather than spin
            failure = EIO;
            break;
        }
        data += written;
        left -= size_t(written);
    }
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    return failure;
}

}  // namespace cronvane
