/*
 * Checks expand_tabs against a table: a tab at column 8 still adds eight blanks, and a two-byte
 * letter fills one column, so seven blanks follow it.
 */
#include "terminal/terminal_reader.hpp"

#include <gtest/gtest.h>

namespace tapsift::platform {
namespace {

TEST(ExpandTabs, BlanksToTheNextMultipleOfEight) {
  struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"\tEnter a or n or s :", "        Enter a or n or s :"},
      {"ab\tc", "ab      c"},
      {"12345678\tx", "12345678        x"},
      {"\t\t", "                "},
      {"é\tx", "é       x"},
      {"no tab", "no tab"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tabs(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace tapsift::platform
