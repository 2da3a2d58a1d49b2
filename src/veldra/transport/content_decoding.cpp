#include "transport/content_decoding.hpp"

#include <algorithm>
#include <climits>
#include <new>

#include <zlib.h>

#include "transport/wire.hpp"

namespace veldra::wire {

namespace {

constexpr size_t kMaxCodings = 5;  // as libcurl: a longer list is a hostile answer
constexpr size_t kOutputPiece = 16 * 1024;

}  // namespace

struct ContentDecoder::Stage {
    enum class Format { gzip, zlib, raw_deflate };

    explicit Stage(Format format) : format(format) { open(); }
    ~Stage() { inflateEnd(&stream); }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    void open() {
        stream = z_stream{};
        const int window = format == Format::gzip ? 16 + MAX_WBITS : format == Format::zlib ? MAX_WBITS : -MAX_WBITS;
        if (inflateInit2(&stream, window) != Z_OK) throw std::bad_alloc();
    }

    // Inflates `in`, appending to `out`. Bytes after the end of the compressed
    // stream are ignored, as httpx ignores them.
    ContentDecoder::Result inflate_into(std::string_view in, std::string& out, size_t limit, std::string& error) {
        if (format == Format::zlib && !decided) {
            // "deflate" is meant to be zlib-wrapped, but some servers send it
            // raw: the first two bytes tell, as a zlib header or not.
            const size_t taken = std::min(in.size(), 2 - head.size());
            head.append(in.substr(0, taken));
            in.remove_prefix(taken);
            if (head.size() < 2) return ContentDecoder::Result::ok;
            decided = true;
            const unsigned first = static_cast<unsigned char>(head[0]), second = static_cast<unsigned char>(head[1]);
            if ((first & 0x0f) != Z_DEFLATED || ((first << 8) | second) % 31 != 0) {
                inflateEnd(&stream);
                format = Format::raw_deflate;
                open();
            }
            const auto result = run(head, out, limit, error);
            if (result != ContentDecoder::Result::ok) return result;
        }
        return run(in, out, limit, error);
    }

    ContentDecoder::Result run(std::string_view in, std::string& out, size_t limit, std::string& error) {
        char buffer[kOutputPiece];
        while (!ended && !in.empty()) {
            const size_t piece = std::min<size_t>(in.size(), UINT_MAX);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            stream.avail_in = uInt(piece);
            for (;;) {
                stream.next_out = reinterpret_cast<Bytef*>(buffer);
                stream.avail_out = uInt(sizeof buffer);
                const int code = inflate(&stream, Z_NO_FLUSH);
                const size_t made = sizeof buffer - stream.avail_out;
                produced += made;
                if (limit && produced > limit) return ContentDecoder::Result::too_large;
                out.append(buffer, made);
                if (code == Z_STREAM_END) {
                    ended = true;
                    break;
                }
                if (code != Z_OK && code != Z_BUF_ERROR) {
                    // Python's zlib words, which httpx passes on.
                    error = "Error " + std::to_string(code) + " while decompressing data";
                    if (stream.msg) error += std::string(": ") + stream.msg;
                    return ContentDecoder::Result::corrupt;
                }
                // Done with this input once it is used up and no output is held back.
                if (stream.avail_out != 0 && (stream.avail_in == 0 || made == 0)) break;
            }
            in.remove_prefix(piece);
        }
        return ContentDecoder::Result::ok;
    }

    Format format;
    z_stream stream{};
    std::string head;      // the first bytes of a "deflate" body, until its form is known
    bool decided = false;
    bool ended = false;
    size_t produced = 0;
};

ContentDecoder::ContentDecoder() = default;
ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::add_codings(std::string_view field_value) {
    while (!field_value.empty()) {
        const auto comma = field_value.find(',');
        std::string coding(trim(field_value.substr(0, comma)));
        field_value = comma == std::string_view::npos ? std::string_view() : field_value.substr(comma + 1);
        for (char& c : coding) c = ascii_lower(c);
        Stage::Format format;
        if (coding == "gzip" || coding == "x-gzip") format = Stage::Format::gzip;
        else if (coding == "deflate") format = Stage::Format::zlib;
        else continue;  // identity, or one not known here: the bytes pass as they are
        if (stages_.size() == kMaxCodings) return false;
        stages_.insert(stages_.begin(), std::make_unique<Stage>(format));  // listed last, undone first
    }
    return true;
}

void ContentDecoder::reset() {
    stages_.clear();
    error_.clear();
}

ContentDecoder::Result ContentDecoder::decode(std::string_view data, std::string& out, size_t limit) {
    std::string between;  // one stage's output, the next one's input
    for (size_t i = 0; i < stages_.size(); ++i) {
        const bool last = i + 1 == stages_.size();
        std::string next;
        const Result result = stages_[i]->inflate_into(data, last ? out : next, limit, error_);
        if (result != Result::ok) return result;
        if (last) break;
        between = std::move(next);
        data = between;
    }
    return Result::ok;
}

}  // namespace veldra::wire
