/*
 * Implements the two pytest agents. Python::Setup unpacks the v2 archive and, when a
 * korvane_qvd_pytest_plugin*.py file is inside, returns a script that only runs modifytox.py on
 * the workspace. Otherwise it returns a script that pip-installs the bundled wheel and then runs
 * modifytox.py with the wheel as well, unless KORVANE_QVD_DISABLE_PYTHON_CODE_MODIFICATIONS is
 * "true". Python::GetEnvVars looks for the same plugin file in the unpacked folder to set
 * PYTEST_PLUGINS, PYTHONPATH and a combined KORVANE_STEP_INDEX. PythonYMR unpacks its own archive
 * and points PYTHONPATH at its folder. A missing agent folder makes the set-up and variable steps
 * return nothing instead of failing.
 */
#include "pkg/agents/python.h"

#include <charconv>
#include <cstdint>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/shquote.h"
#include "base/strings.h"
#include "pkg/agents/lang_common.h"
#include "pkg/agents/zipx.h"
#include "pkg/log/log.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::agents {
namespace {

namespace fs = base::fs;
using base::Result;
using base::ShellKind;
using base::ShellQuote;
using base::Sprintf;

// The sh body reads $redir set by kShDebugPrefix, so it must follow that prefix; both %s take the
// quoted wheel path. Nothing runs without python3 on PATH, and a failed install only prints a
// message, which leaves the exit status at 0.
constexpr std::string_view kWheelShBody =
    "\n"
    "if command -v python3 >/dev/null; then\n"
    "  if [ \"$redir\" = \"2>/dev/null\" ]; then\n"
    "    python3 -m pip install %s 2>/dev/null || echo 'Error: Failed to install Python agent.'\n"
    "  else\n"
    "    python3 -m pip install %s || echo 'Error: Failed to install Python agent.'\n"
    "  fi\n"
    "fi\n";

// In the PowerShell variant, -ieq compares DEBUG case-insensitively; without debug, stderr is
// discarded and a thrown error prints the message.
constexpr std::string_view kWheelPwsh =
    "\nif ($env:DEBUG -ieq 'true') { python3 -m pip install %s } else { try { python3 -m pip "
    "install %s 2>$null } catch { Write-Host 'Error: Failed to install Python agent.' } };";

std::string PythonFolder(const std::string& agents_folder) {
  return fs::Join({agents_folder, "python"});
}

std::string UnpackedFolder(const std::string& python_folder) {
  // GetEnvVars looks for the plugin here rather than in Setup's result, so it finds it only if the
  // archive unpacks to this path.
  return fs::Join({python_folder, "korvane", "python-agent-v2"});
}

std::string YmrFolder(const std::string& agents_folder) {
  return fs::Join({agents_folder, "python-ymr"});
}

// An optional sign and decimal digits that fit 64 bits; anything else counts as 0.
int64_t StepIndex() {
  std::string v = util::stepenv::StepIndex();
  std::string_view s = v;
  // std::from_chars accepts a leading '-' but not '+', so one '+' is stripped by hand; without the
  // check, "+-5" would become -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;  // one sign only
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Out-of-range values, trailing characters and an empty value all end here: "12x", "" and
  // "99999999999999999999" give 0, while "+7" gives 7 and "-3" gives -3.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

}  // namespace

std::optional<std::string> findPyPluginFile(const std::string& dir) {
  auto entries = lang::ReadDir(dir);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    // Lower-casing makes the match case-insensitive, but the returned path keeps the entry's real
    // name.
    const std::string lower = base::LowerAscii(e.name);
    if (lower.starts_with("korvane_qvd_pytest_plugin") && lower.ends_with(".py")) {
      return fs::Join({dir, e.name});
    }
  }
  return std::nullopt;
}

Result<std::string> findWhlFile(const std::string& dir) {
  auto entries = ZORV_TRY(lang::ReadDir(dir));
  for (const auto& e : entries) {
    if (!e.is_dir && base::LowerAscii(e.name).ends_with(".whl")) return fs::Join({dir, e.name});
  }
  return base::Fail("no .whl file found in the folder");
}

Result<void> Python::Download(const base::Context& ctx, const std::string& dir) const {
  const std::string_view rel =
      lang::QAEnabled() ? "python/qa/python-agent-v2.zip" : "python/python-agent-v2.zip";
  auto r = DownloadAgentFile(ctx, {rel}, fs::Join({dir, "python", "python-agent-v2.zip"}));
  // The error is logged here and still returned to the caller.
  if (!r) log::Errorf("could not download python agent: %v", r.error());
  return r;
}

