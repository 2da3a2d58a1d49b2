// One reading of a text by libyaml, composed into the node graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "document.hpp"

namespace spawnlet::yaml {

// What the reading is told about rewrites made to the text before it.
struct ReadingOptions {
    char32_t bom_stand_in = 0;         // a code point standing for U+FEFF in the text
    char32_t surrogate_stand_ins = 0;  // first of 2048 code points standing for U+D800...
    const std::vector<std::size_t>* skipped_directives = nullptr;  // turned into comments
    std::vector<std::size_t>* flow_starts = nullptr;  // receives where each outermost flow collection starts
    std::vector<std::pair<std::size_t, std::size_t>>* double_quoted = nullptr;  // receives double-quoted scalars' spans
};

// Not an error of the document: libyaml reads the text from character
// `start` differently from PyYAML, and rewrites.cpp restates it:
// - FlowIndicators: ':' or '?' in the flow collection starting there; `at`
//   and `insert` state the one place found, should the collection's
//   rewrite find none;
// - TagCharacters: the tag starting there holds ',', '[' or ']', which end a
//   tag for libyaml and not for PyYAML.
struct Rereading {
    enum class Kind : std::uint8_t { FlowIndicators, TagCharacters } kind = Kind::FlowIndicators;
    std::size_t start = 0;
    std::size_t at = 0;  // insert after this character
    std::string insert = " ";
};

// How one reading of a text ends: its document; a place libyaml reads
// differently, to restate and read again; the error libyaml stopped at,
// which may be such a place too (rewrites.cpp decides); or an error of the
// document as PyYAML gives it. Marks are those of the text read.
using Reading = std::variant<Document, Rereading, LibyamlError, MarkedError>;

// Composes the document of `text` as libyaml reads it; std::bad_alloc when
// out of memory.
Reading compose_reading(std::string_view text, const ReadingOptions& options);

}  // namespace spawnlet::yaml
