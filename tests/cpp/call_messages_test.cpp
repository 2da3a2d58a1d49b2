/*
 * Compares the texts pyglue builds for badly formed calls with literal strings, so that a changed
 * space, quote or plural fails here.
 */
#include <gtest/gtest.h>

#include "pyglue/messages.hpp"

using pyglue::missing_arguments_message;
using pyglue::too_many_positional_message;

TEST(CallMessages, MissingArgumentsListedAsCPythonDoes) {
    EXPECT_EQ(missing_arguments_message("f", {"a"}), "f() missing 1 required positional argument: 'a'");
    EXPECT_EQ(missing_arguments_message("f", {"a", "b"}),
              "f() missing 2 required positional arguments: 'a' and 'b'");
    // Three names take a comma before "and" where two take none, and a qualified name such as
    // "C.f" is printed as passed.
    EXPECT_EQ(missing_arguments_message("C.f", {"a", "b", "c"}),
              "C.f() missing 3 required positional arguments: 'a', 'b', and 'c'");
}

TEST(CallMessages, TooManyPositionalCountsAndPlurals) {
    // After the name come the least and most positional arguments accepted, then the number given.
    // The noun follows the number accepted and the verb the number given, so 0 and 1 read
    // "arguments" with "was".
    EXPECT_EQ(too_many_positional_message("f", 0, 0, 1), "f() takes 0 positional arguments but 1 was given");
    EXPECT_EQ(too_many_positional_message("f", 1, 1, 2), "f() takes 1 positional argument but 2 were given");
    EXPECT_EQ(too_many_positional_message("f", 4, 4, 5), "f() takes 4 positional arguments but 5 were given");
    EXPECT_EQ(too_many_positional_message("f", 1, 3, 4),
              "f() takes from 1 to 3 positional arguments but 4 were given");
}

TEST(CallMessages, KeywordProblems) {
    EXPECT_EQ(pyglue::unexpected_keyword_message("f", "x"), "f() got an unexpected keyword argument 'x'");
    EXPECT_EQ(pyglue::multiple_values_message("f", "a"), "f() got multiple values for argument 'a'");
}

TEST(CallMessages, KeywordOnlyAndPositionalOnlyForms) {
    EXPECT_EQ(missing_arguments_message("f", {"d"}, "keyword-only"), "f() missing 1 required keyword-only argument: 'd'");
    // The last argument counts keyword-only arguments given; when present, the noun is repeated
    // after the given count.
    EXPECT_EQ(too_many_positional_message("f", 1, 1, 2, 1),
              "f() takes 1 positional argument but 2 positional arguments (and 1 keyword-only argument) were given");
    // The verb is "were" even for one positional argument here, while each noun keeps its own
    // plural.
    EXPECT_EQ(too_many_positional_message("f", 0, 0, 1, 2),
              "f() takes 0 positional arguments but 1 positional argument (and 2 keyword-only arguments) were given");
    EXPECT_EQ(pyglue::positional_only_as_keyword_message("f", {"a", "b"}),
              "f() got some positional-only arguments passed as keyword arguments: 'a, b'");
}
