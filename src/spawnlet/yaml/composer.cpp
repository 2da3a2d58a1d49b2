// libyaml's events -> the node graph, with anchors, aliases and the limits
// of one document; the strict checks look at each event on the way.
#include "composer.hpp"

#include <yaml.h>

#include <algorithm>
#include <new>
#include <optional>
#include <unordered_map>

#include "strict_checks.hpp"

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

    // The next event into `event` (which the caller owns until deleted), or
    // the error libyaml stopped at.
    std::optional<LibyamlError> next(yaml_event_t& event) {
        if (yaml_parser_parse(&parser_, &event)) return std::nullopt;
        if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
        return libyaml_error(parser_);
    }

    // The token the parser looks at next, not yet consumed.
    yaml_token_type_t next_token() const {
        return parser_.tokens.head != parser_.tokens.tail ? parser_.tokens.head->type : YAML_NO_TOKEN;
    }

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

// The character index an error is found at: the earlier of its marks.
std::size_t error_position(const std::optional<Mark>& context, const std::optional<Mark>& problem) {
    std::size_t at = SIZE_MAX;
    for (const auto* mark : {&context, &problem})
        if (*mark) at = std::min(at, (*mark)->index);
    return at;
}

class Composer {
  public:
    Composer(std::string_view utf8, const ReadingOptions& options)
        : text_(utf8),
          parser_(utf8),
          checks_(utf8, options.skipped_directives ? *options.skipped_directives : no_directives_),
          flow_starts_(options.flow_starts),
          double_quoted_(options.double_quoted),
          bom_stand_in_(options.bom_stand_in),
          surrogate_stand_ins_(options.surrogate_stand_ins) {}

    // A tab PyYAML refuses before the place of any error (or re-reading) is
    // the error PyYAML gives, as it reads the text in order.
    Reading run() {
        try {
            Reading reading = read_events();
            if (auto* error = std::get_if<LibyamlError>(&reading)) return after(std::move(*error));
            if (auto* retry = std::get_if<Rereading>(&reading)) checks_.tabs_before(retry->start);
            return reading;
        } catch (MarkedError& error) {
            // Found where the problem is; the context may lie far back.
            try {
                checks_.tabs_before(error.problem_mark ? error.problem_mark->index : error.context_mark->index);
            } catch (MarkedError& earlier) {
                return std::move(earlier);
            }
            return std::move(error);
        }
    }

  private:
    // What PyYAML meets before the place libyaml stopped at is the error;
    // else the stop, or the re-reading it asks for.
    Reading after(LibyamlError error) {
        if (std::optional<MarkedError> tab = plain_scalar_tab(error)) {
            checks_.tabs_before(error.context_mark->index);
            return std::move(*tab);
        }
        checks_.add_scanned(error.queued_scalars);
        checks_.directives_before(error_position(error.context_mark, error.problem_mark) + 1);
        if (error.context == "while scanning a block scalar" && error.context_mark)
            checks_.block_header(error.context_mark->index);
        checks_.tabs_before(scanned_to(error));
        if (error.id == LibyamlProblem::UnexpectedColon)
            return rereading(error.problem_mark.index, " ");  // "{a:,b}": ':' is a value indicator
        return error;
    }

    // Where libyaml stops in a plain scalar (or finds no ':' after one),
    // PyYAML ended the scalar at the first tab in it already, as tabs
    // separate nothing there: a tab on the scalar's first line is PyYAML's
    // tab error; on a later line, the error is the stale key if the scalar
    // must be a key (at the indentation of its block collection).
    std::optional<MarkedError> plain_scalar_tab(const LibyamlError& error) const {
        const bool plain = error.id == LibyamlProblem::PlainTab && error.context == "while scanning a plain scalar";
        if (!error.context_mark || (error.id != LibyamlProblem::SimpleKey && !plain)) return std::nullopt;
        const Mark& scalar = *error.context_mark;
        const std::size_t start = byte_offset(text_, scalar.index);
        // A key that starts with its properties, quotes or brackets is no
        // plain scalar.
        static constexpr std::string_view kNotPlain = "!&*'\"[]{}|>%@`#,?:-";
        if (start >= text_.size() || kNotPlain.find(text_[start]) != std::string_view::npos) return std::nullopt;
        const std::optional<std::size_t> tab = first_tab_in_plain(start, error.parser_indent);
        if (!tab) return std::nullopt;
        MarkedError found;
        found.problem_mark = Mark{scalar.index + char_count(text_, start, *tab), 0, 0};
        if (found.problem_mark->index > error.problem_mark.index) return std::nullopt;
        const bool later_line = line_start(text_, *tab) != line_start(text_, start);
        const bool key = error.id == LibyamlProblem::SimpleKey ||
                         (long(scalar.column) == error.parser_indent && key_may_start(scalar.index));
        if (later_line && key) {
            found.context = "while scanning a simple key";
            found.context_mark = scalar;
            found.problem = "could not find expected ':'";
        } else {
            found.context = "while scanning for the next token";
            found.problem = "found character '\\t' that cannot start any token";
        }
        return found;
    }

