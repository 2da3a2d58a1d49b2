#include "document.hpp"

#include <yaml.h>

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
    explicit Composer(std::string_view utf8) : parser_(utf8) {}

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
                    open(ev, Kind::Sequence, ev.data.sequence_start.anchor, ev.data.sequence_start.tag);
                    break;
                case YAML_MAPPING_START_EVENT:
                    open(ev, Kind::Mapping, ev.data.mapping_start.anchor, ev.data.mapping_start.tag);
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
    };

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

    void open(const yaml_event_t& ev, Kind kind, const yaml_char_t* anchor, const yaml_char_t* tag) {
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
        open_.push_back({id, pending_.size()});
    }

    void close() {
        Open top = open_.back();
        open_.pop_back();
        Node& node = doc_.nodes[top.id];
        std::size_t n = pending_.size() - top.first_pending;
        node.first = doc_.children.size();
        node.count = node.kind == Kind::Mapping ? n / 2 : n;
        doc_.children.insert(doc_.children.end(), pending_.begin() + std::ptrdiff_t(top.first_pending),
                             pending_.end());
        pending_.resize(top.first_pending);
    }

    Parser parser_;
    Document doc_;
    std::vector<Open> open_;
    std::vector<NodeId> pending_;  // children of the open collections, innermost last
    std::unordered_map<std::string, NodeId> anchors_;
};

}  // namespace

Document compose(std::string_view utf8) { return Composer(utf8).run(); }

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
