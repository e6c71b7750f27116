// The split-screen display of a local run: one split per test process with its status and its
// last output lines, redrawn every 100 ms on the terminal's alternate screen, scrolled with keys.
// The workers only write ProcessOutput records; the display only reads them.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/sync.h"

namespace zorv::ymr::cmd {

// What the display shows of one test process. Written by its worker and its output readers,
// read by the display; every access goes through the lock.
class ProcessOutput {
 public:
  static constexpr int kMaxLines = 10;

  ProcessOutput(int id, std::string color);

  const int ID;
  const std::string Color;  // "#rrggbb"

  // Appends a line, keeping the last kMaxLines.
  void AddLine(std::string line);
  void SetStatus(std::string status);
  void SetName(std::string name);
  std::vector<std::string> GetLines() const;
  std::string GetStatus() const;
  std::string GetName() const;

 private:
  mutable std::shared_mutex mu_;
  std::string name_;
  std::string status_ = "starting";
  std::vector<std::string> lines_;
};

// Copies one stream of a test process into its record, line by line, from the blocks its
// process's Wait hands over (proc::Options::on_out / on_err): a line ends at "\n" (a "\r" before
// it is dropped), a last line without one counts, and a line is kept up to 64 KiB while the rest
// of it is dropped. A line that ends once the context was cancelled is not added.
class OutputCapture {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  OutputCapture(ProcessOutput& output, base::Context ctx);

  // The next block of the stream.
  void Add(std::string_view block);
  // The stream has ended: a last line without "\n" is added.
  void Finish();

 private:
  void Emit();

  ProcessOutput& output_;
  base::Context ctx_;
  std::string line_;
  bool over_limit_ = false;
};

struct TickMsg {
  std::chrono::system_clock::time_point at;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
struct KeyMsg {
  std::string key;  // "q", "ctrl+c", "up", "j", ...
};
using Msg = std::variant<TickMsg, WindowSizeMsg, KeyMsg>;

// What the program does after an update.
enum class Next { nothing, tick, quit };

// The colour of process i: entry i mod 10 of the display's palette.
std::string ProcessColor(int index);

// The state of the view: the records and the page arithmetic. Touched only by the display
// thread (and tests); the records are shared with the workers.
class DisplayModel {
 public:
  explicit DisplayModel(int processes);

  // Starts the 100 ms timer.
  Next Init() const { return Next::tick; }
  Next Update(const Msg& msg);
  // The whole screen: the splits shown, then the help line, joined by newlines.
  std::string View();
  void calculateProcessesPerPage();
  // The split of one record, `height` lines: header, body lines, bottom border.
  std::string renderProcessSplit(const ProcessOutput& output, int height) const;
  // The record of process `index`, or nullptr outside 0..N-1.
  std::shared_ptr<ProcessOutput> GetProcessOutput(int index) const;

  int terminalWidth() const { return terminal_width_; }
  int terminalHeight() const { return terminal_height_; }
  int splitHeight() const { return split_height_; }
  int currentOffset() const { return current_offset_; }
  int processesPerPage() const { return processes_per_page_; }
  // The heights of the splits shown, in order.
  std::vector<int> SplitHeights();

 private:
  int Available() const;
  int MaxOffset() const;

  std::vector<std::shared_ptr<ProcessOutput>> processes_;
  int terminal_width_ = 80;
  int terminal_height_ = 30;
  int split_height_ = 0;
  int current_offset_ = 0;
  int processes_per_page_ = 0;
  static constexpr int kMinSplitHeight = 3;
};

std::shared_ptr<DisplayModel> NewDisplayModel(int processes);

// The full-screen program around a model: it reads keys from standard input (when it is a
// terminal), follows the terminal's size, and draws the model's view on standard output every
// 100 ms on the alternate screen, which it leaves (the terminal restored) when it ends.
class Display {
 public:
  Display(std::shared_ptr<DisplayModel> model, int in_fd, int out_fd);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // Runs until the user quits (q, ctrl+c) or Quit is called. Fails when the screen cannot be
  // written.
  base::Result<void> Run();
  // Ends Run from any thread; also before Run started.
  void Quit();

 private:
  base::Result<void> Draw(std::string& last);

  std::shared_ptr<DisplayModel> model_;
  int in_fd_, out_fd_;
  int wake_[2] = {-1, -1};
};

// The model of N processes and the program that shows it on this process's terminal.
std::pair<std::shared_ptr<DisplayModel>, std::unique_ptr<Display>> GetDisplay(int processes);

}  // namespace zorv::ymr::cmd
