// The node graph of one YAML document, composed from libyaml's events.
//
// Plain C++: no Python objects are made here. Construction (construct.cpp)
// walks this graph afterwards, because the results depend on the whole
// document: merge keys work on nodes, aliases share nodes, and errors are
// reported in the order the nodes are constructed, not the order they appear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "scalar_rules.hpp"

namespace spawnlet::yaml {

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

// "scalar", "sequence", "mapping": the node kinds as error messages name them.
std::string_view kind_name(Kind kind);

using NodeId = std::uint32_t;

struct Node {
    Kind kind = Kind::Scalar;
    Tag tag = Tag::Str;  // may change while constructing ("=" keys become str)
    // The value matched an implicit pattern as it stands (no trailing "\n"),
    // so the fast conversions apply.
    bool plain_form = false;
    // Reachable more than once (anchored, or copied into another mapping by a
    // merge key): its object is constructed once and shared.
    bool shared = false;
    // Mappings: merge keys resolved (construct.cpp), done once per node.
    bool flattened = false;
    std::uint32_t other_tag = 0;  // index into Document::tags for Tag::Other
    // Scalars: byte range in Document::text. Sequences: `count` ids from
    // Document::children[first]. Mappings: `count` key/value pairs, 2*count ids.
    std::size_t first = 0;
    std::size_t count = 0;
    Mark start;
};

struct Document {
    std::vector<Node> nodes;
    std::vector<NodeId> children;
    std::string text;               // every scalar's value, back to back
    std::vector<std::string> tags;  // texts of the unknown tags
    std::optional<NodeId> root;     // none for an empty stream

    std::string_view scalar(const Node& node) const { return {text.data() + node.first, node.count}; }
    // The full tag text of a node, for messages.
    std::string tag_name(const Node& node) const;
};

// A composer, parser or constructor error in PyYAML's shape: a context with its
// mark, a problem with its mark. `snippet` asks for the source line under each
// mark (composer and constructor errors carry it; libyaml's own do not).
struct MarkedError : std::exception {
    std::string context;
    std::optional<Mark> context_mark;
    std::string problem;
    std::optional<Mark> problem_mark;
    bool snippet = true;
    int parser_indent = -1;  // libyaml's block indentation when it stopped
    // Not an error of the document: libyaml reads the text differently from
    // PyYAML unless `insert_text` follows the character at this index;
    // compose inserts it and reads again.
    std::optional<std::size_t> insert_after;
    std::string insert_text = " ";

    const char* what() const noexcept override { return problem.c_str(); }
};

// Deepest nesting of collections accepted; deeper input is an error rather
// than a risk to the stack of whoever walks the result. (PyYAML's composer
// recurses per level and stops at about half of Python's recursion limit;
// libyaml's scanner slows down with the square of the flow depth.)
inline constexpr std::size_t kMaxDepth = 1000;

// Composes the single document of `utf8` (validated UTF-8, BOM removed).
// Throws MarkedError for syntax errors, undefined aliases, duplicate anchors,
// nesting beyond kMaxDepth and a second document; std::bad_alloc when out of
// memory.
Document compose(std::string_view utf8);

// One reading of `text` by libyaml; compose() reads again after rewriting
// what libyaml and PyYAML read differently (rereading.cpp).
struct ReadingOptions {
    bool restore_bom = false;            // U+FDD0 in `text` stands for U+FEFF
    char32_t surrogate_stand_ins = 0;    // first of 2048 code points standing for U+D800...
    const std::vector<std::size_t>* skipped_directives = nullptr;  // turned into comments here
};
Document compose_reading(std::string_view text, const ReadingOptions& options);

// Character index -> byte offset, and -> line and column (error paths).
std::size_t byte_offset(std::string_view utf8, std::size_t char_index);
Mark mark_at(std::string_view utf8, std::size_t char_index);

// The message text PyYAML gives such an error, with `name` in the marks.
// `buffer` is the whole input as code points (BOM included) for the snippets;
// `bom` is 1 when the input started with one (libyaml's marks do not count it).
std::string format_error(const MarkedError& error, std::string_view name, const std::u32string& buffer,
                         std::size_t bom);

}  // namespace spawnlet::yaml
