// Errors in PyYAML's shape and words: the marked error, the text of its
// marks, and libyaml's messages translated into the ones PyYAML gives.
#pragma once

#include <yaml.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

namespace spawnlet::yaml {

// A mark of libyaml's as the reader holds it.
inline Mark to_mark(const yaml_mark_t& m) { return {m.index, m.line, m.column}; }

// A scanner, parser, composer or constructor error: a context with its mark,
// a problem with its mark. Marks hold character indexes into the text as
// given; lines and columns are worked out again from the index when the
// error is raised. When `found` is set, the problem reads problem + the
// repr of that character + problem_tail (the repr is Python's).
struct MarkedError : std::exception {
    std::string context;
    std::optional<Mark> context_mark;
    std::string problem;
    std::optional<Mark> problem_mark;
    std::optional<char32_t> found;
    std::string problem_tail;

    const char* what() const noexcept override { return problem.c_str(); }
};

// The problems of libyaml the reader knows. Some are differences in reading
// that the reader rewrites the text for (rewrites.cpp); the others are
// translated into PyYAML's words.
enum class LibyamlProblem {
    Unknown,
    // Read differently from PyYAML: rewritten where possible.
    UnknownDirective, IncompatibleVersion, LongVersion, UnexpectedColon, BlockScalarTab, InvalidEscapeCode,
    // Translated.
    DocumentStart, DuplicateVersion, DuplicateTag, UndefinedTagHandle, BlockNodeContent, FlowNodeContent,
    BlockSequenceEntry, BlockMappingKey, FlowSequenceEnd, FlowMappingEnd, NoTokenStart, PlainTab, SimpleKey,
    SequenceEntryHere, MappingKeyHere, MappingValueHere, DirectiveName, DirectiveLineEnd, VersionNumber,
    VersionDot, TagDirectiveSpace, TagDirectiveEnd, AnchorName, VerbatimTagEnd, TagEnd, TagHandle, TagUri,
    UriEscape, BlockIndicatorZero, BlockHeaderEnd, DocumentSeparator, QuotedStreamEnd,
    UnknownEscape, HexEscape,
};

// One message of libyaml and the words PyYAML gives the same error.
struct LibyamlMessage {
    LibyamlProblem id;
    std::string_view context, problem;  // libyaml's words (context empty: none)
    std::string_view sample;            // a document that makes libyaml say them
};

// Every libyaml message the reader depends on, with a sample for each.
std::span<const LibyamlMessage> libyaml_messages();

// PyYAML's name of a token ("<scalar>", "[", ...).
std::string_view token_name(yaml_token_type_t type);

// An error of libyaml's scanner or parser as it stopped.
struct LibyamlError {
    LibyamlProblem id = LibyamlProblem::Unknown;
    std::string context, problem;  // libyaml's words
    std::optional<Mark> context_mark;
    Mark problem_mark;
    int parser_indent = -1;  // block indentation when it stopped
    yaml_token_type_t token = YAML_NO_TOKEN;  // the token the parser refused
    bool scanner = false;                     // the scanner stopped, not the parser
    bool in_block_document = false;           // in a document's content, outside flow collections
    // Scalars scanned but not yet parsed: character ranges, and whether
    // they are quoted or block scalars.
    struct Scalar {
        std::size_t first, end;
        bool tabs_allowed;
    };
    std::vector<Scalar> queued_scalars;
};
LibyamlError libyaml_error(const yaml_parser_t& parser);

// No document start where one is needed: `token` (libyaml's) came at `at`.
// PyYAML's directive takes its line break along, so right after a directive
// line no key may start: a block collection there is an error of its first
// token.
MarkedError document_start_error(yaml_token_type_t token, Mark at, std::string_view text, bool after_directive);

// Where the line before the one of byte `byte` starts, if only spaces come
// before `byte` on its line; npos otherwise.
std::size_t previous_line_start(std::string_view text, std::size_t byte);

// The error PyYAML's scanner gives for the tag at byte `tag` (character
// `tag_index`) of `text`, if it refuses it.
std::optional<MarkedError> tag_error(std::string_view text, std::size_t tag, std::size_t tag_index);

// The error PyYAML's scanner gives for the header of the block scalar at
// byte `header` ('|' or '>', character `header_index`), if it refuses it.
std::optional<MarkedError> block_header_error(std::string_view text, std::size_t header, std::size_t header_index);

// The error PyYAML's scanner gives for the directive whose line starts at
// byte `line` (character `line_index`), if it refuses it.
std::optional<MarkedError> directive_error(std::string_view text, std::size_t line, std::size_t line_index);

// The error PyYAML gives where libyaml gave `error` while reading `text`;
// `skipped_directives` (sorted character indexes) are directives the text
// has as comments, which PyYAML read as directives.
MarkedError translate(const LibyamlError& error, std::string_view text,
                      std::span<const std::size_t> skipped_directives = {});

// Lines and columns of the error's marks worked out from their indexes into
// `text`, as PyYAML counts them.
void finish_marks(MarkedError& error, std::string_view text);

// `  in "name", line L, column C` and, when `buffer` is given, ":" and the
// source line with a caret under the position (`pointer` is the character
// index into buffer).
std::string format_mark(std::string_view name, const Mark& mark, const std::u32string* buffer,
                        std::size_t pointer);

// The message text PyYAML gives such an error (problem complete), with
// `name` in the marks; `buffer` (the whole input as code points) asks for
// the source line under each mark.
std::string format_error(const MarkedError& error, std::string_view name, const std::u32string* buffer);

}  // namespace spawnlet::yaml
