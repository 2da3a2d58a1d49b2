#include "schedule_log.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace cronvane {

int append_record(const char* path, std::string_view record, pyglue::RetryAfterSignal retry) noexcept {
    // Blocking, as appending from Python blocks: a FIFO here is someone's
    // live view of the log, and its reader may come later.
    const int fd = pyglue::retry_interrupted(
        [&] { return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666); }, retry);
    if (fd < 0) return errno;

    int failure = 0;
    const char* data = record.data();
    size_t left = record.size();
    // One call writes the whole record on a regular file; the loop only
    // matters for a short write (a full disk), where the rest follows at once.
    while (left > 0) {
        const ssize_t written = pyglue::retry_interrupted([&] { return ::write(fd, data, left); }, retry);
        if (written < 0) {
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
