#include "base/term.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::base::term {
namespace {

TEST(Term, WidthCountsColumnsNotBytes) {
  struct Case {
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"\u23f3 starting", 11},  // the hourglass takes two columns
      {"\u2717\u25b6\u2713\u25cf", 4},
      {"e\u0301", 1},  // a combining accent takes none
      {"\u6f22\u5b57", 4},
      {"\xff\xfe", 2},  // broken bytes one column each
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
}

TEST(Term, CutsAndFitsAtCharacterBoundaries) {
  EXPECT_EQ(CutToWidth("\u23f3ab", 1), "");
  EXPECT_EQ(CutToWidth("\u23f3ab", 3), "\u23f3a");
  EXPECT_EQ(CutToWidth("abc", -2), "");
  EXPECT_EQ(FitToWidth("\u23f3a", 5), "\u23f3a  ");
  EXPECT_EQ(FitToWidth("abcdef", 3), "abc");
  EXPECT_EQ(CutToBytes("a\u00e9b", 2), "a");
  EXPECT_EQ(CutToBytes("a\u00e9b", 3), "a\u00e9");
  EXPECT_EQ(CutToBytes("abc", 10), "abc");
}

TEST(Term, SanitizeRemovesEscapesAndControlsAndKeepsText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text \u00e9\u23f3", "plain text \u00e9\u23f3"},
      {"\x1b[1;31mred\x1b[0m done", "red done"},
      {"\x1b[2J\x1b[Hclear", "clear"},
      {"\x1b]0;title\x07"
       "after",
       "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1bPdcs body\x1b\\ok", "ok"},
      {"\x1b"
       "7saved\x1b"
       "8",
       "saved"},
      {"a\tb\rc\bd\x07", "a bcd"},
      {"\xc2\x9b"
       "31m",
       "31m"},  // an 8-bit CSI is dropped as a control
      {"bad \xff byte", "bad \ufffd byte"},
      {"cut at end \x1b[", "cut at end "},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
}

TEST(Term, StylesRenderTrueColour) {
  Style s;
  EXPECT_EQ(s.Render("x"), "x");
  s.bold = true;
  s.fg = Rgb::Parse("#FFFFFF");
  s.bg = Rgb::Parse("#ac4f61");
  EXPECT_EQ(s.Render("x"), "\x1b[1;38;2;255;255;255;48;2;172;79;97mx\x1b[0m");
  EXPECT_FALSE(Rgb::Parse("ac4f61"));
  EXPECT_FALSE(Rgb::Parse("#ac4f6g"));
}

TEST(Term, DecodesKeys) {
  EXPECT_EQ(DecodeKeys("qj\x1b[A\x1bOB\x03k\x1b[1;5C\x1b"),
            (std::vector<std::string>{"q", "j", "up", "down", "ctrl+c", "k", "unknown", "esc"}));
  EXPECT_EQ(DecodeKeys("\u00e9\r"), (std::vector<std::string>{"\u00e9", "enter"}));
}

TEST(Term, NoSizeAndNoRawModeOffATerminal) {
  EXPECT_FALSE(GetSize(-1));
  EXPECT_FALSE(RawMode::Enter(-1));
}

}  // namespace
}  // namespace zorv::base::term
