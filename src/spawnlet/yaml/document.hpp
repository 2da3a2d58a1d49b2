// The node graph of one YAML document, as the composer (compose.cpp) builds
// it from the parser's events.
//
// Plain C++: no Python objects are made here. Construction (construct.cpp)
// walks this graph afterwards, because the results depend on the whole
// document: merge keys work on nodes, aliases share nodes, and errors are
// reported in the order the nodes are constructed, not the order they appear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_text.hpp"
#include "scalar_rules.hpp"
#include "text.hpp"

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
    bool plain_form : 1 = false;
    // Reachable more than once (anchored, or copied into another mapping by a
    // merge key): its object is constructed once and shared.
    bool shared : 1 = false;
    // Mappings: merge keys resolved (construct.cpp), done once per node.
    bool flattened : 1 = false;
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

// Deepest nesting of collections accepted; deeper input is an error rather
// than a risk to the stack of whoever walks the result. (PyYAML's composer
// recurses per level and stops at about half of Python's recursion limit.)
inline constexpr std::size_t kMaxDepth = 1000;

// Composes the single document of `utf8` (validated UTF-8, BOM removed) with
// the scanner and parser (scanner.cpp, parser.cpp). Throws MarkedError for
// syntax errors, undefined aliases, duplicate anchors, nesting beyond
// kMaxDepth and a second document, with marks whose indexes point into
// `utf8`; PythonErrorText (scanner.hpp) where Python's own conversions would
// fail; std::bad_alloc when out of memory. `max_int_digits` is Python's limit
// on int() of decimal text (0: none).
Document compose(std::string_view utf8, std::size_t max_int_digits);

}  // namespace spawnlet::yaml
