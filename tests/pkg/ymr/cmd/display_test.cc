/*
 * Checks the terminal display of several processes' output. DisplayModel lays the screen out in
 * splits, pages through them on keys and resizes, and renders each ProcessOutput as a header, body
 * and border. OutputCapture turns a byte stream into lines for a ProcessOutput. Messages go in
 * through Update, which answers what comes next, and the screen comes out of View as text with
 * escape sequences, which Lines and Plain cut and clean for comparison.
 */
#include "pkg/ymr/cmd/display.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/term.h"

namespace zorv::ymr::cmd {
namespace {

// Splits on LF only. A text ending in LF gives an empty last element and an empty text gives one
// empty element, so the count is always one more than the number of LFs.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The text as it appears on the screen, colours removed.
std::string Plain(const std::string& text) {
  // Lines are sanitized one by one and joined again with LF, so the line count is kept.
  std::string out;
  const auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + base::term::Sanitize(lines[i]);
  return out;
}

TEST(DisplayModel, PageArithmetic) {
  struct Case {
    int processes, height;
    int per_page;
    std::vector<int> heights;
    int largest_offset;
  };
  // The height minus one help line is shared among at most height/3 splits per page, each at least
  // three lines, with leftover lines going to the first splits. For 20 processes at height 30, 29
  // lines make 9 splits of 3 using 27, and the first two get one more each. The last page then
  // starts at 20 - 9 = 11. At height 100, two processes share 99 lines as 50 and 49.
  const Case cases[] = {
      {4, 30, 4, {8, 7, 7, 7}, 0},
      {20, 30, 9, {4, 4, 3, 3, 3, 3, 3, 3, 3}, 11},
      {1, 3, 1, {3}, 0},
      {3, 1, 1, {3}, 2},  // shorter than one split: still one split of three lines
      {2, 100, 2, {50, 49}, 0},
      {10, 4, 1, {3}, 9},
  };
  for (const auto& c : cases) {
    DisplayModel m(c.processes);
    m.Update(WindowSizeMsg{80, c.height});
    EXPECT_EQ(m.processesPerPage(), c.per_page) << c.processes << "/" << c.height;
    EXPECT_EQ(m.SplitHeights(), c.heights) << c.processes << "/" << c.height;
    // More presses than processes, alternating j and down, push the offset to its limit of
    // processes minus per page.
    for (int i = 0; i < c.processes + 5; ++i) m.Update(KeyMsg{i % 2 ? "j" : "down"});
    EXPECT_EQ(m.currentOffset(), c.largest_offset) << c.processes << "/" << c.height;
    // The view fills the screen above the help line exactly.
    int total = 0;
    for (int h : c.heights) total += h;
    // One line more than the splits take, for the help line.
    EXPECT_EQ(Lines(m.View()).size(), static_cast<size_t>(total + 1));
  }
}

TEST(DisplayModel, ScrollsUpAndLowersTheOffsetOnResize) {
  DisplayModel m(20);
  // Without a resize, 30 downward presses stop at offset 11, so the starting size gives 9 splits
  // per page for 20 processes.
  for (int i = 0; i < 30; ++i) m.Update(KeyMsg{"j"});
  EXPECT_EQ(m.currentOffset(), 11);
  // up and k each move back one, from 11 to 9.
  m.Update(KeyMsg{"up"});
  m.Update(KeyMsg{"k"});
  EXPECT_EQ(m.currentOffset(), 9);
  m.Update(WindowSizeMsg{80, 60});  // 19 per page: the last page starts at 1
  EXPECT_EQ(m.currentOffset(), 1);
  // Update tells the caller what to do next: an unknown key asks for nothing, q and ctrl+c for
  // quit, and a tick for another tick.
  EXPECT_EQ(m.Update(KeyMsg{"x"}), Next::nothing);
  EXPECT_EQ(m.Update(KeyMsg{"q"}), Next::quit);
  EXPECT_EQ(m.Update(KeyMsg{"ctrl+c"}), Next::quit);
  EXPECT_EQ(m.Update(TickMsg{}), Next::tick);
}

TEST(DisplayModel, ZeroProcesses) {
  // With no processes the view is a single message and index 0 has no output. Pressing a key with
  // nothing to scroll must not break the view.
  DisplayModel m(0);
  m.Update(WindowSizeMsg{80, 24});
  m.Update(KeyMsg{"j"});
  EXPECT_EQ(m.View(), "No processes to display");
  EXPECT_EQ(m.GetProcessOutput(0), nullptr);
}

TEST(DisplayModel, RendersHeaderBodyAndBorder) {
  DisplayModel m(3);
  // Processes are numbered from zero in their names, while the header's split number is index + 1.
  // Index 3 is past the end of three processes.
  auto p = m.GetProcessOutput(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetName(), "Process 1");
  EXPECT_EQ(p->Color, "#bd6347");
  EXPECT_EQ(m.GetProcessOutput(3), nullptr);

  // At the default width of 80, a five-line split is a header, three body lines and a bottom
  // border. With no output, the first body line says so and the rest are blank between the side
  // borders.
  const auto empty = Lines(Plain(m.renderProcessSplit(*p, 5)));
  ASSERT_EQ(empty.size(), 5u);
  EXPECT_EQ(empty[0], base::term::FitToWidth(" \u23f3 [Split 2] Process 1 - starting", 80));
  EXPECT_EQ(empty[1], "\u2502 " + base::term::FitToWidth("(no output yet)", 76) + " \u2502");
  EXPECT_EQ(empty[2], "\u2502" + std::string(78, ' ') + "\u2502");
  // The corner character takes three bytes in UTF-8, so substr(0, 3) takes exactly it.
  EXPECT_EQ(empty[4].substr(0, 3), "\u2570");
  for (const auto& line : empty) EXPECT_EQ(base::term::Width(line), 80) << line;

  p->SetStatus("failed");
  // A 100-character line is cut to 71 characters and an ellipsis, then padded by two spaces to
  // fill the 76-column body.
  p->AddLine(std::string(100, 'x'));
  p->AddLine(
      "\x1b[31mred\x1b[0m \x1b]0;title\x07"
      "done");
  const auto two = Lines(Plain(m.renderProcessSplit(*p, 4)));
  ASSERT_EQ(two.size(), 4u);
  EXPECT_TRUE(two[0].starts_with(" \u2717 [Split 2] Process 1 - failed")) << two[0];
  EXPECT_EQ(two[1], "\u2502 " + std::string(71, 'x') + "..." + std::string(2, ' ') + " \u2502");
  // The colour codes and the title sequence are stripped, leaving only the visible text.
  EXPECT_EQ(two[2], "\u2502 " + base::term::FitToWidth("red done", 76) + " \u2502");

  // The header is cut, never wrapped; the colours are the process's.
  p->SetName(std::string(200, 'n'));
  const std::string raw = m.renderProcessSplit(*p, 3);
  EXPECT_EQ(Lines(raw).size(), 3u);
  EXPECT_EQ(base::term::Width(Lines(Plain(raw))[0]), 80);
  // The header is bold white on the process colour as background, and the side border is drawn in
  // the process colour.
  EXPECT_NE(raw.find("\x1b[1;38;2;255;255;255;48;2;189;99;71m"), std::string::npos);
  EXPECT_NE(raw.find("\x1b[38;2;189;99;71m\u2502"), std::string::npos);
}

TEST(DisplayModel, StatusIconsAndTheHelpLine) {
  DisplayModel m(1);
  auto p = m.GetProcessOutput(0);
  // Each known status has its own icon, and any other status gets the dot.
  const std::pair<const char*, const char*> icons[] = {
      {"running", "\u25b6"}, {"completed", "\u2713"}, {"other", "\u25cf"}};
  for (const auto& [status, icon] : icons) {
    p->SetStatus(status);
    EXPECT_TRUE(Plain(m.renderProcessSplit(*p, 3)).starts_with(std::string(" ") + icon + " "));
  }
  const auto lines = Lines(m.View());
  // The help line comes last: grey on a dark background, its text fitted to 78 columns with a
  // space on either side, then a reset.
  EXPECT_EQ(lines.back(),
            "\x1b[38;2;102;102;102;48;2;31;31;31m " +
                base::term::FitToWidth(
                    "Press 'q' or Ctrl+C to quit \u2022 \u2191\u2193 or j/k to scroll", 78) +
                " \x1b[0m");
}

TEST(DisplayModel, TinyTerminalsDoNotBreakTheLayout) {
  // At height 2, each view still has one three-line split plus the help line, and no line may be
  // wider than the terminal, even at width zero.
  for (int width : {0, 1, 3, 5, 8, 9}) {
    DisplayModel m(2);
    m.Update(WindowSizeMsg{width, 2});
    m.GetProcessOutput(0)->AddLine("some output that is long");
    const auto lines = Lines(Plain(m.View()));
    EXPECT_EQ(lines.size(), 4u) << width;
    for (const auto& line : lines) EXPECT_LE(base::term::Width(line), width) << width << line;
  }
}

TEST(ProcessOutput, KeepsTheLastTenLines) {
  ProcessOutput p(0, "#ac4f61");
  for (int i = 0; i < 11; ++i) p.AddLine("line " + std::to_string(i));
  const auto lines = p.GetLines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 10");
}

// The same lines whatever blocks the stream arrives in: a line, a "\r\n" or the line limit may
// fall across two blocks.
TEST(OutputCapture, SplitsLinesAcrossBlocksAndCutsLongOnes) {
  // A line of 1 MiB must come out cut to kMaxLine, CRLF endings lose the CR, and the text ends
  // without an LF.
  const std::string text = "a\r\nb\n" + std::string(1 << 20, 'x') + "\ntail\r\nlast";
  // Block sizes from one byte up to the whole text, so line ends, the CR-LF pair and the cut point
  // fall across block boundaries in many different places.
  for (const size_t block : {size_t{1}, size_t{2}, size_t{7}, size_t{65535}, text.size()}) {
    SCOPED_TRACE(block);
    ProcessOutput p(0, "#ac4f61");
    OutputCapture capture(p, base::Context::Background());
    for (size_t off = 0; off < text.size(); off += block) {
      capture.Add(std::string_view(text).substr(off, block));
    }
    EXPECT_EQ(p.GetLines().size(), 4u);  // the last line waits for the stream's end
    capture.Finish();
    const auto lines = p.GetLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "b");
    EXPECT_EQ(lines[2], std::string(OutputCapture::kMaxLine, 'x'));
    EXPECT_EQ(lines[3], "tail");
    EXPECT_EQ(lines[4], "last");
  }
}

TEST(OutputCapture, LinesEndedAfterCancellationAreNotAdded) {
  ProcessOutput p(0, "#ac4f61");
  // A line that ends before cancel is added. One that ends after it is not, even though it began
  // before, and Finish after cancel adds no last line.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  OutputCapture capture(p, ctx);
  capture.Add("one\ntw");
  cancel();
  capture.Add("o\nthree");
  capture.Finish();
  EXPECT_EQ(p.GetLines(), std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace zorv::ymr::cmd
