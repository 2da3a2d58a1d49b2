#include "transport/chunked_body.hpp"

#include "transport/wire.hpp"

namespace veldra::wire {

namespace {

// A size line may grow this long while it is incomplete, as httpx bounds a
// response's unparsed bytes. libcurl holds no trailer line of 4 KB (libcurl
// 7.88), so the bound of trailer lines is below that: the refusal is ours,
// in the same words, on every version.
constexpr size_t kMaxLine = 100 * 1024;
constexpr size_t kMaxTrailerLine = 4000;

// libcurl reads no size of more than 16 digits and fails with a receive
// error when one begins so: such a line is refused first, here.
constexpr size_t kMaxSizeDigits = 16;

// A chunk larger than this cannot be counted (libcurl's curl_off_t).
constexpr uint64_t kMaxChunk = uint64_t(INT64_MAX);

constexpr bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr unsigned hex_value(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

size_t leading_hex_digits(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && is_hex(static_cast<unsigned char>(text[n]))) ++n;
    return n;
}

}  // namespace

void ChunkedBody::reset() {
    state_ = State::size;
    left_ = 0;
    trailer_lines_ = 0;
    line_.clear();
    error_.clear();
}

bool ChunkedBody::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

bool ChunkedBody::feed(std::string_view raw, std::vector<std::string_view>& data) {
    if (!error_.empty()) return false;
    while (!raw.empty()) {
        switch (state_) {
            case State::size:
            case State::trailer: {
                // Lines end with CR LF; a trailer line, as a header line, may end with a bare LF.
                const auto eol = raw.find('\n');
                const std::string_view piece = raw.substr(0, eol == std::string_view::npos ? raw.size() : eol + 1);
                line_.append(piece);
                raw.remove_prefix(piece.size());
                if (state_ == State::size && leading_hex_digits(line_) > kMaxSizeDigits)
                    return fail("illegal chunk header: " + bytearray_repr(line_.substr(0, kMaxSizeDigits + 1)));
                if (line_.size() > (state_ == State::size ? kMaxLine : kMaxTrailerLine))
                    return fail("Receive buffer too long");
                if (eol == std::string_view::npos) break;
                if (state_ == State::size) {
                    // "2\nok\r\n": a size line ends only with CR LF, so the
                    // bare LF stays in it and makes it illegal.
                    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') break;
                    if (!size_line(std::string_view(line_).substr(0, line_.size() - 2)))
                        return fail("illegal chunk header: " + bytearray_repr(line_));
                } else {
                    std::string_view line(line_);
                    line.remove_suffix(1);
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    if (line.empty()) {
                        state_ = State::done;
                    } else if (!trailer_line(line)) {
                        return fail("illegal header line: " + bytearray_repr(line));
                    }
                }
                line_.clear();
                break;
            }
            case State::data: {
                const size_t take = size_t(std::min<uint64_t>(left_, raw.size()));
                data.push_back(raw.substr(0, take));
                raw.remove_prefix(take);
                left_ -= take;
                if (left_ == 0) state_ = State::footer;
                break;
            }
            case State::footer: {
                const size_t take = std::min<size_t>(2 - line_.size(), raw.size());
                line_.append(raw.substr(0, take));
                raw.remove_prefix(take);
                if (line_.size() < 2) break;
                if (line_ != "\r\n")
                    return fail("malformed chunk footer: " + bytearray_repr(line_) + " (expected b'\\r\\n')");
                line_.clear();
                state_ = State::size;
                break;
            }
            case State::done:
                return true;
        }
    }
    return true;
}

// chunk-size [ ";" extension ] OWS, the size in hexadecimal digits.
bool ChunkedBody::size_line(std::string_view line) {
    const size_t digits = leading_hex_digits(line);
    if (digits == 0) return false;
    uint64_t size = 0;
    for (unsigned char c : line.substr(0, digits)) {
        if (size > (kMaxChunk - hex_value(c)) / 16) return false;
        size = size * 16 + hex_value(c);
    }
    std::string_view rest = line.substr(digits);
    if (rest.empty() || rest.front() != ';') {
        // No extension: only spaces and tabs may follow the size.
        if (rest.find_first_not_of(" \t") != std::string_view::npos) return false;
    } else if (rest.find('\n') != std::string_view::npos) {
        return false;
    }
    left_ = size;
    state_ = size == 0 ? State::trailer : State::data;
    return true;
}

// A trailer is read as a field line of the header block is.
bool ChunkedBody::trailer_line(std::string_view line) {
    ++trailer_lines_;
    return is_field_line(line) && is_field_value(line.substr(line.find(':') + 1));
}

}  // namespace veldra::wire
