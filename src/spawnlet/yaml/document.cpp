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

class Composer {
  public:
    explicit Composer(std::string_view utf8)
        : utf8_(utf8), parser_(utf8), track_spans_(utf8.find('\t') != std::string_view::npos) {}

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
                    if (track_spans_) check_tabs();
                    return std::move(doc_);
                case YAML_DOCUMENT_START_EVENT:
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

    // After "|" or ">" and its indicators PyYAML wants a space or the end of
    // the line: "|#" or "|\t" is an error there.
    void check_block_header(const yaml_event_t& ev) {
        std::size_t i = byte_at(ev.start_mark.index);
        // The start mark may be at the node's anchor or tag.
        while (i < utf8_.size() && (utf8_[i] == '&' || utf8_[i] == '!')) {
            if (utf8_.compare(i, 2, "!<") == 0) {
                std::size_t close = utf8_.find('>', i);
                if (close == std::string_view::npos) return;
                i = close + 1;
            }
            while (i < utf8_.size() && utf8_[i] != ' ' && utf8_[i] != '\t' && utf8_[i] != '\n' && utf8_[i] != '\r')
                ++i;
            while (i < utf8_.size() && (utf8_[i] == ' ' || utf8_[i] == '\t' || utf8_[i] == '\n' || utf8_[i] == '\r'))
                ++i;
        }
        if (i >= utf8_.size() || (utf8_[i] != '|' && utf8_[i] != '>')) return;
        std::size_t j = i + 1;
        for (int k = 0; k < 2 && j < utf8_.size() && (utf8_[j] == '+' || utf8_[j] == '-' || (utf8_[j] >= '1' && utf8_[j] <= '9')); ++k)
            ++j;
        if (j >= utf8_.size() || utf8_[j] == ' ' || utf8_[j] == '\n' || utf8_[j] == '\r' || is_break_at(j)) return;
        MarkedError error;
        error.context = "while scanning a block scalar";
        error.context_mark = Parser::to_mark(ev.start_mark);
        error.problem = std::string("expected chomping or indentation indicators, but found '") +
                        (utf8_[j] == '\t' ? std::string("\\t") : std::string(1, utf8_[j])) + "'";
        error.problem_mark = mark_at(utf8_, char_index_of(j));
        throw error;
    }

    bool is_break_at(std::size_t i) const {
        return utf8_.compare(i, 2, "\xC2\x85") == 0 || utf8_.compare(i, 3, "\xE2\x80\xA8") == 0 ||
               utf8_.compare(i, 3, "\xE2\x80\xA9") == 0;
    }

    // Byte offset of a character index; marks only move forward, so a cursor
    // walks the input once in all.
    std::size_t byte_at(std::size_t char_index) {
        while (cursor_char_ < char_index && cursor_byte_ < utf8_.size()) {
            ++cursor_byte_;
            while (cursor_byte_ < utf8_.size() && (static_cast<unsigned char>(utf8_[cursor_byte_]) & 0xC0) == 0x80)
                ++cursor_byte_;
            ++cursor_char_;
        }
        return cursor_byte_;
    }

    std::size_t char_index_of(std::size_t byte) const {
        std::size_t chars = 0;
        for (std::size_t i = 0; i < byte && i < utf8_.size(); ++i)
            chars += (static_cast<unsigned char>(utf8_[i]) & 0xC0) != 0x80;
        return chars;
    }

