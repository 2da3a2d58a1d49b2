/*
 * Sorts YAML scalar text into a type tag by its spelling and turns such text into C++ booleans,
 * integers, doubles and timestamps. The patterns are matched by hand: small helpers move an index
 * forward through the text, and a pattern holds only when the index lands exactly on the end.
 * resolve_implicit picks the tag by the first character and then runs the matching tests; the
 * implicit_ converters and match_timestamp do the conversion as separate calls, with nullopt for
 * text they do not convert. No mutable state is shared, so calls do not affect one another.
 */
#include "scalar_rules.hpp"

#include <charconv>
#include <limits>

#include "text.hpp"

namespace spawnlet::yaml {

namespace {

// tag_from_text strips this prefix, while tag_text spells out each full tag, so a change here must
// be repeated there.
constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

bool is_digit_or_underscore(char c) { return is_ascii_digit(c) || c == '_'; }
bool is_sign(char c) { return c == '-' || c == '+'; }

// A pattern ending in `$` matches before one final "\n" as well; no pattern
// here consumes a newline, so matching the text without it is the same thing.
std::string_view without_final_newline(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// Skips `[0-9][0-9_]*` starting at i; false when there is no leading digit.
bool skip_digit_run(std::string_view s, std::size_t& i) {
    if (i >= s.size() || !is_ascii_digit(s[i])) return false;
    ++i;
    while (i < s.size() && is_digit_or_underscore(s[i])) ++i;
    return true;
}

// Skips `[0-9_]*`.
void skip_digits_or_underscores(std::string_view s, std::size_t& i) {
    while (i < s.size() && is_digit_or_underscore(s[i])) ++i;
}

// Skips an optional exponent `[eE][-+][0-9]+`; false when one starts but is
// malformed (then the whole pattern fails at the "e").
bool skip_exponent(std::string_view s, std::size_t& i) {
    if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return true;
    std::size_t j = i + 1;
    if (j >= s.size() || !is_sign(s[j])) return false;
    ++j;
    if (j >= s.size() || !is_ascii_digit(s[j])) return false;
    while (j < s.size() && is_ascii_digit(s[j])) ++j;
    i = j;
    return true;
}

// Skips one or more `:[0-5]?[0-9]` groups (base-60 digits).
bool skip_sexagesimal_groups(std::string_view s, std::size_t& i) {
    bool any = false;
    while (i < s.size() && s[i] == ':') {
        std::size_t j = i + 1;
        // Two digits are tried first, and only when the first is 0 to 5. In ":75" just ":7" is
        // taken, so the callers, which next need a "." or the end, reject the text at the "5".
        if (j < s.size() && s[j] >= '0' && s[j] <= '5' && j + 1 < s.size() && is_ascii_digit(s[j + 1])) {
            j += 2;
        } else if (j < s.size() && is_ascii_digit(s[j])) {
            j += 1;
        } else {
            return false;
        }
        i = j;
        any = true;
    }
    return any;
}

// Returns the length of the sign, 0 or 1, so the result serves both as a start index and as a test
// for a sign.
std::size_t skip_sign(std::string_view s) { return !s.empty() && is_sign(s[0]) ? 1 : 0; }

// Only these three casings of each word count, so "yES" and a lone "y" stay strings. A new word
// with another first letter also needs a case in resolve_implicit, and implicit_bool must be able
// to tell its value.
bool is_bool_word(std::string_view t) {
    static constexpr std::string_view words[] = {
        "yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE",
        "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
    };
    for (auto w : words)
        if (t == w) return true;
    return false;
}

bool is_null_word(std::string_view t) {
    return t == "~" || t == "null" || t == "Null" || t == "NULL" || t.empty();
}

bool is_float(std::string_view t) {
    const std::size_t n = t.size();
    // [-+]?\.(?:inf|Inf|INF)   and   \.(?:nan|NaN|NAN)
    {
        std::size_t i = skip_sign(t);
        auto rest = t.substr(i);
        if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
        // Infinity may carry a sign but NaN may not, hence the check that no sign was skipped.
        if (i == 0 && (rest == ".nan" || rest == ".NaN" || rest == ".NAN")) return true;
    }
    // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
    if (n >= 2 && t[0] == '.') {
        std::size_t i = 1;
        if (skip_digit_run(t, i) && skip_exponent(t, i) && i == n) return true;
        // The other forms need a digit at the start or after the sign, so text that begins with
        // "." can stop here.
        return false;
    }
    std::size_t i = skip_sign(t);
    if (!skip_digit_run(t, i)) return false;
    // The decimal and base-60 forms share this head. Its end is kept because the decimal attempt
    // moves i even when it fails.
    std::size_t after_head = i;
    // [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
    if (i < n && t[i] == '.') {
        ++i;
        skip_digits_or_underscores(t, i);
        if (skip_exponent(t, i) && i == n) return true;
    }
    // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    i = after_head;
    // "1:30.5" passes here: head "1", group ":30", then the "." and its digits. The "." is
    // required; without it "1:30" is left to is_int.
    if (skip_sexagesimal_groups(t, i) && i < n && t[i] == '.') {
        ++i;
        skip_digits_or_underscores(t, i);
        return i == n;
    }
    return false;
}

// Accepts binary, octal, hexadecimal, decimal and base-60 integers, each with an optional sign.
// The index i counts from the start of t, while rest begins after the sign.
bool is_int(std::string_view t) {
    const std::size_t n = t.size();
    std::size_t i = skip_sign(t);
    auto rest = t.substr(i);
    if (rest.empty()) return false;
    auto all_of = [&](std::size_t from, auto pred) {
        if (from >= rest.size()) return false;  // the run needs one character
        for (std::size_t k = from; k < rest.size(); ++k)
            if (!pred(rest[k])) return false;
        return true;
    };
    if (rest.size() >= 2 && rest[0] == '0' && rest[1] == 'b')
        return all_of(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (rest.size() >= 2 && rest[0] == '0' && rest[1] == 'x')
        return all_of(2, [](char c) {
            return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
        });
    // A leading zero means octal, so "017" is an integer but "08" is not, and neither is "0:30".
    // Base-60 text must start with 1 to 9.
    if (rest[0] == '0') {
        if (rest.size() == 1) return true;
        return all_of(1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    }
    if (rest[0] < '1' || rest[0] > '9') return false;
    ++i;
    skip_digits_or_underscores(t, i);
    if (i == n) return true;
    return skip_sexagesimal_groups(t, i) && i == n;
}

// Parses exactly `count` digits at i.
bool take_digits(std::string_view s, std::size_t& i, std::size_t count, int& out) {
    int v = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (i + k >= s.size() || !is_ascii_digit(s[i + k])) return false;
        v = v * 10 + (s[i + k] - '0');
    }
    i += count;
    out = v;
    return true;
}

// `[0-9][0-9]?`, greedy: the patterns always follow it with a non-digit.
bool take_one_or_two_digits(std::string_view s, std::size_t& i, int& out) {
    if (i >= s.size() || !is_ascii_digit(s[i])) return false;
    std::size_t count = (i + 1 < s.size() && is_ascii_digit(s[i + 1])) ? 2 : 1;
    return take_digits(s, i, count, out);
}


// The time part shared by the resolver's second form and the constructor:
// (?:[Tt]|[ \t]+) hour : minute : second (?:\.fraction)? (?:[ \t]* tz)?  then the end.
bool match_time_part(std::string_view t, std::size_t i, Timestamp& ts) {
    const std::size_t n = t.size();
    if (i < n && (t[i] == 'T' || t[i] == 't')) {
        ++i;
    } else if (i < n && is_blank(t[i])) {
        while (i < n && is_blank(t[i])) ++i;
    } else {
        return false;
    }
    if (!take_one_or_two_digits(t, i, ts.hour)) return false;
    if (i >= n || t[i] != ':') return false;
    ++i;
    if (!take_digits(t, i, 2, ts.minute)) return false;
    if (i >= n || t[i] != ':') return false;
    ++i;
    if (!take_digits(t, i, 2, ts.second)) return false;
    if (i < n && t[i] == '.') {
        ++i;
        std::size_t digits = 0;
        int micro = 0;
        while (i < n && is_ascii_digit(t[i])) {
            // Digits past the sixth are consumed but not used, so the fraction is cut, not
            // rounded: ".1234567" gives 123456.
            if (digits < 6) micro = micro * 10 + (t[i] - '0');
            ++digits;
            ++i;
        }
        // Scales short fractions up to microseconds: ".5" leaves micro at 5 after one digit, and
        // five multiplications make it 500000.
        for (std::size_t k = digits; k < 6; ++k) micro *= 10;
        ts.microsecond = micro;
    }
    ts.has_time = true;
    if (i == n) return true;
    // Blanks are allowed only in front of a zone. Trailing blanks with nothing after them reach
    // the final return false.
    std::size_t j = i;
    while (j < n && is_blank(t[j])) ++j;
    if (j < n && t[j] == 'Z') {
        ts.zone = Timestamp::Zone::Utc;
        return j + 1 == n;
    }
    if (j < n && is_sign(t[j])) {
        bool negative = t[j] == '-';
        ++j;
        int tz_hour = 0, tz_minute = 0;
        if (!take_one_or_two_digits(t, j, tz_hour)) return false;
        if (j < n && t[j] == ':') {
            ++j;
            if (!take_digits(t, j, 2, tz_minute)) return false;
        }
        if (j != n) return false;
        // The sign covers hours and minutes together: "-05:30" gives 5 * 3600 + 30 * 60 = 19800,
        // stored as -19800.
        int seconds = tz_hour * 3600 + tz_minute * 60;
        ts.zone = Timestamp::Zone::Offset;
        ts.offset_seconds = negative ? -seconds : seconds;
        return true;
    }
    return false;
}

// Stricter than match_timestamp: a date without a time needs two-digit month and day, so
// "2001-1-1" alone stays a string while "2001-1-1 2:03:04" is a timestamp. The fields in ts are
// scratch space; only the yes or no leaves the function.
bool is_implicit_timestamp(std::string_view t) {
    Timestamp ts;
    std::size_t i = 0;
    if (!take_digits(t, i, 4, ts.year) || i >= t.size() || t[i] != '-') return false;
    ++i;
    // First form: the date alone, with two-digit month and day.
    {
        // The date-only attempt runs on a copy of the index, so the second form can start again
        // from the month.
        std::size_t j = i;
        int m = 0, d = 0;
        if (take_digits(t, j, 2, m) && j < t.size() && t[j] == '-' && (++j, take_digits(t, j, 2, d)) &&
            j == t.size())
            return true;
    }
    // Second form: one- or two-digit month and day, then a time.
    if (!take_one_or_two_digits(t, i, ts.month) || i >= t.size() || t[i] != '-') return false;
    ++i;
    if (!take_one_or_two_digits(t, i, ts.day)) return false;
    return match_time_part(t, i, ts);
}

}  // namespace

Tag resolve_implicit(std::string_view value) {
    if (value.empty()) return Tag::Null;
    // Taken from the text before the newline is dropped, so a lone "\n" starts with no listed
    // character and becomes Str, not Null.
    const char first = value[0];
    const std::string_view t = without_final_newline(value);
    switch (first) {
        case 'y': case 'Y': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
            return is_bool_word(t) ? Tag::Bool : Tag::Str;
        case 'n': case 'N':
            if (is_bool_word(t)) return Tag::Bool;
            return is_null_word(t) ? Tag::Null : Tag::Str;
        case '~':
            return is_null_word(t) ? Tag::Null : Tag::Str;
        case '.':
            return is_float(t) ? Tag::Float : Tag::Str;
        case '-': case '+':
            if (is_float(t)) return Tag::Float;
            return is_int(t) ? Tag::Int : Tag::Str;
        case '<':
            return t == "<<" ? Tag::Merge : Tag::Str;
        case '=':
            return t == "=" ? Tag::Value : Tag::Str;
        default:
            break;
    }
    // No text fits two of these patterns: a float starting with a digit needs a ".", an integer
    // cannot hold one, and a timestamp needs "-" right after four digits.
    if (is_ascii_digit(first)) {
        if (is_float(t)) return Tag::Float;
        if (is_int(t)) return Tag::Int;
        if (is_implicit_timestamp(t)) return Tag::Timestamp;
    }
    return Tag::Str;
}

Tag tag_from_text(std::string_view tag) {
    // substr clamps its length, so a tag shorter than the prefix just compares unequal. Once the
    // prefix matches, the next substr starts within the text and cannot throw.
    if (tag.substr(0, kCorePrefix.size()) != kCorePrefix) return Tag::Other;
    auto name = tag.substr(kCorePrefix.size());
    static constexpr struct {
        std::string_view name;
        Tag tag;
    } known[] = {
        {"null", Tag::Null}, {"bool", Tag::Bool}, {"int", Tag::Int}, {"float", Tag::Float},
        {"binary", Tag::Binary}, {"timestamp", Tag::Timestamp}, {"omap", Tag::Omap},
        {"pairs", Tag::Pairs}, {"set", Tag::Set}, {"str", Tag::Str}, {"seq", Tag::Seq},
        {"map", Tag::Map}, {"merge", Tag::Merge}, {"value", Tag::Value},
    };
    for (const auto& k : known)
        if (name == k.name) return k.tag;
    return Tag::Other;
}

// The reverse of tag_from_text for the named tags; Other has no text of its own and gives an empty
// view. The views point at string literals, so they stay valid for the whole run.
std::string_view tag_text(Tag tag) {
    switch (tag) {
        case Tag::Null: return "tag:yaml.org,2002:null";
        case Tag::Bool: return "tag:yaml.org,2002:bool";
        case Tag::Int: return "tag:yaml.org,2002:int";
        case Tag::Float: return "tag:yaml.org,2002:float";
        case Tag::Binary: return "tag:yaml.org,2002:binary";
        case Tag::Timestamp: return "tag:yaml.org,2002:timestamp";
        case Tag::Omap: return "tag:yaml.org,2002:omap";
        case Tag::Pairs: return "tag:yaml.org,2002:pairs";
        case Tag::Set: return "tag:yaml.org,2002:set";
        case Tag::Str: return "tag:yaml.org,2002:str";
        case Tag::Seq: return "tag:yaml.org,2002:seq";
        case Tag::Map: return "tag:yaml.org,2002:map";
        case Tag::Merge: return "tag:yaml.org,2002:merge";
        case Tag::Value: return "tag:yaml.org,2002:value";
        case Tag::Other: break;
    }
    return {};
}

// Assumes a word that is_bool_word accepts and looks at no more than is needed to tell the values
// apart; "yellow" would give true as well.
bool implicit_bool(std::string_view value) {
    const char c = value.empty() ? '\0' : value[0];
    return c == 'y' || c == 'Y' || c == 't' || c == 'T' ||
           ((c == 'o' || c == 'O') && value.size() == 2);  // on / off
}

// Converts text of the is_int forms. Base-60 text gives nullopt even though it resolves to Int, as
// does a value that does not fit.
std::optional<std::int64_t> implicit_int(std::string_view value) {
    std::size_t i = skip_sign(value);
    const bool negative = i == 1 && value[0] == '-';
    // Underscores go first, then the form is read from what is left.
    char digits[72];
    std::size_t n = 0;
    for (; i < value.size(); ++i) {
        if (value[i] == '_') continue;
        if (value[i] == ':' || n == sizeof digits) return std::nullopt;
        digits[n++] = value[i];
    }
    if (n == 0) return std::nullopt;
    std::string_view d(digits, n);
    int base = 10;
    if (d == "0") return 0;
    if (d.size() >= 2 && d[0] == '0' && d[1] == 'b') {
        base = 2;
        d.remove_prefix(2);
    } else if (d.size() >= 2 && d[0] == '0' && d[1] == 'x') {
        base = 16;
        d.remove_prefix(2);
    } else if (d[0] == '0') {
        // The leading zero stays in, since it adds nothing to the sum: "0_17" becomes "017", which
        // is 1 * 8 + 7 = 15.
        base = 8;
    }
    // "0b_" and "0x_" pass is_int, but nothing is left once the underscore and prefix are gone.
    if (d.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char c : d) {
        const auto digit = unsigned(hex_digit(c));  // the pattern let only digits of the base through
        // Tests before multiplying, so v never wraps. For 9223372036854775807 the last step
        // compares 922337203685477580 with (limit - 7) / 10, which is equal and passes; a final 8
        // lowers the bound by one and is refused.
        if (v > (limit - digit) / unsigned(base)) return std::nullopt;
        v = v * unsigned(base) + digit;
    }
    auto s = static_cast<std::int64_t>(v);
    // v is at most the int64 maximum, so the negation cannot overflow.
    return negative ? -s : s;
}

// Squaring 1e300 overflows to infinity, which equals its own square and ends the loop. volatile
// makes each read and write really happen.
double float_infinity() {
    volatile double inf = 1e300;
    while (inf != inf * inf) inf = inf * inf;
    return inf;
}

double float_nan() {
    volatile double inf = float_infinity();
    volatile double minus_inf = -inf;
    // Dividing one infinity by another gives NaN under IEEE arithmetic.
    return minus_inf / inf;
}

std::optional<double> implicit_float(std::string_view value) {
    std::string clean;
    clean.reserve(value.size());
    for (char c : value) {
        if (c == '_') continue;
        if (c == ':') return std::nullopt;
        // Lowercasing lets one comparison each cover the spellings of .inf and .nan. The cleaned
        // copy must outlive v, which is a view into it.
        clean.push_back(c >= 'A' && c <= 'Z' ? char(c | 0x20) : c);
    }
    bool negative = false;
    std::string_view v = clean;
    // The sign is taken off by hand because from_chars does not accept a leading "+".
    if (!v.empty() && is_sign(v[0])) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v == ".inf") return negative ? -float_infinity() : float_infinity();
    if (v == ".nan") return float_nan();
    double out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // Requires the whole text to be used, and also turns an out-of-range result into nullopt.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return negative ? -out : out;
}

// Unlike is_implicit_timestamp, this takes one-digit months and days in a bare date too, so
// "2001-1-1" matches. Such a date returns before has_time is set.
std::optional<Timestamp> match_timestamp(std::string_view value) {
    const std::string_view t = without_final_newline(value);
    Timestamp ts;
    std::size_t i = 0;
    if (!take_digits(t, i, 4, ts.year) || i >= t.size() || t[i] != '-') return std::nullopt;
    ++i;
    if (!take_one_or_two_digits(t, i, ts.month) || i >= t.size() || t[i] != '-') return std::nullopt;
    ++i;
    if (!take_one_or_two_digits(t, i, ts.day)) return std::nullopt;
    if (i == t.size()) return ts;
    if (!match_time_part(t, i, ts)) return std::nullopt;
    return ts;
}

}  // namespace spawnlet::yaml
