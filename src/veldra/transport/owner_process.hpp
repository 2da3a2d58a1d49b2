// Which process made a libcurl object.
//
// A forked child inherits every libcurl handle, and with them the parent's
// sockets and epoll sets, which the two processes share: a child that used or
// freed one would send on the parent's connections or take the parent's
// sockets out of its epoll set. Code that owns such state asks inherited()
// before touching it, and a child only lets go of its Python references.
#pragma once

#include <unistd.h>

namespace veldra::transport {

class OwnerProcess {
  public:
    OwnerProcess() noexcept : pid_(getpid()) {}
    bool inherited() const noexcept { return getpid() != pid_; }

  private:
    pid_t pid_;
};

}  // namespace veldra::transport
