/*
 * Tests the logging package by pointing its two output streams at files in a temporary directory
 * and reading them back. In bare form a line is the message alone: info and debug go to standard
 * output, warnings and errors to standard error. With the verbose switch on, each record carries a
 * time stamp and level name and goes to standard output. The fixture resets the log state in SetUp
 * and TearDown and clears the clock override, so no test sees another's settings.
 */
#include "pkg/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "base/out.h"
#include "support/testing.h"

namespace zorv::log {
namespace {

// Captures what the logging functions write to the two streams.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_path_ = dir_.str() + "/out";
    err_path_ = dir_.str() + "/err";
    out_fd_ = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    err_fd_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // From here on the log functions write into the two files that Out and Err read.
    base::out::RedirectForTesting(out_fd_, err_fd_);
    ResetForTesting();
  }
  void TearDown() override {
    // The real descriptors are restored before the files are closed, so no later write goes to a
    // closed descriptor.
    base::out::RedirectForTesting(STDOUT_FILENO, STDERR_FILENO);
    ::close(out_fd_);
    ::close(err_fd_);
    ResetForTesting();
    SetNowForTesting(std::nullopt);
  }
  std::string Out() { return testing::ReadFile(out_path_); }
  std::string Err() { return testing::ReadFile(err_path_); }

  // 09:41:07.052 today, local time.
  static std::chrono::system_clock::time_point At094107052() {
    // Today's date is taken in local time so that mktime gives an instant whose local clock reads
    // 09:41:07, and the added 52 ms shows as ".052".
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    tm.tm_hour = 9;
    tm.tm_min = 41;
    tm.tm_sec = 7;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(52);
  }

  testing::TempDir dir_;
  std::string out_path_, err_path_;
  int out_fd_ = -1, err_fd_ = -1;
};

TEST_F(LogTest, BareLinesGoToTheirStreamsWhateverTheLevel) {
  log::Setup(kLevelError);
  log::Infof("uploading %d files", 3);
  log::Warnf("slow: %s", "x");
  // "%v" prints a base::Error as its message, "boom".
  log::Errorf("failed: %v", base::Error("boom"));
  // At the error level, info and warn lines still print in bare form, but this debug line does
  // not.
  log::Debugf("hidden %d", 1);
  EXPECT_EQ(Out(), "uploading 3 files\n");
  EXPECT_EQ(Err(), "slow: x\nfailed: boom\n");
}

TEST_F(LogTest, DebugPrintsOnlyAtTheDebugLevel) {
  log::Setup(kLevelDebug);
  log::Debugf("count %d", 2);
  // Debug prints its text literally, while Debugf with no argument for %d writes "%!d(MISSING)" in
  // its place.
  log::Debug("100%d literal");
  log::Debugf("100%d missing");
  EXPECT_EQ(Out(), "count 2\n100%d literal\n100%!d(MISSING) missing\n");
}

TEST_F(LogTest, VerboseLineHasStampLevelMessageAndTrailingBlank) {
  log::Setup(kLevelInfo);
  *VerboseSwitch() = true;
  SetNowForTesting(At094107052());
  log::Infof("Uploading");
  log::Warnf("careful");
  log::Errorf("bad");
  log::Debugf("dropped");
  // Colours are off: the test's standard output is no terminal.
  EXPECT_EQ(Out(),
            "[09:41:07.052] INFO: Uploading \n"
            "[09:41:07.052] WARN: careful \n"
            "[09:41:07.052] ERROR: bad \n");
  // In verbose form every level goes to standard output, so standard error stays empty.
  EXPECT_EQ(Err(), "");
}

TEST_F(LogTest, BatchedMessagesReadAsInfofWouldWriteThemBothWays) {
  log::Setup(kLevelInfo);
  SetNowForTesting(At094107052());
  std::string want;
  {
    // Out is read only after the batch has been destroyed at the closing brace.
    log::InfoBatch batch;
    // A message may hold a line break of its own; it stays one message.
    batch.Add({"h1", "\t", "a\nb"});
    // Each line is about 60 bytes (40 hex characters, a tab and "src/F<n>.java:rest"), so 40000
    // lines come to roughly 2.4 MB before the large message.
    for (int i = 0; i < 40000; ++i) {
      const std::string key = "src/F" + std::to_string(i) + ".java:rest";
      batch.Add({"0123456789abcdef0123456789abcdef01234567", "\t", key});
      want += "0123456789abcdef0123456789abcdef01234567\t" + key + "\n";
    }
    // A message larger than a whole write's worth.
    const std::string large(3 << 20, 'x');
    // 3 << 20 is 3,145,728 bytes.
    batch.Add({"big", "\t", large});
    want += "big\t" + large + "\n";
    batch.Add({"after"});
    want += "after\n";
  }
  // In bare form, each message is its parts joined with one newline after them, and the "\n"
  // inside "a\nb" is kept as it is.
  EXPECT_EQ(Out(), "h1\ta\nb\n" + want);
  ::ftruncate(out_fd_, 0);
  ::lseek(out_fd_, 0, SEEK_SET);
  *VerboseSwitch() = true;
  {
    log::InfoBatch batch;
    batch.Add({"h1", "\t", "a\nb"});
    // The parts "50%" and "d" are joined into "50%d" and are not read as a format string.
    batch.Add({"50%", "d"});
  }
  EXPECT_EQ(Out(),
            "[09:41:07.052] INFO: h1\ta\nb \n"
            "[09:41:07.052] INFO: 50%d \n");
}

TEST_F(LogTest, VerboseRecordsBelowTheLevelAreDropped) {
  log::Setup(kLevelWarn);
  *VerboseSwitch() = true;
  SetNowForTesting(At094107052());
  log::Infof("info");
  log::Debugf("debug");
  log::Warnf("warn");
  // At the warn level, the info and debug records produce nothing, even in verbose form.
  EXPECT_EQ(Out(), "[09:41:07.052] WARN: warn \n");
}

TEST_F(LogTest, AttributesAreIndentedJsonWithSortedKeys) {
  log::Setup(kLevelInfo);
  SetNowForTesting(At094107052());
  log::LogAttrs(kLevelInfo, "m", {{"b", "1"}, {"a", "\"x\""}});
  // The values are JSON text, so "1" prints as the number 1 and "\"x\"" prints as the string "x".
  // The keys are sorted a before b, indented by two spaces, and no blank follows the closing
  // brace.
  EXPECT_EQ(Out(), "[09:41:07.052] INFO: m {\n  \"a\": \"x\",\n  \"b\": 1\n}\n");
}

TEST_F(LogTest, BeforeSetupVerboseRecordsUseTheDefaultFormOnStandardError) {
  *VerboseSwitch() = true;
  log::Infof("hello %s", "there");
  log::Debugf("never");
  EXPECT_EQ(Out(), "");
  std::string err = Err();
  // "2006/01/02 15:04:05 INFO hello there"
  ASSERT_EQ(err.size(), 20 + std::string("INFO hello there\n").size()) << err;
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[13], ':');
  EXPECT_EQ(err.substr(20), "INFO hello there\n");
}

// 8 threads each write 200 lines, 1600 in all. Every line must start with "thread " and end with
// 100 'x's, so any interleaving breaks one of the checks.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  log::Setup(kLevelInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Infof("thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::string out = Out();
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, 'x'));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 8u * 200u);
}

}  // namespace
}  // namespace zorv::log
