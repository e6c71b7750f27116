/*
 * Process-wide logging. Printf-style messages are written straight to a stream unless the verbose
 * switch is on, in which case they go through Emit as levelled log lines. Before Setup, Emit
 * prints the default form with a date and time, info and above, on standard error. After Setup, it
 * prints a clock, a coloured level, the message and the attributes as JSON on standard output,
 * filtered by the handler level. InfoBatch gathers info lines in a large buffer and writes them in
 * blocks, so Flush must be called for the rest. The testing hooks fix the clock and clear the
 * state.
 */
#include "pkg/log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "base/json.h"
#include "base/out.h"
#include "base/time.h"

namespace zorv::log {
namespace {

// Set through the pointer VerboseSwitch hands out.
bool verbose = false;
std::atomic<int> level{0};
// Whether Setup installed the line handler; before that the default structured form is used.
std::atomic<bool> installed{false};
std::atomic<int> handler_level{0};
// Replaces the system clock in Emit when set.
std::optional<std::chrono::system_clock::time_point> fixed_now;

std::string_view LevelName(int lvl) {
  switch (lvl) {
    case kLevelDebug:
      return "DEBUG";
    case kLevelInfo:
      return "INFO";
    case kLevelWarn:
      return "WARN";
    case kLevelError:
      return "ERROR";
    default:
      // An unknown level prints an empty name.
      return "";
  }
}

int LevelColor(int lvl) {
  switch (lvl) {
    case kLevelDebug:
      return 35;
    case kLevelInfo:
      return 34;
    case kLevelWarn:
      return 33;
    case kLevelError:
      return 31;
    default:
      // 0 makes Emit print the level uncoloured.
      return 0;
  }
}

// The attributes as one indented JSON object, keys sorted, a later equal key winning.
std::string AttrText(const std::vector<Attr>& attrs) {
  if (attrs.empty()) return "";
  std::vector<const Attr*> sorted;
  for (const Attr& a : attrs) {
    // A later equal key replaces the earlier pointer in place: a=1, b=2, a=3 gives a=3, b=2.
    auto same =
        std::find_if(sorted.begin(), sorted.end(), [&](const Attr* s) { return s->key == a.key; });
    if (same != sorted.end()) {
      *same = &a;
    } else {
      sorted.push_back(&a);
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Attr* x, const Attr* y) { return x->key < y->key; });
  std::string text;
  base::json::Writer w(text, "", "  ");
  w.BeginObject();
  for (const Attr* a : sorted) {
    w.Key(a->key);
    // Each value is written as it stands, so it must already be JSON text.
    w.Raw(a->json_value);
  }
  w.EndObject();
  return text;
}

void Emit(int lvl, std::string_view message, const std::vector<Attr>& attrs) {
  auto now = fixed_now ? *fixed_now : std::chrono::system_clock::now();
  if (!installed.load(std::memory_order_relaxed)) {
    // The facility's own default: info and above, on standard error, date and time first.
    if (lvl < kLevelInfo) return;
    std::string line = base::SlogDefaultStamp(now);
    line.push_back(' ');
    line.append(LevelName(lvl));
    line.push_back(' ');
    line.append(message);
    for (const Attr& a : attrs) {
      line.push_back(' ');
      line.append(a.key);
      line.push_back('=');
      // This form keeps the attributes' own order and any repeated keys, unlike AttrText.
      line.append(a.json_value);
    }
    base::out::Line(base::out::Stream::err, line);
    return;
  }
  if (lvl < handler_level.load(std::memory_order_relaxed)) return;
  std::string level_text(LevelName(lvl));
  level_text.push_back(':');
  const int color = LevelColor(lvl);
  std::string line = base::LogClock(now);
  line.push_back(' ');
  line.append(color ? base::out::Color(color, level_text) : level_text);
  line.push_back(' ');
  line.append(base::out::Color(36, message));
  line.push_back(' ');
  // With no attributes AttrText gives "", so the line ends in a space.
  line.append(base::out::Color(37, AttrText(attrs)));
  base::out::Line(base::out::Stream::out, line);
}

void Message(int lvl, base::out::Stream stream, std::string_view format,
             std::span<const base::Arg> args) {
  std::string text = base::SprintfArgs(format, args);
  // In verbose mode the chosen stream is ignored and Emit decides where the line goes.
  if (verbose) {
    Emit(lvl, text, {});
    return;
  }
  text.push_back('\n');
  base::out::Write(stream, text);
}

}  // namespace

bool* VerboseSwitch() { return &verbose; }

void Setup(int lvl) {
  level.store(lvl, std::memory_order_relaxed);
  handler_level.store(lvl, std::memory_order_relaxed);
  // Stored last, so the levels are set by the time Emit sees the handler as installed.
  installed.store(true, std::memory_order_relaxed);
}

int Level() { return level.load(std::memory_order_relaxed); }

void InfofArgs(std::string_view format, std::span<const base::Arg> args) {
  Message(kLevelInfo, base::out::Stream::out, format, args);
}

void WarnfArgs(std::string_view format, std::span<const base::Arg> args) {
  Message(kLevelWarn, base::out::Stream::err, format, args);
}

void ErrorfArgs(std::string_view format, std::span<const base::Arg> args) {
  Message(kLevelError, base::out::Stream::err, format, args);
}

void DebugfArgs(std::string_view format, std::span<const base::Arg> args) {
  // Skipped before formatting when the Setup level is above debug.
  if (Level() > kLevelDebug) return;
  Message(kLevelDebug, base::out::Stream::out, format, args);
}

void InfoBatch::Add(std::initializer_list<std::string_view> pieces) {
  // In verbose mode nothing is buffered: each line is emitted at once.
  if (verbose) {
    std::string message;
    for (std::string_view p : pieces) message.append(p);
    Emit(kLevelInfo, message, {});
    return;
  }
  // Big enough that a million messages take a few hundred writes, not a million.
  constexpr size_t kBlock = 1 << 20;
  // Starts at 1 for the newline that ends the line.
  size_t n = 1;
  for (std::string_view p : pieces) n += p.size();
  // Reserved once, with 4096 bytes to spare, so appends up to a flush rarely need to reallocate.
  if (text_.capacity() < kBlock) text_.reserve(kBlock + 4096);
  // One copy per piece into room taken once: print-hashes adds hundreds of thousands.
  const size_t at = text_.size();
  // Grows the text to at + n; the lambda copies the pieces after the existing text at offset `at`
  // and adds the newline.
  text_.resize_and_overwrite(at + n, [&](char* out, size_t) {
    char* next = out + at;
    for (std::string_view p : pieces) {
      std::memcpy(next, p.data(), p.size());
      next += p.size();
    }
    *next = '\n';
    return at + n;
  });
  // Written once the buffer reaches 1 MiB (1048576 bytes); anything smaller waits for Flush.
  if (text_.size() >= kBlock) Flush();
}

void InfoBatch::Flush() {
  if (text_.empty()) return;
  base::out::Write(base::out::Stream::out, text_);
  // clear keeps the capacity for the next block.
  text_.clear();
}

void Debug(std::string_view text) {
  const base::Arg arg(text);
  // The text is passed as a %s argument, so any percent signs in it are printed rather than read
  // as directives.
  DebugfArgs("%s", std::span<const base::Arg>(&arg, 1));
}

void LogAttrs(int lvl, std::string_view message, const std::vector<Attr>& attrs) {
  Emit(lvl, message, attrs);
}

void SetNowForTesting(std::optional<std::chrono::system_clock::time_point> now) { fixed_now = now; }

void ResetForTesting() {
  installed.store(false);
  level.store(0);
  handler_level.store(0);
  // The fixed clock is not cleared here; SetNowForTesting with nullopt restores the system clock.
  verbose = false;
}

}  // namespace zorv::log