    NodeId innermost_flow() const {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it)
            if (it->flow) return it->id;
        return open_.back().id;
    }

    // Tabs separate nothing for PyYAML: one outside a quoted or block scalar
    // and outside a comment cannot start a token.
    void check_tabs() const {
        std::size_t span = 0, chars = 0;
        bool comment = false;
        unsigned char previous = '\n';
        for (std::size_t i = 0; i < utf8_.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(utf8_[i]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t at = chars++;
            while (span < spans_.size() && spans_[span].second <= at) ++span;
            const bool in_scalar = span < spans_.size() && spans_[span].first <= at;
            if (c == '\n' || c == '\r') {
                comment = false;
            } else if (c == '#' && !in_scalar &&
                       (previous == ' ' || previous == '\t' || previous == '\n' || previous == '\r')) {
                comment = true;
            } else if (c == '\t' && !in_scalar && !comment) {
                MarkedError error;
                error.context = "while scanning for the next token";
                error.context_mark = mark_at(utf8_, at);
                error.problem = "found character '\\t' that cannot start any token";
                error.problem_mark = error.context_mark;
                throw error;
            }
            previous = c;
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
        check_flow_plain(ev);
        if (s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE) check_block_header(ev);
        if (track_spans_ && s.style != YAML_PLAIN_SCALAR_STYLE)
            spans_.emplace_back(ev.start_mark.index, ev.end_mark.index);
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
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // quoted and block scalars, [start, end)
    std::size_t flow_depth_ = 0;
    std::size_t cursor_char_ = 0, cursor_byte_ = 0;
    Document doc_;
    std::vector<Open> open_;
    std::vector<NodeId> pending_;  // children of the open collections, innermost last
    std::unordered_map<std::string, NodeId> anchors_;
};

}  // namespace

namespace {

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool is_line_end(std::string_view s, std::size_t i) {
    return i >= s.size() || s[i] == '\n' || s[i] == '\r' || s.substr(i, 2) == "\xC2\x85" ||
           s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9";
}

// PyYAML skips a directive of any other name than YAML and TAG, and takes
// any 1.x version; libyaml refuses both. Rewrites the directive libyaml
// stopped at into something it reads the same way PyYAML does (a comment
// line, version 1.1 of the same length); false when PyYAML refuses it too.
bool rewrite_directive(std::string& text, const MarkedError& error) {
    const Mark& at = error.context_mark ? *error.context_mark : *error.problem_mark;
    std::size_t i = byte_offset(text, at.index);
    if (i >= text.size() || text[i] != '%') return false;
    if (error.problem == "found unknown directive name") {
        std::size_t j = i + 1;
        while (j < text.size() && is_name_char(text[j])) ++j;
        if (j == i + 1 || !(j >= text.size() || text[j] == ' ' || is_line_end(text, j))) return false;
        text[i] = '#';
        return true;
    }
    if (error.problem == "found incompatible YAML document" && text.compare(i, 5, "%YAML") == 0) {
        std::size_t j = i + 5;
        while (j < text.size() && text[j] == ' ') ++j;
        std::size_t major = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j - major != 1 || text[major] != '1' || j >= text.size() || text[j] != '.') return false;
        std::size_t minor = ++j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j == minor) return false;
        for (std::size_t k = minor; k + 1 < j; ++k) text[k] = '0';
        text[j - 1] = '1';
        return true;
    }
    return false;
}


// PyYAML finds the indentation of a block scalar by counting the spaces of
// its first lines and takes a tab after them as content; libyaml refuses the
// tab. Stating the indentation it would find (an indicator digit after "|"
// or ">") makes libyaml read the scalar the same way. The inserted character
// is recorded so that marks can be moved back.
bool rewrite_block_indentation(std::string& text, const MarkedError& error, std::vector<std::size_t>& inserted) {
    if (error.problem != "found a tab character where an indentation space is expected" || !error.context_mark ||
        !error.problem_mark || inserted.size() >= 64)
        return false;
    const std::size_t header = byte_offset(text, error.context_mark->index);
    const std::size_t tab = byte_offset(text, error.problem_mark->index);
    if (header >= text.size() || (text[header] != '|' && text[header] != '>') || tab <= header) return false;
    std::size_t i = header + 1;
    while (i < tab && text[i] != '\n' && text[i] != '\r') {
        if (text[i] >= '1' && text[i] <= '9') return false;  // stated already
        ++i;
    }
    // The most leading spaces of the lines up to the tab's.
    std::size_t max_indent = 0;
    while (i < tab) {
        while (i < tab && (text[i] == '\n' || text[i] == '\r')) ++i;
        std::size_t spaces = 0;
        while (i < tab && text[i] == ' ') ++i, ++spaces;
        if (i < tab && text[i] != '\n' && text[i] != '\r') return false;
        max_indent = std::max(max_indent, spaces);
    }
    max_indent = std::max(max_indent, error.problem_mark->column);
    const long parent = error.parser_indent;
    const long indent = std::max({long(max_indent), parent + 1, 1L});
    const long increment = parent >= 0 ? indent - parent : indent;
    if (increment < 1 || increment > 9) return false;
    text.insert(header + 1, 1, char('0' + increment));
    inserted.push_back(error.context_mark->index + 1);
    return true;
}

// A character index in the rewritten text -> the same place in the input.
std::size_t original_index(std::size_t index, const std::vector<std::size_t>& inserted) {
    for (auto it = inserted.rbegin(); it != inserted.rend(); ++it)
        if (index > *it) --index;
    return index;
}

}  // namespace

Document compose(std::string_view utf8) {
    std::string rewritten;
    std::string_view input = utf8;
    std::vector<std::size_t> inserted;
    for (;;) {
        try {
            Document doc = Composer(input).run();
            if (!inserted.empty())
                for (Node& node : doc.nodes) node.start.index = original_index(node.start.index, inserted);
            return doc;
        } catch (MarkedError& error) {
            if (!error.snippet && (error.context_mark || error.problem_mark)) {
                if (rewritten.empty()) rewritten.assign(utf8);
                if (rewrite_directive(rewritten, error) || rewrite_block_indentation(rewritten, error, inserted)) {
                    input = rewritten;
                    continue;
                }
            }
            if (error.context_mark) error.context_mark->index = original_index(error.context_mark->index, inserted);
            if (error.problem_mark) error.problem_mark->index = original_index(error.problem_mark->index, inserted);
            throw;
        }
    }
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
