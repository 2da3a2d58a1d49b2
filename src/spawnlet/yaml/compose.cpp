// Events -> the node graph of the one document in the stream: anchors,
// aliases, tags resolved, and the nesting limit.
#include <stdexcept>
#include <unordered_map>

#include "document.hpp"
#include "parser.hpp"

namespace spawnlet::yaml {

// Turns the parser's event stream into a flat node graph: nodes, child ids and scalar text sit in
// arrays of one Document and refer to each other by index. Composer pulls one event at a time and
// hands each finished or newly opened node to the innermost open collection. Children gather on
// one shared stack until their collection's end event copies them out as a contiguous run. An
// alias adds the id of the anchored node again, not a copy, so the result is a graph rather than a
// tree.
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

class Composer {
  public:
    Composer(std::string_view utf8, std::size_t max_int_digits)
        : scanner_(utf8, doc_.text, max_int_digits), parser_(scanner_) {
        // About one node in 12 bytes, and scalars take up to the text's size.
        doc_.nodes.reserve(utf8.size() / 12 + 16);
        doc_.children.reserve(utf8.size() / 12 + 16);
        doc_.text.reserve(utf8.size());
    }

    Document run() {
        parser_.next();  // the stream's start
        Event next = parser_.next();
        // An empty stream goes straight to its end, and the Document returned then has no root.
        if (next.type != EventType::StreamEnd) {
            compose_document();
            next = parser_.next();
        }
        if (next.type != EventType::StreamEnd) {
            MarkedError error(MarkedError::Stage::Composer);
            error.context = "expected a single document in the stream";
            // The root is set by now: the first event composed either adds a node while nothing is
            // open or throws.
            error.context_mark = doc_.nodes[*doc_.root].start;
            error.problem = "but found another document";
            error.problem_mark = next.start;
            throw error;
        }
        // The move empties the member, so a Composer is good for one run.
        return std::move(doc_);
    }

  private:
    struct Open {
        NodeId id;
        std::size_t first_child;  // in children_
    };

    // After the document's start event: its node, then its end event.
    void compose_document() {
        // A scalar root opens nothing and ends the loop after one event; a collection root keeps
        // it going until its own end event empties open_.
        do {
            Event event = parser_.next();
            switch (event.type) {
                case EventType::Alias: add_child(aliased(event)); break;
                case EventType::Scalar: add_child(scalar(event)); break;
                case EventType::SequenceStart: open(event, Kind::Sequence); break;
                case EventType::MappingStart: open(event, Kind::Mapping); break;
                case EventType::SequenceEnd:
                case EventType::MappingEnd: close(); break;
                default: throw std::logic_error("unexpected event in a document");
            }
        } while (!open_.empty());
        parser_.next();  // the document's end
        anchors_.clear();
    }

    NodeId aliased(const Event& event) {
        const std::string name(parser_.anchor_of(event));
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) {
            MarkedError error(MarkedError::Stage::Composer);
            error.problem = "found undefined alias '" + name + "'";
            error.problem_mark = event.start;
            throw error;
        }
        return it->second;
    }

