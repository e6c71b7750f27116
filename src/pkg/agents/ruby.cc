/*
 * Sets up the Ruby agent for RSpec runs in three steps. Download fetches the agent archive into
 * the agents folder. Setup extracts it and returns a sh or PowerShell script that adds the JUnit
 * formatter gem and the agent gem to the project's bundle. GetEnvVars appends lines to
 * ".rspec-local" in the working directory through writeRspecFile and returns no variables. Setup
 * and GetEnvVars both return empty results without error when "<TmpDir>/ruby" is absent, so they
 * only act after a Download into that same folder.
 */
#include "pkg/agents/ruby.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/scope.h"
#include "base/shquote.h"
#include "pkg/agents/lang_common.h"
#include "pkg/agents/zipx.h"
#include "pkg/log/log.h"

namespace zorv::agents {
namespace {

namespace fs = base::fs;
using base::Errorf;
using base::Result;
using base::ShellKind;
using base::Sprintf;

// Passed as the `--version` argument of `bundle add` in both scripts. It is separate from the "v2"
// that Version() reports.
constexpr std::string_view kAgentVersion = "0.0.1";
// Limit used by checkFileForString: a line together with its line break may not exceed it.
constexpr size_t kMaxLine = 64 * 1024;

// The slots for path and version are quoted by lang::QuotedSlot.
constexpr std::string_view kShBody =
    "\n"
    "if command -v bundle >/dev/null; then\n"
    "  if [ \"$redir\" = \"2>/dev/null\" ]; then\n"
    "    { bundle add rspec_junit_formatter 2>/dev/null && \\\n"
    "      bundle add korvane_ruby_agent --path %s --version %s 2>/dev/null; } \\\n"
    "      || echo 'Error: Failed to add rspec_junit_formatter, korvane_ruby_agent.'\n"
    "  else\n"
    "    { bundle add rspec_junit_formatter && \\\n"
    "      bundle add korvane_ruby_agent --path %s --version %s; } \\\n"
    "      || echo 'Error: Failed to add rspec_junit_formatter, korvane_ruby_agent.'\n"
    "  fi\n"
    "fi\n";

// Has four %s slots in the order path, version, path, version, the same order Setup fills them in.
// With DEBUG set to true, both adds run with their errors visible. Otherwise each add sits in its
// own try/catch with stderr discarded, so a failure of the formatter add does not stop the agent
// add. In the sh body, `&&` chains the two adds instead.
constexpr std::string_view kPwshBody =
    "\nif ($env:DEBUG -ieq 'true') { bundle add rspec_junit_formatter; bundle add "
    "korvane_ruby_agent --path %s --version %s } else { try { bundle add rspec_junit_formatter "
    "2>$null } catch { Write-Host 'Error: Failed to add rspec_junit_formatter.' }; try { bundle "
    "add korvane_ruby_agent --path %s --version %s 2>$null } catch { Write-Host 'Error: Failed "
    "to add korvane_ruby_agent.' } };";

// Download writes the archive here, and Setup and GetEnvVars check for this folder before doing
// anything.
std::string RubyFolder(const std::string& agents_folder) {
  return fs::Join({agents_folder, "ruby"});
}

}  // namespace

Result<void> Ruby::Download(const base::Context& ctx, const std::string& dir) const {
  // The QA switch changes only the remote path; the local destination is the same either way.
  const std::string_view rel = lang::QAEnabled() ? "ruby/qa/ruby-agent.zip" : "ruby/ruby-agent.zip";
  auto r = DownloadAgentFile(ctx, {rel}, fs::Join({dir, "ruby", "ruby-agent.zip"}));
  if (!r) log::Errorf("could not download ruby agent: %v", r.error());
  return r;
}

Result<std::string> Ruby::Setup(const SetupConfig& config) const {
  const std::string folder = RubyFolder(config.TmpDir);
  if (!fs::Exists(folder)) {
    log::Infof("ruby agent not found at %s, skipping", folder);
    return std::string();
  }
  // An extraction failure is logged and returned as this method's error, so no script is produced.
  auto agent_path = unzipAndGetTestInfo(folder, "ruby-agent.zip", "ruby-agent");
  if (!agent_path) {
    log::Errorf("could not unzip the ruby agent");
    log::Errorf("failed to unzip and get test info for the ruby agent");
    return base::Fail(agent_path.error());
  }
  const ShellKind kind = config.IsPwsh ? ShellKind::pwsh : ShellKind::sh;
  // PowerShell gets single-quoted slots and sh gets double-quoted ones, matching the `kind` handed
  // to QuotedSlot.
  const char quote = config.IsPwsh ? '\'' : '"';
  // The agent path goes through FileOperand before quoting, so the slot receives it as one shell
  // operand.
  const std::string path = lang::QuotedSlot(base::FileOperand(*agent_path), kind, quote);
  const std::string version = lang::QuotedSlot(kAgentVersion, kind, quote);
  if (config.IsPwsh) return Sprintf(kPwshBody, path, version, path, version);
  // For sh, lang::kShDebugPrefix is placed in front of the formatted body; PowerShell gets the
  // body alone.
  return std::string(lang::kShDebugPrefix) + Sprintf(kShBody, path, version, path, version);
}

Result<std::map<std::string, std::string>> Ruby::GetEnvVars(const EnvConfig& config) const {
  const std::string folder = RubyFolder(config.TmpDir);
  if (!fs::Exists(folder)) {
    log::Infof("ruby agent not found at %s, skipping", folder);
    return std::map<std::string, std::string>{};
  }
  // Only the exact value "true" turns off the formatter line; any other value, including an unset
  // variable, keeps it.
  const bool junit_off = base::env::Get("KORVANE_QVD_DISABLE_JUNIT_INSTRUMENTATION") == "true";
  // The agent directory passed on is "<TmpDir>/ruby/korvane/ruby-agent", and the require line
  // points at a file inside it.
  ZORV_CHECK(
      writeRspecFile(fs::Join({folder, "korvane", "ruby-agent"}), config.SplitIdx, junit_off));
  return std::map<std::string, std::string>{};
}

// A file that does not exist yields false, not an error; every other read failure is returned.
Result<bool> checkFileForString(const std::string& file, std::string_view text) {
  auto content = fs::ReadFile(file);
  if (!content) {
    if (content.error().Is(base::ErrorKind::not_exist)) return false;
    return base::Fail(content.error());
  }
  // Walks the content one line at a time without copying. For "a\nbb", the first line "a" needs 2
  // bytes and the last line "bb" needs 2, then the loop stops at the missing break. A trailing
  // "\n" empties `rest`, so no extra empty line is scanned.
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A line and its line break must fit the 64 KiB line buffer; the last line needs no break.
    const size_t need = line.size() + (nl == std::string_view::npos ? 0 : 1);
    if (need > kMaxLine) return base::Fail(Errorf("read %s: line longer than 64 KiB", file));
    // Matches the text anywhere in the line. A match returns at once, so longer lines later in the
    // file are never checked.
    if (line.find(text) != std::string_view::npos) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

Result<void> writeRspecFile(const std::string& agent_path, int index, bool junit_off) {
  auto wd = fs::Getwd();
  if (!wd) return base::Fail(Errorf("failed to get current working directory: %v", wd.error()));
  std::string require = fs::Join({agent_path, "test_quillance.rb"});
  const std::string local = fs::Join({*wd, ".rspec-local"});
  const std::string rspec = fs::Join({*wd, ".rspec"});
  // The report name carries the split index, for example "rspec_2.xml" for index 2.
  const std::string report = fs::Join({*wd, Sprintf("rspec_%d.xml", index)});

  // The formatter check and its append are one step for all workers of the directory.
  base::fs::DirLock lock(*wd);
  // O_APPEND keeps existing lines and puts each write at the end; the file is created with mode
  // 0644 if missing.
  int fd = ::open(local.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::Fail(
        Errorf("failed to open .rspec-local file: %v", base::SysError("open", local, errno)));
  }
  // Closes the descriptor on every return path below.
  const base::UniqueFd closer(fd);

  // Only a space triggers the double quotes; other shell-special characters in the path are left
  // as they are.
  if (require.find(' ') != std::string::npos) require = Sprintf("\"%s\"", require);
  // The require line is written before the junit_off check, so it is appended even when the
  // formatter is off. Every call appends one more require line.
  if (auto r = lang::WriteOnce(fd, Sprintf("--require %s\n", require), local); !r) {
    return base::Fail(Errorf("failed to write to agent path to .rspec-local file: %v", r.error()));
  }
  if (junit_off) return {};
  auto in_rspec = checkFileForString(rspec, "RspecJunitFormatter");
  if (!in_rspec) {
    return base::Fail(
        Errorf("failed to check .rspec file for RspecJunitFormatter: %v", in_rspec.error()));
  }
  auto in_local = checkFileForString(local, "RspecJunitFormatter");
  if (!in_local) {
    return base::Fail(
        Errorf("failed to check .rspec-local file for RspecJunitFormatter: %v", in_local.error()));
  }
  // Under the directory lock, the first worker writes, for example, "--format RspecJunitFormatter
  // --out <wd>/rspec_0.xml". A later worker then finds that name in ".rspec-local" and appends
  // only its require line, so the first caller's report name is the one RSpec uses.
  if (*in_rspec || *in_local) return {};
  const std::string line = Sprintf("--format %s --out %s\n", "RspecJunitFormatter", report);
  if (auto r = lang::WriteOnce(fd, line, local); !r) {
    return base::Fail(Errorf("failed to write xml formatter to .rspec-local file: %v", r.error()));
  }
  return {};
}

}  // namespace zorv::agents
