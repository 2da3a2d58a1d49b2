// The chunked transfer coding of response bodies, read as strictly as httpx's
// HTTP/1.1 parser (h11) reads it, with its words for what it refuses.
//
// libcurl's own reader is lenient: it reads "2x" as 2, takes a bare LF for a
// CR LF and stops with a receive error (which reads as a network failure) on
// a size it cannot parse. Transfers therefore turn its decoding off and get
// the raw body, which this reader takes apart; libcurl still reads the
// framing to find the end of the body. Interpreter-free, unit-tested
// (tests/cpp/veldra_wire_test.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veldra::wire {

class ChunkedBody {
  public:
    // Splits the next raw bytes into the body's data, appended to `data` as
    // views into `raw`. False when the framing is broken: error() says how.
    // Bytes after the last chunk's trailers belong to no body and are passed
    // over.
    bool feed(std::string_view raw, std::vector<std::string_view>& data);
    // The last chunk and its trailers have arrived.
    bool done() const { return state_ == State::done; }
    const std::string& error() const { return error_; }
    // Trailer lines read so far: they count towards the exchange's header lines.
    size_t trailer_lines() const { return trailer_lines_; }
    // Back to the start, for the body of another response.
    void reset();

  private:
    enum class State { size, data, footer, trailer, done };
    bool size_line(std::string_view line);
    bool trailer_line(std::string_view line);
    bool fail(std::string message);

    State state_ = State::size;
    uint64_t left_ = 0;  // data bytes of the current chunk still to come
    size_t trailer_lines_ = 0;
    std::string line_;   // a size line, a chunk's footer or a trailer line, as far as it has come
    std::string error_;
};

}  // namespace veldra::wire