    // The byte of the first tab PyYAML meets in the plain scalar starting at
    // byte `start` of block context, before a ':' ends it or a line of
    // `indent` spaces or fewer starts something else.
    std::optional<std::size_t> first_tab_in_plain(std::size_t start, long indent) const {
        for (std::size_t i = start, line = start;;) {
            for (; !is_line_end(text_, i); ++i) {
                if (text_[i] == '\t') return i;
                if (text_[i] == ':' && is_blank_or_line_end(text_, i + 1)) return std::nullopt;
                if (text_[i] == '#' && i > line && text_[i - 1] == ' ')
                    while (!is_line_end(text_, i)) ++i;  // a comment, to the line's end
                if (is_line_end(text_, i)) break;
            }
            if (i >= text_.size()) return std::nullopt;
            line = i = i + line_break_at(text_, i);
            while (i < text_.size() && text_[i] == ' ') ++i;
            const bool content = !is_line_end(text_, i) && text_[i] != '#' && text_[i] != '\t';
            if (content && long(i - line) <= indent) return std::nullopt;
            if (!content && i < text_.size() && text_[i] == '#')
                while (!is_line_end(text_, i)) ++i;
        }
    }

    // How far PyYAML's scanner gets before it meets the error libyaml gave:
    // to the start of the token the scanner stopped in (at the context mark),
    // or the place of a key that never found its ':'. The parser sees a
    // token once the scanner is past it, and past the rest of its line when
    // it may be a key.
    std::size_t scanned_to(const LibyamlError& error) const {
        if (error.scanner)
            return error.id == LibyamlProblem::SimpleKey ? error.problem_mark.index
                                                         : error_position(error.context_mark, error.problem_mark);
        switch (error.token) {
            case YAML_SCALAR_TOKEN: case YAML_ALIAS_TOKEN: case YAML_ANCHOR_TOKEN: case YAML_TAG_TOKEN:
            case YAML_FLOW_SEQUENCE_START_TOKEN: case YAML_FLOW_MAPPING_START_TOKEN:
                return line_end(error.problem_mark.index);
            default: return lookahead_end(error.problem_mark.index, std::nullopt);
        }
    }

    // The character index where the line holding character `index` ends.
    std::size_t line_end(std::size_t index) const {
        const std::size_t byte = byte_offset(text_, index);
        std::size_t end = byte;
        while (!is_line_end(text_, end)) ++end;
        return index + char_count(text_, byte, end);
    }

    // Whether a simple key may start at character `index` in block context:
    // after a line's indentation and any "- " and "? " indicators.
    bool key_may_start(std::size_t index) const {
        std::size_t byte = byte_offset(text_, index);
        for (;;) {
            while (byte > 0 && text_[byte - 1] == ' ') --byte;
            if (byte >= 2 && (text_[byte - 1] == '-' || text_[byte - 1] == '?') && text_[byte] == ' ' &&
                (text_[byte - 2] == ' ' || line_break_at(text_, byte - 2)))
                --byte;
            else if (byte == 1 && (text_[0] == '-' || text_[0] == '?'))
                byte = 0;
            else
                break;
        }
        return line_start(text_, byte) == byte;
    }

    // How far PyYAML's scanner has read when its parser or composer takes
    // the token at character `index`: to the end of that line while a key
    // may still find its ':' there (the outermost open flow collection, or
    // the node starting at `node`, when either starts on this line where a
    // key may start); else to the token.
    std::size_t lookahead_end(std::size_t index, std::optional<std::size_t> node) const {
        const std::size_t end = line_end(index);
        auto on_this_line = [&](std::size_t start) { return line_end(start) == end && key_may_start(start); };
        for (const Open& o : open_)
            if (o.flow) return on_this_line(doc_.nodes[o.id].start.index) ? end : index;
        return node && on_this_line(*node) ? end : index;
    }

