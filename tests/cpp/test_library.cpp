/*
 * Tests the SPICE library reader's text steps: splitting text into lines, joining '+'
 * continuations into statements that remember their first line, picking keywords and operands,
 * finding .lib sections and their .endl, and listing where an include may be looked for. The
 * output of statements() feeds find_section() and find_endl(). Their indices are positions in the
 * statement vector, not source line numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "spice/library.hpp"

using namespace valko::spice;

// Only a '\r' directly before '\n' is removed. An empty text gives no lines, "\n" gives one empty
// line, and a blank line between two feeds is kept.
TEST(LibraryReader, SplitLinesDropsOnlyTheCarriageReturnBeforeALineFeed) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb\r", {"a\r", "b\r"}},  // one '\r' per line feed; a last unterminated line keeps its own
      {"  .lib tt  \r\n", {"  .lib tt  "}},
  };
  for (const auto& c : cases) {
    auto got = split_lines(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines) << c.text;
  }
}

TEST(LibraryReader, StatementsKeepTheirFirstLineNumber) {
  auto st = statements(
      "+ orphan continuation\n"                     // 1: nothing to continue yet
      ".model n1 nmos ( vth0=0.4 $ tuned\n"         // 2
      "* comment between continuations\n"           // 3
      "\r\n"                                        // 4
      "+ k1=0.5 ; trailing )\r\n"                   // 5
      "\xC2\xA0.param s=\"a;b\" t=1\xE2\x80\x83\n"  // 6: Unicode blanks trimmed, ';' in quotes kept
      ".endl");                                     // 7: no final line feed
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].text, ".model n1 nmos ( vth0=0.4 k1=0.5");
  EXPECT_EQ(st[0].line, 2u);
  EXPECT_EQ(st[1].text, ".param s=\"a;b\" t=1");
  EXPECT_EQ(st[1].line, 6u);
  EXPECT_EQ(st[2].text, ".endl");
  EXPECT_EQ(st[2].line, 7u);
}

// dot_keyword lowercases the leading dot word and ends it at a blank, '(' or quote. A statement
// that does not start with '.' gives an empty string.
TEST(LibraryReader, StatementWords) {
  EXPECT_EQ(dot_keyword(".LIB 'x.lib' tt"), ".lib");
  EXPECT_EQ(dot_keyword(".model(n1"), ".model");
  EXPECT_EQ(dot_keyword(".inc\"x\""), ".inc");
  EXPECT_EQ(dot_keyword("m1 d g s b nch"), "");
  // Quoted words keep their quotes and inner blanks, and an unclosed quote runs to the end of the
  // text.
  EXPECT_EQ(operand_words(" 'a b.lib'  tt \"open"), (std::vector<std::string>{"'a b.lib'", "tt", "\"open"}));
  EXPECT_EQ(unquote("'a b.lib'"), "a b.lib");
  EXPECT_EQ(unquote("\"x'"), "\"x'");  // quotes that do not match stay
  EXPECT_EQ(unquote("'"), "'");
}

// end is the index just past the name, or just past the closing quote when quoted. In "'my
// models.lib' tt" the quote closes at index 14, giving 15. An unclosed quote gives no operand at
// all.
TEST(LibraryReader, FileOperand) {
  struct Case {
    std::string s;
    std::optional<std::string> name;
    char quote;
    std::size_t end;
  } cases[] = {
      {"models.lib tt", "models.lib", 0, 10},
      {"models.lib", "models.lib", 0, 10},
      {"'my models.lib' tt", "my models.lib", '\'', 15},
      {"\"a'b.lib\"tt", "a'b.lib", '"', 9},
      {"''", "", '\'', 2},
      {"'unclosed.lib tt", std::nullopt, 0, 0},
      {"x.lib\ttt", "x.lib", 0, 5},
  };
  for (const auto& c : cases) {
    auto op = file_operand(c.s);
    ASSERT_EQ(op.has_value(), c.name.has_value()) << c.s;
    if (!op) continue;
    EXPECT_EQ(op->name, *c.name) << c.s;
    EXPECT_EQ(op->quote, c.quote) << c.s;
    EXPECT_EQ(op->end, c.end) << c.s;
  }
}

TEST(LibraryReader, FindSectionTakesTheFirstDefinitionUpToTheNextEndl) {
  auto st = statements(
      ".lib 'other.lib' tt\n"  // 0: a reference, not a definition
      ".lib ff\n"              // 1
      ".param a=1\n"           // 2
      ".endl ff\n"             // 3
      ".LIB 'TT'\n"            // 4: quotes and case ignored
      ".lib nested\n"          // 5: not followed: the first .endl ends the section
      ".endl nested\n"         // 6
      ".endl tt\n"             // 7
      ".lib open\n"            // 8
      ".param b=2\n");
  // Section names match without regard to case. The header is the definition at 4, not the
  // reference at 0, which carries a file operand.
  auto tt = find_section(st, "tt");
  EXPECT_EQ(tt.header, 4u);
  EXPECT_EQ(tt.end, 6u);
  auto ff = find_section(st, "FF");
  EXPECT_EQ(ff.header, 1u);
  EXPECT_EQ(ff.end, 3u);
  auto open = find_section(st, "open");
  EXPECT_EQ(open.header, 8u);
  EXPECT_EQ(open.end, std::nullopt);
  EXPECT_EQ(find_section(st, "ss").header, std::nullopt);
  EXPECT_EQ(find_endl(st, 2, 3), 3u);  // `to` when none lies before it
  // Searching from the tt header to the end stops at the nested .endl at 6, the same end
  // find_section reported for tt.
  EXPECT_EQ(find_endl(st, 4, st.size()), 6u);
}

TEST(LibraryReader, IncludeCandidatesInNgspiceOrder) {
  namespace fs = std::filesystem;
  const fs::path dir = "/kit/models";
  using Paths = std::vector<fs::path>;
  // An absolute path is the only candidate. A relative one is tried as given, then under the
  // directory; with no directory it is tried only as given.
  EXPECT_EQ(include_candidates("/abs/x.lib", &dir), Paths{"/abs/x.lib"});
  EXPECT_EQ(include_candidates("sub/x.lib", &dir), (Paths{"sub/x.lib", "/kit/models/sub/x.lib"}));
  EXPECT_EQ(include_candidates("x.lib", nullptr), Paths{"x.lib"});
}