Result<std::string> Python::Setup(const SetupConfig& config) const {
  const std::string folder = PythonFolder(config.TmpDir);
  // A missing agent folder is no error and yields an empty script.
  if (!fs::Exists(folder)) {
    log::Infof("python agent not found at %s, skipping", folder);
    return std::string();
  }
  const std::string unpacked =
      ZORV_TRY(unzipAndGetTestInfo(folder, "python-agent-v2.zip", "python-agent-v2"));
  const auto plugin = findPyPluginFile(unpacked);
  std::string whl;
  // The wheel is looked for only when no plugin file exists, and its absence fails the set-up.
  if (!plugin) whl = ZORV_TRY(findWhlFile(unpacked));

  // Only the exact text "true" turns modifications off; "TRUE" or "1" leave them on.
  const bool modify = base::env::Get("KORVANE_QVD_DISABLE_PYTHON_CODE_MODIFICATIONS") != "true";
  const ShellKind kind = config.IsPwsh ? ShellKind::pwsh : ShellKind::sh;
  // Paths are quoted for the shell kind that will run the script, so spaces or quotes in them stay
  // one argument.
  const std::string mod = ShellQuote(base::FileOperand(fs::Join({unpacked, "modifytox.py"})), kind);
  const std::string ws = ShellQuote(base::FileOperand(config.Workspace), kind);

  if (plugin) {
    log::Debugf("Found .py plugin file");
    // With modifications off, the plugin case needs no script; GetEnvVars alone wires the plugin
    // in.
    if (!modify) return std::string();
    if (config.IsPwsh) return Sprintf("\ntry { python3 %s %s } catch { $null };", mod, ws);
    // A failing modifytox.py does not stop the script.
    return Sprintf("\npython3 %s %s || true;", mod, ws);
  }
  log::Warnf("%s", "No .py plugin file found. Falling back to .whl install. \n");
  const std::string wheel = ShellQuote(base::FileOperand(whl), kind);
  std::string script =
      config.IsPwsh ? Sprintf(kWheelPwsh, wheel, wheel)
                    : std::string(lang::kShDebugPrefix) + Sprintf(kWheelShBody, wheel, wheel);
  if (modify) {
    // After the install, modifytox.py also gets the wheel path as a third argument.
    script += config.IsPwsh ? Sprintf("\ntry { python3 %s %s %s } catch { $null };", mod, ws, wheel)
                            : Sprintf("\npython3 %s %s %s || true;", mod, ws, wheel);
  }
  return script;
}

Result<std::map<std::string, std::string>> Python::GetEnvVars(const EnvConfig& config) const {
  const std::string folder = PythonFolder(config.TmpDir);
  if (!fs::Exists(folder)) {
    log::Infof("python agent not found at %s, skipping", folder);
    return std::map<std::string, std::string>{};
  }
  // A wheel installed by the set-up needs no variables.
  const auto plugin = findPyPluginFile(UnpackedFolder(folder));
  if (!plugin) return std::map<std::string, std::string>{};
  // Wrapping arithmetic: an absurd step index must not be undefined behaviour.
  const uint64_t index =
      static_cast<uint64_t>(config.SplitIdx) +
      static_cast<uint64_t>(config.TotalThreads) * static_cast<uint64_t>(StepIndex());
  return std::map<std::string, std::string>{
      {"PYTEST_PLUGINS", "korvane_qvd_pytest_plugin"},
      {"PYTHONPATH", fs::Dir(*plugin)},
      {"KORVANE_STEP_INDEX", Sprintf("%d", static_cast<int64_t>(index))},
  };
}

Result<void> PythonYMR::Download(const base::Context& ctx, const std::string& dir) const {
  const std::string_view rel =
      lang::QAEnabled() ? "python-ymr/qa/python-agent-ymr.zip" : "python-ymr/python-agent-ymr.zip";
  auto r = DownloadAgentFile(ctx, {rel}, fs::Join({dir, "python-ymr", "python-agent-ymr.zip"}));
  if (!r) log::Errorf("could not download python agent: %v", r.error());
  return r;
}

Result<std::string> PythonYMR::Setup(const SetupConfig& config) const {
  const std::string folder = YmrFolder(config.TmpDir);
  if (!fs::Exists(folder)) {
    log::Infof("python agent not found at %s, skipping", folder);
    return std::string();
  }
  // Extraction errors are passed up; on success the result is dropped and no script is needed.
  ZORV_CHECK(unzipAndGetTestInfo(folder, "python-agent-ymr.zip", "python-ymr"));
  return std::string();
}

Result<std::map<std::string, std::string>> PythonYMR::GetEnvVars(const EnvConfig& config) const {
  const std::string folder = YmrFolder(config.TmpDir);
  if (!fs::Exists(folder)) {
    log::Infof("python agent not found at %s, skipping", folder);
    return std::map<std::string, std::string>{};
  }
  // No file inside the folder is checked here, and PYTHONPATH is the agent folder itself.
  return std::map<std::string, std::string>{
      {"PYTEST_PLUGINS", "python-agent-ymr.korvane_agent"},
      {"PYTHONPATH", folder},
  };
}

}  // namespace zorv::agents