    struct Open {
        NodeId id;
        std::size_t first_pending;
        bool flow;
        std::size_t indicator;  // the collection's own start, after its properties
    };

    Reading read_events() {
        Event e;
        for (;;) {
            e.clear();
            if (std::optional<LibyamlError> error = parser_.next(e.event)) return std::move(*error);
            e.live = true;
            const yaml_event_t& ev = e.event;
            switch (ev.type) {
                case YAML_STREAM_START_EVENT:
                case YAML_NO_EVENT:
                    break;
                case YAML_STREAM_END_EVENT:
                    checks_.stream_end(ev);
                    return std::move(doc_);
                case YAML_DOCUMENT_START_EVENT:
                {
                    // A document starts at its first directive, skipped ones too.
                    Mark start = to_mark(ev.start_mark);
                    if (auto directive = checks_.document_start(ev, parser_.next_token()))
                        start.index = std::min(start.index, *directive);
                    if (doc_.root) {
                        MarkedError error;
                        error.context = "expected a single document in the stream";
                        error.context_mark = doc_.nodes[*doc_.root].start;
                        error.problem = "but found another document";
                        error.problem_mark = start;
                        throw error;
                    }
                }
                    break;
                case YAML_DOCUMENT_END_EVENT:
                    anchors_.clear();
                    checks_.document_end(ev);
                    break;
                case YAML_ALIAS_EVENT:
                    alias(ev);
                    break;
                case YAML_SCALAR_EVENT:
                    if (std::optional<Rereading> retry = scalar(ev)) return std::move(*retry);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                    if (std::optional<Rereading> retry =
                            open(ev, Kind::Sequence, ev.data.sequence_start.anchor, ev.data.sequence_start.tag,
                                 ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE))
                        return std::move(*retry);
                    break;
                case YAML_MAPPING_START_EVENT:
                    if (std::optional<Rereading> retry =
                            open(ev, Kind::Mapping, ev.data.mapping_start.anchor, ev.data.mapping_start.tag,
                                 ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE))
                        return std::move(*retry);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    close();
                    break;
            }
        }
    }

    // The innermost flow collection is the innermost open one, as no block
    // collection goes inside a flow one.
    StrictChecks::Flow flow() const {
        StrictChecks::Flow f;
        f.depth = flow_depth_;
        if (flow_depth_) {
            const Node& innermost = doc_.nodes[open_.back().id];
            f.sequence = innermost.kind == Kind::Sequence;
            f.start = Mark{open_.back().indicator, 0, 0};
            if (!f.sequence && open_.size() >= 2) {
                const Open& around = open_[open_.size() - 2];
                if (around.flow && doc_.nodes[around.id].kind == Kind::Sequence)
                    f.sequence_around = Mark{around.indicator, 0, 0};
            }
        }
        return f;
    }

    // A re-reading of the outermost open flow collection; `at` and `insert`
    // state the place found here.
    Rereading rereading(std::size_t at, std::string insert) const {
        constexpr auto kind = Rereading::Kind::FlowIndicators;
        for (const Open& o : open_)
            if (o.flow) return {kind, doc_.nodes[o.id].start.index, at, std::move(insert)};
        return {kind, at, at, std::move(insert)};
    }

    // libyaml reads "[? ]" and "[?: x]" (a key indicator and no key in a flow
    // sequence) wrongly: it drops the token after the empty key. Stating the
    // empty key ("[? !!null ]", not "~", which would run on into ":x" in
    // "[?:x]") reads the same for PyYAML and right for libyaml.
    std::optional<Rereading> empty_flow_key(const yaml_event_t& ev) const {
        const auto& s = ev.data.scalar;
        if (s.length || s.tag || s.anchor || s.style != YAML_PLAIN_SCALAR_STYLE || open_.size() < 2) return std::nullopt;
        const Open& mapping = open_.back();
        const Open& sequence = open_[open_.size() - 2];
        if (pending_.size() != mapping.first_pending || !mapping.flow || !sequence.flow ||
            doc_.nodes[mapping.id].kind != Kind::Mapping || doc_.nodes[sequence.id].kind != Kind::Sequence)
            return std::nullopt;
        const std::size_t start = doc_.nodes[mapping.id].start.index;
        if (code_point_at(text_, byte_offset(text_, start)) != U'?') return std::nullopt;
        return rereading(start, " !!null ");
    }

