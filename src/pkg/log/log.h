// Console messages of the program: a bare line by default, or one coloured structured line per
// message in verbose mode. The root command's pre-run hook installs the logger and its level.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"

namespace zorv::log {

// Levels of the structured records.
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

// The verbose switch, bound to the root's --verbose flag and read at every message.
bool* VerboseSwitch();

// Installs the coloured line handler on standard output at `level` and remembers the level for
// Debugf. Called once per run, by the root pre-run hook.
void Setup(int level);

// The level given to the last Setup call (0 before any).
int Level();

void InfofArgs(std::string_view format, std::span<const base::Arg> args);
void WarnfArgs(std::string_view format, std::span<const base::Arg> args);
void ErrorfArgs(std::string_view format, std::span<const base::Arg> args);
void DebugfArgs(std::string_view format, std::span<const base::Arg> args);

// Printf-style messages: information and debug text on standard output, warnings and errors
// on standard error (verbose records all go to standard output). Debugf prints only when the
// level is debug.
template <class... A>
void Infof(std::string_view format, const A&... args) {
  const base::Arg list[] = {base::Arg(args)..., base::Arg()};
  InfofArgs(format, std::span<const base::Arg>(list, sizeof...(A)));
}
template <class... A>
void Warnf(std::string_view format, const A&... args) {
  const base::Arg list[] = {base::Arg(args)..., base::Arg()};
  WarnfArgs(format, std::span<const base::Arg>(list, sizeof...(A)));
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  const base::Arg list[] = {base::Arg(args)..., base::Arg()};
  log::ErrorfArgs(format, std::span<const base::Arg>(list, sizeof...(A)));
}
template <class... A>
void Debugf(std::string_view format, const A&... args) {
  const base::Arg list[] = {base::Arg(args)..., base::Arg()};
  DebugfArgs(format, std::span<const base::Arg>(list, sizeof...(A)));
}
// Information messages logged in bulk, for callers that print very many: each Add is one
// message, as Infof("%s", the pieces joined) logs it. Outside verbose mode they are gathered and
// written in a few large writes of whole messages; the destructor writes what is left.
class InfoBatch {
 public:
  InfoBatch() = default;
  ~InfoBatch() { Flush(); }
  InfoBatch(const InfoBatch&) = delete;
  InfoBatch& operator=(const InfoBatch&) = delete;

  void Add(std::initializer_list<std::string_view> pieces);
  // Writes the gathered messages now.
  void Flush();

 private:
  std::string text_;
};

// Debugf("%s", text): a text holding "%" prints unchanged.
void Debug(std::string_view text);

// A structured record's attribute: a key and a JSON value, written already encoded.
struct Attr {
  std::string key;
  std::string json_value;
};

// Logs one record with attributes through the installed handler (verbose form), as code that
// logs structured records directly does.
void LogAttrs(int level, std::string_view message, const std::vector<Attr>& attrs);

// Fixes the time stamp of records (tests); nullopt returns to the clock.
void SetNowForTesting(std::optional<std::chrono::system_clock::time_point> now);

// Returns to the state before Setup (tests).
void ResetForTesting();

}  // namespace zorv::log
