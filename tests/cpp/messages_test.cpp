/*
 * Checks that the optional form of the message adds "or None" after the expected type.
 */
#include <gtest/gtest.h>

#include "pyglue/messages.hpp"

TEST(TypeMismatchMessage, NamesArgumentExpectedAndGivenTypes) {
    EXPECT_EQ(pyglue::type_mismatch_message("kb_names", "list", "tuple"),
              "kb_names must be list, not tuple");
    EXPECT_EQ(pyglue::optional_type_mismatch_message("url", "str", "int"),
              "url must be str or None, not int");
}
