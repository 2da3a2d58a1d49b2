// Response bodies decoded as their Content-Encoding says, the way httpx
// decodes them: gzip (x-gzip), deflate (zlib-wrapped, or raw as some servers
// send it) and identity, undone in the reverse order of the listing. A coding
// it does not know is passed over, so a server that writes a charset there
// ("Content-Encoding: utf-8", a common mistake) still gives its body as sent;
// libcurl's own decoding fails such an answer, so transfers turn it off and
// decode here. Interpreter-free, so the C++ unit tests cover it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veldra::wire {

// The Accept-Encoding request header's value: the codings decoded here.
inline constexpr const char* accepted_codings = "gzip, deflate";

class ContentDecoder {
  public:
    ContentDecoder();
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Takes the codings of one Content-Encoding field value; false when the
    // response lists more than a handful (libcurl's bound), which is refused.
    bool add_codings(std::string_view field_value);
    // Forgets the codings: a new response starts (after a 100 Continue).
    void reset();
    // Whether a body needs decoding at all.
    bool active() const { return !stages_.empty(); }

    enum class Result { ok, corrupt, too_large };
    // Appends the decoded form of the next piece of the body to `out`. No
    // stage may produce more than `limit` bytes in all (0: no limit), so a
    // small body that decodes to gigabytes stops at the limit.
    Result decode(std::string_view data, std::string& out, size_t limit);
    // What was wrong with the data after Result::corrupt, in Python's zlib words
    // ("Error -3 while decompressing data: incorrect header check").
    const std::string& error() const { return error_; }

  private:
    struct Stage;
    std::vector<std::unique_ptr<Stage>> stages_;  // in decoding order: the last coding listed first
    std::string error_;
};

}  // namespace veldra::wire
