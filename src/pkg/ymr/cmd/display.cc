/*
 * Draws the local mode's test processes as live splits in a terminal. Each process writes into a
 * ProcessOutput, a locked store of its newest lines with a status and a name, and OutputCapture
 * turns raw output blocks into bounded lines for it. DisplayModel lays the processes out in pages
 * of splits sized to the terminal, reacts to tick, resize and key messages, and renders the frame
 * as text. Display runs the terminal loop: raw mode and the alternate screen, a redraw every 100
 * ms or after keys, and an end on quit or when Quit writes to its wake pipe.
 */
#include "pkg/ymr/cmd/display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fmt.h"
#include "base/term.h"

namespace zorv::ymr::cmd {
namespace {

namespace term = base::term;

// Ten colours, given out by process index; process 10 takes the first one again.
constexpr const char* kPalette[] = {"#ac4f61", "#bd6347", "#b47420", "#828c27", "#3f995f",
                                    "#009a98", "#0092bd", "#6b7ece", "#9d6db9", "#b96391"};

constexpr std::string_view kHelp =
    "Press 'q' or Ctrl+C to quit \u2022 \u2191\u2193 or j/k to scroll";

std::string_view StatusIcon(std::string_view status) {
  if (status == "failed") return "\u2717";
  if (status == "running") return "\u25b6";
  if (status == "starting") return "\u23f3";
  if (status == "completed") return "\u2713";
  return "\u25cf";
}

// A text padded by one column on each side to exactly `width` columns, cut where it is longer
// (a block never wraps).
std::string Padded(std::string_view text, int width) {
  // Widths 0 and 1 leave no room for text inside the padding; at width 10 the text is fitted to 8
  // columns.
  if (width <= 0) return "";
  if (width == 1) return " ";
  return " " + term::FitToWidth(text, width - 2) + " ";
}

// The cut rule of the body lines, in bytes: a line longer than width-6 becomes its first
// width-9 bytes (at a character boundary) and "...".
std::string CutLine(const std::string& line, int width) {
  // Signed longs keep a width under 6 from wrapping around. At width 40, a 34-byte line stays as
  // it is, and a 35-byte line becomes its first 31 bytes plus "...".
  if (static_cast<long>(line.size()) <= static_cast<long>(width) - 6) return line;
  const int keep = width - 9;
  if (keep <= 0) return "...";
  return std::string(term::CutToBytes(line, static_cast<size_t>(keep))) + "...";
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

ProcessOutput::ProcessOutput(int id, std::string color)
    : ID(id), Color(std::move(color)), name_(base::Sprintf("Process %d", id)) {}

// Writers take the lock exclusively and the getters share it, so the renderer can copy lines while
// a capture adds new ones.
void ProcessOutput::AddLine(std::string line) {
  std::unique_lock lock(mu_);
  lines_.push_back(std::move(line));
  if (lines_.size() > static_cast<size_t>(kMaxLines)) {
    lines_.erase(lines_.begin(), lines_.end() - kMaxLines);
  }
}

void ProcessOutput::SetStatus(std::string status) {
  std::unique_lock lock(mu_);
  status_ = std::move(status);
}

void ProcessOutput::SetName(std::string name) {
  std::unique_lock lock(mu_);
  name_ = std::move(name);
}

std::vector<std::string> ProcessOutput::GetLines() const {
  std::shared_lock lock(mu_);
  return lines_;
}

std::string ProcessOutput::GetStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

std::string ProcessOutput::GetName() const {
  std::shared_lock lock(mu_);
  return name_;
}

OutputCapture::OutputCapture(ProcessOutput& output, base::Context ctx)
    : output_(output), ctx_(std::move(ctx)) {}

// A trailing carriage return is dropped so CRLF output gives one line. Once the context is done,
// lines are thrown away instead of stored, but the buffer and the over-limit mark are reset either
// way.
void OutputCapture::Emit() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (!ctx_.Done()) output_.AddLine(std::move(line_));
  line_.clear();
  over_limit_ = false;
}

// Splits a block on newlines and keeps an unfinished last part in line_ for the next block. Each
// line is capped at kMaxLine bytes, and the rest of it is skipped until its newline; with an empty
// buffer, "ab\ncd" emits "ab" and holds "cd".
void OutputCapture::Add(std::string_view block) {
  while (!block.empty()) {
    const size_t nl = block.find('\n');
    const std::string_view part = block.substr(0, nl);
    if (!over_limit_) {
      const size_t room = kMaxLine - line_.size();
      line_.append(part.substr(0, room));
      if (part.size() > room) over_limit_ = true;
    }
    if (nl == std::string_view::npos) break;
    Emit();
    block.remove_prefix(nl + 1);
  }
}

// Emits a last line that had no newline; meant for the end of a process's output.
void OutputCapture::Finish() {
  if (!line_.empty()) Emit();
}

std::string ProcessColor(int index) { return kPalette[index % 10]; }

DisplayModel::DisplayModel(int processes) {
  for (int i = 0; i < processes; ++i) {
    processes_.push_back(std::make_shared<ProcessOutput>(i, ProcessColor(i)));
  }
  calculateProcessesPerPage();
}

std::shared_ptr<DisplayModel> NewDisplayModel(int processes) {
  return std::make_shared<DisplayModel>(std::max(processes, 0));
}

std::shared_ptr<ProcessOutput> DisplayModel::GetProcessOutput(int index) const {
  if (index < 0 || index >= static_cast<int>(processes_.size())) return nullptr;
  return processes_[static_cast<size_t>(index)];
}

// One row is kept for the help line, but never less than one minimum split, even on a tiny
// terminal.
int DisplayModel::Available() const { return std::max(terminal_height_ - 1, kMinSplitHeight); }

int DisplayModel::MaxOffset() const {
  return std::max(0, static_cast<int>(processes_.size()) - processes_per_page_);
}

void DisplayModel::calculateProcessesPerPage() {
  const int n = static_cast<int>(processes_.size());
  const int available = Available();
  if (n == 0) {
    // Nothing to lay out; no division by a page of zero splits.
    processes_per_page_ = 0;
    split_height_ = available;
    current_offset_ = 0;
    return;
  }
  // A page holds as many minimum-height splits as fit, at least one and at most all of them. With
  // 23 rows, a minimum of 5 and 8 processes, that is 4 per page, and the offset is pulled back to
  // at most 4.
  processes_per_page_ = std::clamp(available / kMinSplitHeight, 1, n);
  split_height_ = std::max(available / processes_per_page_, 2);
  current_offset_ = std::min(current_offset_, MaxOffset());
}

// Recomputes the layout, then gives the leftover rows to the first splits: 23 rows over 4 splits
// gives 6, 6, 6, 5. The last page may show fewer splits than a page holds.
std::vector<int> DisplayModel::SplitHeights() {
  calculateProcessesPerPage();
  std::vector<int> heights;
  if (processes_per_page_ == 0) return heights;
  const int available = Available();
  const int n = static_cast<int>(processes_.size());
  const int shown = std::min(n, current_offset_ + processes_per_page_) - current_offset_;
  for (int k = 0; k < shown; ++k) {
    heights.push_back(available / processes_per_page_ +
                      (k < available % processes_per_page_ ? 1 : 0));
  }
  return heights;
}

// A tick only asks for the next tick and a resize redoes the layout. Any other message is read as
// a key, which quits or scrolls one split within 0..MaxOffset.
Next DisplayModel::Update(const Msg& msg) {
  if (std::holds_alternative<TickMsg>(msg)) return Next::tick;
  if (const auto* size = std::get_if<WindowSizeMsg>(&msg)) {
    terminal_width_ = size->width;
    terminal_height_ = size->height;
    calculateProcessesPerPage();
    return Next::nothing;
  }
  const std::string& key = std::get<KeyMsg>(msg).key;
  if (key == "q" || key == "ctrl+c") return Next::quit;
  if ((key == "k" || key == "up") && current_offset_ > 0) --current_offset_;
  if ((key == "j" || key == "down") && current_offset_ < MaxOffset()) ++current_offset_;
  return Next::nothing;
}

std::string DisplayModel::renderProcessSplit(const ProcessOutput& output, int height) const {
  const int w = terminal_width_;
  const std::string header_text =
      term::Sanitize(base::Sprintf("%s [Split %d] %s - %s", StatusIcon(output.GetStatus()),
                                   output.ID + 1, output.GetName(), output.GetStatus()));
  // The body keeps the newest height-2 lines, leaving rows for the header and the bottom border;
  // the resize pads a short body, so every split is exactly `height` rows.
  std::vector<std::string> body = output.GetLines();
  const size_t rows = static_cast<size_t>(std::max(height - 2, 0));
  if (body.empty()) {
    body.emplace_back("(no output yet)");
  } else if (body.size() > rows) {
    body.erase(body.begin(), body.end() - static_cast<long>(rows));
  }
  body.resize(rows);
  for (auto& line : body) line = CutLine(term::Sanitize(line), w);

  std::string out;
  if (w < 4) {
    // Too narrow for borders and padding: plain text cut to the width, still `height` lines.
    out = term::FitToWidth(header_text, w);
    for (const auto& line : body) out += "\n" + term::FitToWidth(line, w);
    out += "\n" + term::FitToWidth(Repeat("\u2500", w), w);
    return out;
  }
  term::Style header;
  header.bold = true;
  header.fg = term::Rgb::Parse("#FFFFFF");
  header.bg = term::Rgb::Parse(output.Color);
  term::Style border;
  border.fg = term::Rgb::Parse(output.Color);
  const std::string side = border.Render("\u2502");
  out = header.Render(Padded(header_text, w));
  // The side borders take two columns, so the padded body is w-2 wide.
  for (const auto& line : body) out += "\n" + side + Padded(line, w - 2) + side;
  out += "\n" + border.Render("\u2570" + Repeat("\u2500", w - 2) + "\u256f");
  return out;
}

// Draws the splits from current_offset_ on, each followed by a newline, then the help line, which
// is left out while the width is not positive.
std::string DisplayModel::View() {
  if (processes_.empty()) return "No processes to display";
  const std::vector<int> heights = SplitHeights();
  std::string out;
  for (size_t k = 0; k < heights.size(); ++k) {
    out += renderProcessSplit(*processes_[static_cast<size_t>(current_offset_) + k], heights[k]);
    out += '\n';
  }
  term::Style help;
  help.fg = term::Rgb::Parse("#666666");
  help.bg = term::Rgb::Parse("#1F1F1F");
  out += terminal_width_ > 0 ? help.Render(Padded(kHelp, terminal_width_)) : "";
  return out;
}

Display::Display(std::shared_ptr<DisplayModel> model, int in_fd, int out_fd)
    : model_(std::move(model)), in_fd_(in_fd), out_fd_(out_fd) {
  // Without the wake pipe, Quit does nothing and poll ignores the -1 descriptor, so the view can
  // then end only by a key.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Display::~Display() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Display::Quit() {
  // The pipe is non-blocking, so Quit never blocks, and one byte in it is enough to end Run.
  if (wake_[1] >= 0) [[maybe_unused]]
    ssize_t n = ::write(wake_[1], "q", 1);
}

// `frame` is reused so that its capacity carries over between draws. Each line is rewritten in
// place from the home position, and the rest of the screen is cleared when the view is shorter, so
// no old rows stay.
base::Result<void> Display::Draw(std::string& frame) {
  const std::string view = model_->View();
  std::vector<std::string_view> lines;
  std::string_view rest = view;
  while (true) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // As full-screen frameworks do, a view taller than the screen shows its bottom lines.
  const auto height = static_cast<size_t>(std::max(model_->terminalHeight(), 1));
  if (lines.size() > height) lines.erase(lines.begin(), lines.end() - static_cast<long>(height));
  frame.assign(term::kHome);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) frame += "\r\n";
    // Cleared before drawing: at the last column a clear would take the last character.
    frame += term::kClearLineRest;
    frame += lines[i];
  }
  if (lines.size() < height) {
    frame += "\r\n";
    frame += term::kClearScreenRest;
  }
  std::string_view left = frame;
  // A partial write is continued, and EINTR or EAGAIN is retried; any other error ends the
  // display.
  while (!left.empty()) {
    const ssize_t n = ::write(out_fd_, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::SysError("write", "/dev/stdout", errno));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<void> Display::Run() {
  std::optional<term::RawMode> raw;
  // Keys are read only from a terminal that entered raw mode; otherwise only Quit ends the view.
  bool keys = ::isatty(in_fd_) == 1;
  if (keys) {
    if (auto r = term::RawMode::Enter(in_fd_)) {
      raw.emplace(std::move(*r));
    } else {
      keys = false;
    }
  }
  // Errors on entering or leaving the alternate screen are ignored, unlike in Draw.
  auto write_all = [&](std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(out_fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
  write_all(term::kEnterAltScreen);
  std::optional<term::Size> size;
  auto follow_size = [&] {
    const auto now = term::GetSize(out_fd_);
    if (!now) return;
    if (size && now->width == size->width && now->height == size->height) return;
    size = now;
    model_->Update(WindowSizeMsg{now->width, now->height});
  };
  follow_size();
  base::Result<void> result;
  std::string frame;
  Next next = model_->Init();
  auto due = std::chrono::steady_clock::now();
  // A tick checks the size, updates the model, redraws and sets the next tick 100 ms later;
  // between ticks the loop waits on the wake pipe and the keyboard.
  while (next != Next::quit) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) {
      follow_size();
      next = model_->Update(TickMsg{std::chrono::system_clock::now()});
      result = Draw(frame);
      if (!result) break;
      due = now + std::chrono::milliseconds(100);
      continue;
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {keys ? in_fd_ : -1, POLLIN, 0}};
    // The added millisecond keeps poll from waking just before `due` and then spinning on zero
    // waits.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    const int r = ::poll(fds, 2, static_cast<int>(wait));
    if (r < 0 && errno != EINTR) {
      result = base::Fail(base::SysError("poll", "", errno));
      break;
    }
    if (r <= 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      char buf[256];
      const ssize_t n = ::read(in_fd_, buf, sizeof buf);
      if (n <= 0) {
        keys = false;  // the terminal went away; the view goes on without keys
        continue;
      }
      for (const auto& key : term::DecodeKeys(std::string_view(buf, static_cast<size_t>(n)))) {
        if (model_->Update(KeyMsg{key}) == Next::quit) next = Next::quit;
      }
      // Keys redraw at once instead of at the next tick, unless one of them asked to quit.
      if (next != Next::quit) {
        result = Draw(frame);
        if (!result) break;
      }
    }
  }
  write_all(term::kLeaveAltScreen);
  return result;
}

// The model is returned too, so the caller can feed process output into it while the Display runs.
std::pair<std::shared_ptr<DisplayModel>, std::unique_ptr<Display>> GetDisplay(int processes) {
  auto model = NewDisplayModel(processes);
  auto display = std::make_unique<Display>(model, STDIN_FILENO, STDOUT_FILENO);
  return {model, std::move(display)};
}

}  // namespace zorv::ymr::cmd