    // Must run before register_anchor, whose emplace would silently keep the first node for a
    // repeated name.
    void check_anchor(const Event& event) {
        if (!event.has_anchor) return;
        const std::string name(parser_.anchor_of(event));
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) return;
        MarkedError error(MarkedError::Stage::Composer);
        error.context = "found duplicate anchor '" + name + "'; first occurrence";
        error.context_mark = doc_.nodes[it->second].start;
        error.problem = "second occurrence";
        error.problem_mark = event.start;
        throw error;
    }

    void register_anchor(const Event& event, NodeId id) {
        if (!event.has_anchor) return;
        anchors_.emplace(parser_.anchor_of(event), id);
        // Set for every anchored node, whether or not an alias follows.
        doc_.nodes[id].shared = true;
    }

    NodeId new_node(Kind kind, const Event& event) {
        if (doc_.nodes.size() >= UINT32_MAX) throw std::bad_alloc();
        Node node;
        node.kind = kind;
        node.start = event.start;
        // May reallocate the array, so a Node reference taken before this call is dangling after
        // it; callers look the node up by id afterwards.
        doc_.nodes.push_back(node);
        return NodeId(doc_.nodes.size() - 1);
    }

    // A tag given in the text; "!" and none leave the resolved tag.
    void set_explicit_tag(Node& node, const Event& event) {
        node.tag = tag_from_text(event.tag);
        if (node.tag == Tag::Other) {
            // The index is taken before the push, so it is that of the entry added next. A
            // repeated tag gets an entry each time.
            node.other_tag = std::uint32_t(doc_.tags.size());
            doc_.tags.push_back(event.tag);
        }
    }

    NodeId scalar(const Event& event) {
        check_anchor(event);
        const NodeId id = new_node(Kind::Scalar, event);
        Node& node = doc_.nodes[id];
        // The scanner has already written the value into doc_.text; the node only records where.
        // Both fields must be set before doc_.scalar(node) reads them.
        node.first = event.value.first;
        node.count = event.value.size;
        if (event.implicit) {
            const std::string_view value = doc_.scalar(node);
            node.tag = resolve_implicit(value);
            node.plain_form = value.empty() || value.back() != '\n';
        } else if (!event.has_tag || event.tag == "!") {
            node.tag = Tag::Str;
        } else {
            set_explicit_tag(node, event);
        }
        register_anchor(event, id);
        return id;
    }

    void open(const Event& event, Kind kind) {
        check_anchor(event);
        // Counts open collections only, so kMaxDepth of them may nest and a scalar may still sit
        // in the innermost.
        if (open_.size() >= kMaxDepth) {
            MarkedError error(MarkedError::Stage::Composer);
            error.context = "while composing a node";
            error.problem = "found nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            error.problem_mark = event.start;
            throw error;
        }
        const NodeId id = new_node(kind, event);
        if (!event.has_tag || event.tag == "!")
            doc_.nodes[id].tag = kind == Kind::Sequence ? Tag::Seq : Tag::Map;
        else
            set_explicit_tag(doc_.nodes[id], event);
        // Registered before the children are read, so "&a [*a]" resolves and the node contains
        // itself; code walking the graph must expect cycles.
        register_anchor(event, id);
        // Goes before the push onto open_, or the collection would become its own child and a root
        // would never be recorded.
        add_child(id);
        open_.push_back({id, children_.size()});
    }

    void add_child(NodeId id) {
        if (open_.empty())
            doc_.root = id;
        else
            children_.push_back(id);
    }

    void close() {
        const Open top = open_.back();
        open_.pop_back();
        Node& node = doc_.nodes[top.id];
        // In "{a: 1, b: [x, y]}" the inner sequence closes with six ids stacked and first_child 4,
        // so n is 2. The stack shrinks to 4, and the mapping then closes with n = 4 and a count of
        // 2 pairs.
        const std::size_t n = children_.size() - top.first_child;
        node.first = doc_.children.size();
        // A mapping counts pairs, its ids lying key, value, key, value, so its run is twice as
        // long as count.
        node.count = node.kind == Kind::Mapping ? n / 2 : n;
        doc_.children.insert(doc_.children.end(), children_.begin() + std::ptrdiff_t(top.first_child),
                             children_.end());
        children_.resize(top.first_child);
    }

    Document doc_;  // before the scanner, which writes scalar values into its text
    Scanner scanner_;
    Parser parser_;
    std::vector<Open> open_;
    std::vector<NodeId> children_;  // of the open collections, innermost last
    std::unordered_map<std::string, NodeId> anchors_;
};

}  // namespace

Document compose(std::string_view utf8, std::size_t max_int_digits) {
    return Composer(utf8, max_int_digits).run();
}

}  // namespace spawnlet::yaml
