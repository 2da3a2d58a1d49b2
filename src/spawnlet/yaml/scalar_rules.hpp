// The YAML 1.1 rules that decide what a scalar becomes, in plain C++.
//
// Matching here follows the regular expressions of the implicit resolvers and
// of the timestamp constructor character by character, including the one quirk
// that matters in practice: a pattern anchored with `$` also matches when the
// text has one trailing "\n" (possible only for quoted scalars tagged "!").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spawnlet::yaml {

// What a node is constructed as. `Merge` and `Value` are the resolved tags of
// the plain scalars "<<" and "="; `Other` is any tag safe loading does not know.
enum class Tag : std::uint8_t {
    Null, Bool, Int, Float, Binary, Timestamp, Omap, Pairs, Set, Str, Seq, Map,
    Merge, Value, Other,
};

// The tag an untagged plain scalar (or one tagged "!") resolves to.
Tag resolve_implicit(std::string_view value);

// The tag named by a full tag text such as "tag:yaml.org,2002:int".
Tag tag_from_text(std::string_view tag);

// The full text of a known tag ("tag:yaml.org,2002:merge"); empty for Other.
std::string_view tag_text(Tag tag);

// For a value that resolved to Bool: its truth ("yes", "On", "TRUE"...).
bool implicit_bool(std::string_view value);

// For a value that resolved to Int and has no trailing newline: its value when
// it is decimal, octal, hexadecimal or binary and fits in 63 bits. Nothing for
// sexagesimal values, empty digit runs and big numbers, which take the general
// path.
std::optional<std::int64_t> implicit_int(std::string_view value);

// For a value that resolved to Float and has no trailing newline: its value,
// except for sexagesimal values and numbers out of double range (general path).
std::optional<double> implicit_float(std::string_view value);

// The infinity and the not-a-number the float constructor produces (its NaN
// is -inf/inf, computed at run time, sign bit included).
double float_infinity();
double float_nan();

// Fields of a timestamp, as the timestamp constructor's pattern splits them.
struct Timestamp {
    int year = 0, month = 0, day = 0;
    bool has_time = false;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    enum class Zone : std::uint8_t { Naive, Utc, Offset } zone = Zone::Naive;
    int offset_seconds = 0;  // signed, for Zone::Offset
};

// Matches the timestamp constructor's pattern; nothing when it does not match.
std::optional<Timestamp> match_timestamp(std::string_view value);

}  // namespace spawnlet::yaml
