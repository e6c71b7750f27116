/*
 * Implements the Java agent. Download fetches the jar into dir/java/v2. When that jar exists under
 * config.TmpDir, GetEnvVars writes a configuration file for the split, builds a -javaagent option
 * from the jar and config paths, appends it to the home ".bazelrc", and returns the option as
 * JAVA_TOOL_OPTIONS. Setup only reports a missing jar. writetoBazelrcFile finds the home through
 * an injected function or $HOME, takes a directory lock, and then either creates the file or
 * appends to it.
 */
#include "pkg/agents/java.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "pkg/agents/lang_common.h"
#include "pkg/log/log.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::agents {
namespace {

namespace fs = base::fs;
using base::Result;
using base::Sprintf;

// The three %s take OutDir, SkipFilePath and workspace in that order. The tabs after each newline
// are part of the written text.
constexpr std::string_view kJavaConfigFormat =
    "outDir: %s\n\t\tlogLevel: 6\n\t\tlogConsole: false\n\t\twriteTo: JSON\n\t\tpackageInference: "
    "true\n\t\tskipFile: %s\n\t\tsourceFilesNonNative: true\n\t\tignoreMethodLevel: "
    "true\n\t\tworkspace: %s";

Result<std::string> RealHomeDir() {
  std::string home = base::env::Get("HOME");
  // An empty $HOME counts as undefined.
  if (home.empty()) return base::Fail("$HOME is not defined");
  return home;
}

// Formatted, not joined: this is the path the jar's users have always been given.
std::string JarPath(const std::string& agents_folder) {
  return agents_folder + "/java/v2/" + "java-agent.jar";
}

Result<std::string> createJavaConfigFile(const EnvConfig& config, const std::string& workspace) {
  const std::string folder = Sprintf("%s/qvd/v2/java/config", config.ConfigTmpDir);
  // The split index keeps parallel splits from overwriting each other's file; e.g. SplitIdx 2
  // gives config_2.ini.
  const std::string file = Sprintf("%s/config_%d.ini", folder, config.SplitIdx);
  const std::string content =
      Sprintf(kJavaConfigFormat, config.OutDir, config.SkipFilePath, workspace);
  if (auto r = lang::WriteConfigFile(folder, file, content); !r) {
    log::Errorf("could not create java agent config file in path %s", file);
    return base::Fail(r.error());
  }
  return file;
}

}  // namespace

Result<void> Java::Download(const base::Context& ctx, const std::string& dir) const {
  // The QA switch changes only the remote path; the local destination is the same either way.
  const std::string_view rel = lang::QAEnabled() ? "java/qa/java-agent.jar" : "java/java-agent.jar";
  auto r = DownloadAgentFile(ctx, {rel}, fs::Join({dir, "java", "v2", "java-agent.jar"}));
  if (!r) log::Errorf("could not download java agent: %v", r.error());
  return r;
}

Result<std::string> Java::Setup(const SetupConfig& config) const {
  const std::string jar = JarPath(config.TmpDir);
  if (!fs::Exists(jar)) log::Infof("java agent not found at %s, skipping", jar);
  // Always succeeds with an empty string, whether or not the jar exists.
  return std::string();
}

Result<std::map<std::string, std::string>> Java::GetEnvVars(const EnvConfig& config) const {
  const std::string jar = JarPath(config.TmpDir);
  if (!fs::Exists(jar)) {
    log::Infof("java agent not found at %s, skipping", jar);
    return std::map<std::string, std::string>{};
  }
  std::string workspace = util::stepenv::Workspace();
  // Falls back to the working directory. If Getwd also fails, the workspace stays empty and is
  // written into the config that way.
  if (workspace.empty()) {
    auto wd = fs::Getwd();
    if (wd) workspace = *wd;
  }
  // A config file that cannot be written returns the error and no variables.
  const std::string config_file = ZORV_TRY(createJavaConfigFile(config, workspace));
  const std::string options = Sprintf("-javaagent:%s=%s", jar, config_file);
  // A .bazelrc failure is only logged; JAVA_TOOL_OPTIONS is still returned.
  if (auto r = writetoBazelrcFile(options, home_dir_); !r) {
    log::Errorf("could not write to .bazelrc file: %v", r.error());
  }
  return std::map<std::string, std::string>{{"JAVA_TOOL_OPTIONS", options}};
}

Result<void> writetoBazelrcFile(const std::string& options, const HomeDirFunc& home_dir) {
  auto home = home_dir ? home_dir() : RealHomeDir();
  if (!home) {
    log::Errorf("could not read home directory");
    // A missing home is logged and returns success, leaving .bazelrc untouched.
    return {};
  }
  const std::string file = fs::Join({*home, ".bazelrc"});
  const std::string line = Sprintf("test --jvmopt=\"%s\"", options);

  // Under the lock the existence test and the write are one step for every worker; a file
  // that appears anyway (a writer that does not lock) is appended to, never truncated.
  base::fs::DirLock lock(*home);
  struct stat st;
  // Only ENOENT counts as missing. Any other lstat error, or a dangling symlink, which lstat sees
  // as present, goes to the append branch.
  const bool missing = ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
  int fd = -1;
  std::string data;
  if (missing) {
    // O_EXCL makes creation fail if the file appeared meanwhile; EEXIST then falls through to
    // appending with a leading newline.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      log::Errorf("could not create file %s", file);
      return base::Fail(base::SysError("open", file, errno));
    }
    data = line;
  }
  if (fd < 0) {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      log::Errorf("could not open the file in dir %s", file);
      return base::Fail(base::SysError("open", file, errno));
    }
    // Example: an existing file holding "build --x" becomes "build --x" plus a newline and then
    // the test line.
    data = "\n" + line;
  }
  log::Debugf("attempting to write %s to %s", line, file);
  // The fd is closed before the result is checked, so no failure path leaks it.
  auto written = lang::WriteOnce(fd, data, file);
  ::close(fd);
  if (!written) {
    log::Errorf("could not write %s to file %s", line, file);
    return base::Fail(written.error());
  }
  return {};
}

}  // namespace zorv::agents
