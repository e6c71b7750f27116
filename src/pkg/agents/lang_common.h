// Pieces shared by the language agents (Java, Ruby, Python and unified): the QA download switch,
// quoting of script values that sit in quoted slots, per-process configuration files, locked
// line appends to files that several test-process workers update at once, and directory
// listings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/shquote.h"

namespace zorv::agents::lang {

// Whether KORVANE_QVD_QA_ENV asks for the agents' QA builds.
bool QAEnabled();

// The sh line that sets `redir` to "2>/dev/null" unless DEBUG is "true" in any letter case.
inline constexpr std::string_view kShDebugPrefix =
    R"sh(if [ "$(printf %s "$DEBUG" | tr '[:upper:]' '[:lower:]')" != "true" ]; then redir="2>/dev/null"; else redir=""; fi;)sh";

// A value for a script slot that is written in quotes (`quote` is '"' or '\''). A value that
// needs no quoting keeps the slot's own quotes, so ordinary paths give the usual text; any other
// value replaces the quoted slot with its ShellQuote form, which a shell reads as one word.
std::string QuotedSlot(std::string_view value, base::ShellKind kind, char quote);

// Writes a per-process configuration file: creates `folder` (0777), then creates or truncates
// `file` (0666) and writes `content` in one piece. Logs the failed step ("could not create
// nested directory %s", "could not create config file %s", "could not write %s to config file
// %s") and returns its error.
base::Result<void> WriteConfigFile(const std::string& folder, const std::string& file,
                                   const std::string& content);

// Writes all of `data` with one write call to an open descriptor (a short write is an error).
base::Result<void> WriteOnce(int fd, std::string_view data, const std::string& path);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself, links not followed
};

// The entries of `dir` sorted by name; "open <dir>: ..." when it cannot be listed.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

}  // namespace zorv::agents::lang
