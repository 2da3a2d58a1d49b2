#include "document.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

namespace spawnlet::yaml {

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Scalar: return "scalar";
        case Kind::Sequence: return "sequence";
        case Kind::Mapping: return "mapping";
    }
    return "node";
}

std::string Document::tag_name(const Node& node) const {
    if (node.tag == Tag::Other) return tags[node.other_tag];
    return std::string(tag_text(node.tag));
}

// Character index -> byte offset in UTF-8 text (error paths only).
std::size_t byte_offset(std::string_view utf8, std::size_t char_index) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (chars++ == char_index) return i;
    }
    return utf8.size();
}

Mark mark_at(std::string_view utf8, std::size_t char_index) {
    Mark m;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size() && chars < char_index; ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if ((c & 0xC0) == 0x80) continue;
        ++chars;
        bool crlf = c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n';
        bool nel = c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x85;
        bool ls_ps = c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(utf8[i + 2]) | 1) == 0xA9;
        if (c == '\n' || (c == '\r' && !crlf) || nel || ls_ps) {
            ++m.line;
            m.column = 0;
        } else {
            ++m.column;
        }
    }
    m.index = chars;
    return m;
}

namespace {

class Parser {
  public:
    explicit Parser(std::string_view utf8) {
        if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(utf8.data()),
                                     utf8.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The next event into `event` (which the caller owns until deleted).
    void next(yaml_event_t& event) {
        if (!yaml_parser_parse(&parser_, &event)) throw_syntax_error();
    }

  private:
    [[noreturn]] void throw_syntax_error() const {
        if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
        MarkedError error;
        error.snippet = false;
        if (parser_.context) {
            error.context = parser_.context;
            error.context_mark = to_mark(parser_.context_mark);
        }
        error.problem = parser_.problem ? parser_.problem : "unknown syntax error";
        error.problem_mark = to_mark(parser_.problem_mark);
        error.parser_indent = parser_.indent;
        throw error;
    }

  public:
    static Mark to_mark(const yaml_mark_t& m) { return {m.index, m.line, m.column}; }

  private:
    yaml_parser_t parser_;
};

// An event that deletes itself.
struct Event {
    yaml_event_t event;
    bool live = false;
    ~Event() { clear(); }
    void clear() {
        if (live) yaml_event_delete(&event);
        live = false;
    }
};

std::string_view text_of(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

class Composer {
  public:
    // `restore_bom`: U+FEFF was replaced by U+FDD0 in `utf8` and goes back
    // into scalar values. `skipped_directives`: where directives were turned
    // into comments (character indexes).
    // `surrogate_stand_ins`: when not 0, escapes of lone surrogates were
    // replaced by escapes of the 2048 code points from this one on, which go
    // back into scalar values as the surrogates.
    Composer(std::string_view utf8, bool restore_bom, char32_t surrogate_stand_ins,
             const std::vector<std::size_t>& skipped_directives)
        : utf8_(utf8),
          parser_(utf8),
          track_spans_(utf8.find('\t') != std::string_view::npos),
          restore_bom_(restore_bom),
          surrogate_stand_ins_(surrogate_stand_ins),
          skipped_directives_(skipped_directives) {}

    Document run() {
        Event e;
        for (;;) {
            e.clear();
            parser_.next(e.event);
            e.live = true;
            const yaml_event_t& ev = e.event;
            switch (ev.type) {
                case YAML_STREAM_START_EVENT:
                case YAML_NO_EVENT:
                    break;
                case YAML_STREAM_END_EVENT:
                    require_document_after_directives(ev, true);
                    if (track_spans_) check_tabs();
                    return std::move(doc_);
                case YAML_DOCUMENT_START_EVENT:
                    require_document_after_directives(ev, ev.data.document_start.implicit);
                    if (ev.data.document_start.version_directive) check_version_directive(ev);
                    if (doc_.root) {
                        MarkedError error;
                        error.context = "expected a single document in the stream";
                        error.context_mark = doc_.nodes[*doc_.root].start;
                        error.problem = "but found another document";
                        error.problem_mark = Parser::to_mark(ev.start_mark);
                        throw error;
                    }
                    break;
                case YAML_DOCUMENT_END_EVENT:
                    anchors_.clear();
                    directives_from_ = byte_at(ev.end_mark.index);
                    break;
                case YAML_ALIAS_EVENT:
                    alias(ev);
                    break;
                case YAML_SCALAR_EVENT:
                    scalar(ev);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                    open(ev, Kind::Sequence, ev.data.sequence_start.anchor, ev.data.sequence_start.tag,
                         ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE);
                    break;
                case YAML_MAPPING_START_EVENT:
                    open(ev, Kind::Mapping, ev.data.mapping_start.anchor, ev.data.mapping_start.tag,
                         ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    close();
                    break;
            }
        }
    }

  private:
    struct Open {
        NodeId id;
        std::size_t first_pending;
        bool flow;
        std::size_t flow_depth_before;
    };

    // libyaml reads some input that PyYAML's scanner rejects; the checks below
    // reject it too, so that a document loads here only if it loads there.

    // A "?" inside a plain scalar of a flow collection ends the scalar there
    // and starts a key where none may be.
    void check_flow_plain(const yaml_event_t& ev) {
        const auto& s = ev.data.scalar;
        if (!flow_depth_ || s.style != YAML_PLAIN_SCALAR_STYLE) return;
        const void* q = std::memchr(s.value, '?', s.length);
        if (!q) return;
        if (q == s.value && !s.tag && !s.anchor) {
            // PyYAML takes a leading "?" in a flow collection for a key
            // indicator even without a space after it.
            MarkedError retry;
            retry.insert_after = ev.start_mark.index;
            throw retry;
        }
        const Node& flow = doc_.nodes[innermost_flow()];
        const bool sequence = flow.kind == Kind::Sequence;
        MarkedError error;
        error.context = sequence ? "while parsing a flow sequence" : "while parsing a flow mapping";
        error.context_mark = flow.start;
        error.problem = sequence ? "expected ',' or ']', but got '?'" : "expected ',' or '}', but got '?'";
        Mark at = Parser::to_mark(ev.start_mark);
        if (ev.start_mark.line == ev.end_mark.line && !s.tag && !s.anchor) {
            std::string_view before(reinterpret_cast<const char*>(s.value),
                                    std::size_t(static_cast<const yaml_char_t*>(q) - s.value));
            std::size_t chars = 0;
            for (unsigned char c : before) chars += (c & 0xC0) != 0x80;
            at.index += chars;
            at.column += chars;
        }
        error.problem_mark = at;
        throw error;
    }

    // A directive, even one that is skipped, must be followed by "---".
    void require_document_after_directives(const yaml_event_t& ev, bool implicit) {
        bool pending = false;
        // A document start's own start mark is at its first directive.
        const std::size_t at = ev.type == YAML_STREAM_END_EVENT ? ev.start_mark.index : ev.end_mark.index;
        while (next_skipped_ < skipped_directives_.size() && skipped_directives_[next_skipped_] < at) {
            pending = true;
            ++next_skipped_;
        }
        if (!pending || !implicit) return;
        MarkedError error;
        error.problem = ev.type == YAML_STREAM_END_EVENT ? "expected '<document start>', but found '<stream end>'"
                                                         : "expected '<document start>', but found a node";
        error.problem_mark = Parser::to_mark(ev.start_mark);
        throw error;
    }

    // PyYAML wants a space or the end of the line right after the version
    // number of "%YAML"; libyaml also takes a comment there.
    void check_version_directive(const yaml_event_t& ev) {
        const std::size_t end = byte_at(ev.end_mark.index);
        for (std::size_t line = directives_from_; line < end;) {
            if (utf8_.compare(line, 5, "%YAML") == 0) {
                std::size_t i = line + 5;
                while (i < end && utf8_[i] == ' ') ++i;
                while (i < end && ((utf8_[i] >= '0' && utf8_[i] <= '9') || utf8_[i] == '.')) ++i;
                if (!is_break_at(i) && utf8_[i] != ' ') {
                    MarkedError error;
                    error.context = "while scanning a directive";
                    error.context_mark = mark_at(utf8_, char_at(line));
                    error.problem = "expected a digit or ' ', but found " + quoted(utf8_[i]);
                    error.problem_mark = mark_at(utf8_, char_at(i));
                    throw error;
                }
            }
            line = next_line(line, end);
        }
    }

    // Where the line after the one holding byte `i` starts ("\r", "\r\n", NEL,
    // LS and PS end a line as "\n" does), or `end`.
    std::size_t next_line(std::size_t i, std::size_t end) const {
        while (i < end && !is_break_at(i)) ++i;
        if (i >= end) return end;
        if (utf8_.compare(i, 2, "\r\n") == 0) return i + 2;
        const unsigned char lead = static_cast<unsigned char>(utf8_[i]);
        return i + (lead == 0xC2 ? 2 : lead == 0xE2 ? 3 : 1);
    }

    // Stand-in + k back to the surrogate U+D800 + k: both are three UTF-8
    // bytes, and only the first two differ.
    void restore_surrogates(std::size_t from) {
        const char lead = char(0xE0 | (surrogate_stand_ins_ >> 12));
        const unsigned second_first = 0x80 | ((surrogate_stand_ins_ >> 6) & 0x3F);
        for (std::size_t i = doc_.text.find(lead, from); i != std::string::npos; i = doc_.text.find(lead, i + 1)) {
            unsigned second = static_cast<unsigned char>(doc_.text[i + 1]);
            if (second >= second_first && second < second_first + 0x20) {
                doc_.text[i] = '\xED';
                doc_.text[i + 1] = char(0xA0 + (second - second_first));
            }
        }
    }

    void restore_bom(std::size_t from) {
        for (std::size_t i = doc_.text.find("\xEF\xB7\x90", from); i != std::string::npos;
             i = doc_.text.find("\xEF\xB7\x90", i + 3))
            doc_.text.replace(i, 3, "\xEF\xBB\xBF");
    }

    static bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

    bool is_break_at(std::size_t i) const {
        return i >= utf8_.size() || utf8_[i] == '\n' || utf8_[i] == '\r' || utf8_.compare(i, 2, "\xC2\x85") == 0 ||
               utf8_.compare(i, 3, "\xE2\x80\xA8") == 0 || utf8_.compare(i, 3, "\xE2\x80\xA9") == 0;
    }

    // Marks mostly move forward through the input, so one cursor converts
    // between character indexes and byte offsets for the whole stream; error
    // paths that look back (to a directive's start, say) walk it back.
    std::size_t byte_at(std::size_t char_index) {
        while (cursor_char_ > char_index) step_cursor_back();
        while (cursor_char_ < char_index && cursor_byte_ < utf8_.size()) step_cursor();
        return cursor_byte_;
    }
    std::size_t char_at(std::size_t byte) {
        while (cursor_byte_ > byte) step_cursor_back();
        while (cursor_byte_ < byte && cursor_byte_ < utf8_.size()) step_cursor();
        return cursor_char_;
    }
    bool is_continuation_at(std::size_t i) const {
        return (static_cast<unsigned char>(utf8_[i]) & 0xC0) == 0x80;
    }
    void step_cursor() {
        ++cursor_byte_;
        while (cursor_byte_ < utf8_.size() && is_continuation_at(cursor_byte_)) ++cursor_byte_;
        ++cursor_char_;
    }
    void step_cursor_back() {
        --cursor_byte_;
        while (cursor_byte_ > 0 && is_continuation_at(cursor_byte_)) --cursor_byte_;
        --cursor_char_;
    }

    [[noreturn]] void scanner_error(const char* context, const yaml_event_t& ev, std::string problem,
                                    std::size_t byte) {
        MarkedError error;
        error.context = context;
        error.context_mark = Parser::to_mark(ev.start_mark);
        error.problem = std::move(problem);
        error.problem_mark = mark_at(utf8_, char_at(byte));
        throw error;
    }

    static std::string quoted(char c) { return c == '\t' ? "'\\t'" : std::string("'") + c + "'"; }

    // Skips a node's anchor and tag (and the blanks and comments after them)
    // from byte i; returns where the node's own text starts. In a flow
    // collection PyYAML reads ",[]{}" as part of a tag or refuses them there,
    // while libyaml ends the tag before them.
    std::size_t skip_properties(std::size_t i, const yaml_event_t& ev) {
        const std::size_t n = utf8_.size();
        while (i < n && (utf8_[i] == '&' || utf8_[i] == '!')) {
            const bool tag = utf8_[i] == '!';
            if (utf8_.compare(i, 2, "!<") == 0) {
                std::size_t close = utf8_.find('>', i);
                i = close == std::string_view::npos ? n : close + 1;
            } else {
                while (i < n && !is_blank_or_break(utf8_[i]) && !(flow_depth_ && is_flow_indicator(utf8_[i]))) ++i;
            }
            if (tag && flow_depth_ && i < n && !is_blank_or_break(utf8_[i]))
                scanner_error("while scanning a tag", ev, "expected ' ', but found " + quoted(utf8_[i]), i);
            for (;;) {
                while (i < n && is_blank_or_break(utf8_[i])) ++i;
                if (i < n && utf8_[i] == '#')
                    while (i < n && !is_break_at(i)) ++i;
                else
                    break;
            }
        }
        return i;
    }

    // After "|" or ">" and its indicators PyYAML wants a space or the end of
    // the line ("|#" is an error there). Returns where the header line ends.
    std::size_t check_block_header(std::size_t i, const yaml_event_t& ev) {
        if (i >= utf8_.size() || (utf8_[i] != '|' && utf8_[i] != '>')) return i;
        std::size_t j = i + 1;
        for (int k = 0; k < 2 && j < utf8_.size() && (utf8_[j] == '+' || utf8_[j] == '-' || (utf8_[j] >= '1' && utf8_[j] <= '9')); ++k)
            ++j;
        if (!is_break_at(j) && utf8_[j] != ' ')
            scanner_error("while scanning a block scalar", ev,
                          "expected chomping or indentation indicators, but found " + quoted(utf8_[j]), j);
        while (!is_break_at(j)) ++j;
        return j;
    }

    // What PyYAML's scanner would refuse in a scalar libyaml accepted; with
    // tabs in the input, also where the scalar's text lies, for check_tabs.
    void check_scalar(const yaml_event_t& ev) {
        const auto& s = ev.data.scalar;
        check_flow_plain(ev);
        const bool block = s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE;
        if (!block && !track_spans_ && !((s.tag || s.anchor) && flow_depth_)) return;
        std::size_t text = skip_properties(byte_at(ev.start_mark.index), ev);
        if (block) text = check_block_header(text, ev);
        if (track_spans_) {
            std::size_t first = char_at(text);
            spans_.push_back({first, std::max(first, std::size_t(ev.end_mark.index)), s.style != YAML_PLAIN_SCALAR_STYLE});
        }
    }

    void check_collection(const yaml_event_t& ev, bool tagged) {
        if (tagged && flow_depth_) skip_properties(byte_at(ev.start_mark.index), ev);
    }

    // libyaml reads "[? ]" and "[?: x]" (a key indicator and no key in a flow
    // sequence) wrongly: it drops the token after the empty key. Stating the
    // empty key ("[? !!null ]", not "~", which would run on into ":x" in
    // "[?:x]") reads the same for PyYAML and right for libyaml.
    void check_empty_flow_key(const yaml_event_t& ev) {
        const auto& s = ev.data.scalar;
        if (s.length || s.tag || s.anchor || s.style != YAML_PLAIN_SCALAR_STYLE || open_.size() < 2) return;
        const Open& mapping = open_.back();
        const Open& sequence = open_[open_.size() - 2];
        if (pending_.size() != mapping.first_pending || !mapping.flow || !sequence.flow ||
            doc_.nodes[mapping.id].kind != Kind::Mapping || doc_.nodes[sequence.id].kind != Kind::Sequence)
            return;
        const Mark& start = doc_.nodes[mapping.id].start;
        const std::size_t at = byte_offset(utf8_, start.index);
        if (at >= utf8_.size() || utf8_[at] != '?') return;
        MarkedError retry;
        retry.insert_after = start.index;
        retry.insert_text = " !!null ";
        throw retry;
    }

    NodeId innermost_flow() const {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it)
            if (it->flow) return it->id;
        return open_.back().id;
    }

    // Tabs separate nothing for PyYAML: one outside a quoted or block
    // scalar's text and outside a comment cannot start a token, and one in a
    // plain scalar ends it. A "#" outside every scalar starts a comment.
    void check_tabs() const {
        std::size_t span = 0, chars = 0;
        bool comment = false;
        for (std::size_t i = 0; i < utf8_.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(utf8_[i]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t at = chars++;
            while (span < spans_.size() && spans_[span].end <= at) ++span;
            const bool in_scalar = span < spans_.size() && spans_[span].first <= at;
            if (c == '\n' || c == '\r') {
                comment = false;
            } else if (c == '#' && !in_scalar) {
                comment = true;
            } else if (c == '\t' && !comment && !(in_scalar && spans_[span].tabs_allowed)) {
                MarkedError error;
                error.context = "while scanning for the next token";
                error.context_mark = mark_at(utf8_, at);
                error.problem = "found character '\\t' that cannot start any token";
                error.problem_mark = error.context_mark;
                throw error;
            }
        }
    }

    NodeId new_node(Kind kind, const yaml_event_t& ev) {
        if (doc_.nodes.size() >= UINT32_MAX) throw std::bad_alloc();
        Node node;
        node.kind = kind;
        node.start = Parser::to_mark(ev.start_mark);
        doc_.nodes.push_back(node);
        return NodeId(doc_.nodes.size() - 1);
    }

    void add_child(NodeId id) {
        if (open_.empty())
            doc_.root = id;
        else
            pending_.push_back(id);
    }

    void set_explicit_tag(Node& node, std::string_view tag) {
        node.tag = tag_from_text(tag);
        if (node.tag == Tag::Other) {
            node.other_tag = std::uint32_t(doc_.tags.size());
            doc_.tags.emplace_back(tag);
        }
    }

    void register_anchor(const yaml_char_t* anchor, NodeId id, const yaml_event_t& ev) {
        if (!anchor) return;
        std::string name(text_of(anchor));
        auto [it, inserted] = anchors_.try_emplace(name, id);
        if (!inserted) {
            MarkedError error;
            error.context = "found duplicate anchor '" + name + "'; first occurrence";
            error.context_mark = doc_.nodes[it->second].start;
            error.problem = "second occurrence";
            error.problem_mark = Parser::to_mark(ev.start_mark);
            throw error;
        }
        doc_.nodes[id].shared = true;
    }

    void alias(const yaml_event_t& ev) {
        std::string name(text_of(ev.data.alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
            MarkedError error;
            error.problem = "found undefined alias '" + name + "'";
            error.problem_mark = Parser::to_mark(ev.start_mark);
            throw error;
        }
        add_child(it->second);
    }

    void scalar(const yaml_event_t& ev) {
        const auto& s = ev.data.scalar;
        // Anchors are checked before the node exists, as the first occurrence's
        // mark is all the message needs.
        NodeId id = new_node(Kind::Scalar, ev);
        Node& node = doc_.nodes[id];
        node.first = doc_.text.size();
        node.count = s.length;
        doc_.text.append(reinterpret_cast<const char*>(s.value), s.length);
        check_scalar(ev);
        check_empty_flow_key(ev);
        if (restore_bom_) restore_bom(node.first);
        if (surrogate_stand_ins_) restore_surrogates(node.first);
        std::string_view tag = text_of(s.tag);
        if ((!s.tag && s.plain_implicit) || tag == "!") {
            std::string_view value = doc_.scalar(node);
            node.tag = resolve_implicit(value);
            node.plain_form = value.empty() || value.back() != '\n';
        } else if (!s.tag) {
            node.tag = Tag::Str;
        } else {
            set_explicit_tag(node, tag);
        }
        register_anchor(s.anchor, id, ev);
        add_child(id);
    }

    void open(const yaml_event_t& ev, Kind kind, const yaml_char_t* anchor, const yaml_char_t* tag, bool flow) {
        check_collection(ev, tag != nullptr);
        if (open_.size() >= kMaxDepth) {
            MarkedError error;
            error.context = "while composing a node";
            error.problem = "found nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            error.problem_mark = Parser::to_mark(ev.start_mark);
            throw error;
        }
        NodeId id = new_node(kind, ev);
        std::string_view tag_text_view = text_of(tag);
        if (!tag || tag_text_view == "!")
            doc_.nodes[id].tag = kind == Kind::Sequence ? Tag::Seq : Tag::Map;
        else
            set_explicit_tag(doc_.nodes[id], tag_text_view);
        register_anchor(anchor, id, ev);
        add_child(id);
        open_.push_back({id, pending_.size(), flow, flow_depth_});
        if (flow) ++flow_depth_;
    }

    void close() {
        Open top = open_.back();
        open_.pop_back();
        flow_depth_ = top.flow_depth_before;
        Node& node = doc_.nodes[top.id];
        std::size_t n = pending_.size() - top.first_pending;
        node.first = doc_.children.size();
        node.count = node.kind == Kind::Mapping ? n / 2 : n;
        doc_.children.insert(doc_.children.end(), pending_.begin() + std::ptrdiff_t(top.first_pending),
                             pending_.end());
        pending_.resize(top.first_pending);
    }

    std::string_view utf8_;
    Parser parser_;
    bool track_spans_;
    bool restore_bom_;
    char32_t surrogate_stand_ins_;
    const std::vector<std::size_t>& skipped_directives_;
    std::size_t next_skipped_ = 0;
    std::size_t directives_from_ = 0;  // byte where the next document's directives may start
    struct Span {
        std::size_t first, end;  // character indexes of a scalar's text, [first, end)
        bool tabs_allowed;       // quoted and block scalars
    };
    std::vector<Span> spans_;
    std::size_t flow_depth_ = 0;
    std::size_t cursor_char_ = 0, cursor_byte_ = 0;
    Document doc_;
    std::vector<Open> open_;
    std::vector<NodeId> pending_;  // children of the open collections, innermost last
    std::unordered_map<std::string, NodeId> anchors_;
};

}  // namespace

Document compose_reading(std::string_view text, const ReadingOptions& options) {
    static const std::vector<std::size_t> none;
    return Composer(text, options.restore_bom, options.surrogate_stand_ins,
                    options.skipped_directives ? *options.skipped_directives : none)
        .run();
}

std::string format_error(const MarkedError& error, std::string_view name, const std::u32string& buffer,
                         std::size_t bom) {
    const std::u32string* snippet_buffer = error.snippet ? &buffer : nullptr;
    auto mark_text = [&](const Mark& m) { return format_mark(name, m, snippet_buffer, m.index + bom); };
    std::string out;
    auto line = [&](const std::string& text) {
        if (!out.empty()) out += '\n';
        out += text;
    };
    if (!error.context.empty()) line(error.context);
    if (error.context_mark &&
        (error.problem.empty() || !error.problem_mark || error.context_mark->line != error.problem_mark->line ||
         error.context_mark->column != error.problem_mark->column))
        line(mark_text(*error.context_mark));
    if (!error.problem.empty()) line(error.problem);
    if (error.problem_mark) line(mark_text(*error.problem_mark));
    return out;
}

}  // namespace spawnlet::yaml