    NodeId new_node(Kind kind, const yaml_event_t& ev) {
        if (doc_.nodes.size() >= UINT32_MAX) throw std::bad_alloc();
        Node node;
        node.kind = kind;
        node.start = to_mark(ev.start_mark);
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
            error.problem_mark = to_mark(ev.start_mark);
            checks_.tabs_before(lookahead_end(ev.start_mark.index, ev.start_mark.index));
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
            error.problem_mark = to_mark(ev.start_mark);
            checks_.tabs_before(lookahead_end(ev.start_mark.index, ev.start_mark.index));
            throw error;
        }
        add_child(it->second);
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

    // The BOM's stand-in back to U+FEFF, both three UTF-8 bytes.
    void restore_bom(std::size_t from) {
        std::string stand_in;
        append_utf8(stand_in, bom_stand_in_);
        for (std::size_t i = doc_.text.find(stand_in, from); i != std::string::npos; i = doc_.text.find(stand_in, i + 3))
            doc_.text.replace(i, 3, "\xEF\xBB\xBF");
    }

    std::optional<Rereading> scalar(const yaml_event_t& ev) {
        const auto& s = ev.data.scalar;
        // Anchors are checked before the node exists, as the first occurrence's
        // mark is all the message needs.
        NodeId id = new_node(Kind::Scalar, ev);
        Node& node = doc_.nodes[id];
        node.first = doc_.text.size();
        node.count = s.length;
        doc_.text.append(reinterpret_cast<const char*>(s.value), s.length);
        if (s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE && double_quoted_)
            double_quoted_->emplace_back(ev.start_mark.index, ev.end_mark.index);
        // PyYAML takes a leading "?" in a flow collection for a key indicator
        // even without a space after it.
        if (flow_depth_ && s.style == YAML_PLAIN_SCALAR_STYLE && s.length && s.value[0] == '?' && !s.tag && !s.anchor)
            return rereading(ev.start_mark.index, " ");
        if (std::optional<Rereading> retry = checks_.scalar(ev, flow())) return retry;
        if (std::optional<Rereading> retry = empty_flow_key(ev)) return retry;
        if (bom_stand_in_) restore_bom(node.first);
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
        return std::nullopt;
    }

    std::optional<Rereading> open(const yaml_event_t& ev, Kind kind, const yaml_char_t* anchor, const yaml_char_t* tag,
                                  bool flow) {
        StrictChecks::Properties properties = checks_.collection(ev, tag || anchor, this->flow());
        if (properties.retry) return properties.retry;
        if (open_.size() >= kMaxDepth) {
            MarkedError error;
            error.context = "while composing a node";
            error.problem = "found nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            error.problem_mark = to_mark(ev.start_mark);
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
        if (flow && !flow_depth_ && flow_starts_) flow_starts_->push_back(doc_.nodes[id].start.index);
        open_.push_back({id, pending_.size(), flow, properties.end});
        flow_depth_ += flow;
        return std::nullopt;
    }

    void close() {
        Open top = open_.back();
        open_.pop_back();
        flow_depth_ -= top.flow;
        Node& node = doc_.nodes[top.id];
        std::size_t n = pending_.size() - top.first_pending;
        node.first = doc_.children.size();
        node.count = node.kind == Kind::Mapping ? n / 2 : n;
        doc_.children.insert(doc_.children.end(), pending_.begin() + std::ptrdiff_t(top.first_pending),
                             pending_.end());
        pending_.resize(top.first_pending);
    }

    static inline const std::vector<std::size_t> no_directives_{};
    std::string_view text_;
    Parser parser_;
    StrictChecks checks_;
    std::vector<std::size_t>* flow_starts_;
    std::vector<std::pair<std::size_t, std::size_t>>* double_quoted_;
    char32_t bom_stand_in_;
    char32_t surrogate_stand_ins_;
    Document doc_;
    std::vector<Open> open_;
    std::size_t flow_depth_ = 0;
    std::vector<NodeId> pending_;  // children of the open collections, innermost last
    std::unordered_map<std::string, NodeId> anchors_;
};

}  // namespace

Reading compose_reading(std::string_view text, const ReadingOptions& options) {
    return Composer(text, options).run();
}

}  // namespace spawnlet::yaml
