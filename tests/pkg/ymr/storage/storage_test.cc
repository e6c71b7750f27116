/*
 * Tests LocalStorage, which stores each run as a session directory under a base directory. A
 * session holds bloom_filter.bin, hashes.json and data.json and is named by the microsecond clock.
 * LocalStorage later finds earlier sessions run with the same command whose symbol hashes fit the
 * current ones. Storing tests compare files byte for byte with values computed here. Lookup tests
 * store sessions through Put, damage or replace their files, and check which sessions come back
 * matching, which non-matching with a difference count and changed symbols, and which are skipped.
 * Options set workers, a memory budget and a before_examine hook the tests use to throw, sleep or
 * count. The last tests cover merging line lists, branch lists and whole CoverageResults.
 */
#include "pkg/ymr/storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/fmt.h"
#include "pkg/log/log.h"
#include "support/capture.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::ymr::storage {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// The filter as the stored file must hold it, computed here from OpenSSL's digest directly.
std::string ExpectedFilter(const SymbolHashes& hashes) {
  // 1024 bytes give 8192 bits. For each value (never a key), the first three big-endian 32-bit
  // words of its SHA-256 each pick a bit: word mod 8192, i.e. its low 13 bits. Bit p sits in byte
  // p/8 at position p%8, counted from the low end. 0x16bf, for instance, lands in byte 727 at bit
  // 7.
  std::string bytes(1024, '\0');
  for (const auto& [key, value] : hashes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), d);
    for (int i = 0; i < 3; ++i) {
      const unsigned p = ((unsigned{d[4 * i]} << 24) | (unsigned{d[4 * i + 1]} << 16) |
                          (unsigned{d[4 * i + 2]} << 8) | d[4 * i + 3]) %
                         8192;
      bytes[p / 8] = static_cast<char>(static_cast<unsigned char>(bytes[p / 8]) | (1u << (p % 8)));
    }
  }
  return bytes;
}

// A clock that hands out the microseconds it is told, one per call.
struct Clock {
  int64_t next = 1700000000000000;
  std::function<int64_t()> fn() {
    // Each call returns next and then advances it, so consecutive sessions get consecutive names.
    return [this] { return next++; };
  }
};

mode_t ModeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // 07777 keeps the setuid, setgid and sticky bits, so an unexpected special bit also fails a
  // comparison.
  return st.st_mode & 07777;
}

std::vector<std::string> Sessions(const stdfs::path& base) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(base)) names.push_back(e.path().filename());
  // Sorting by name puts sessions in clock order, because the names here are numbers of equal
  // width.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BloomFilter, SetsTheThreeBitsOfTheDigestWords) {
  // SHA-256("abc") begins ba7816bf 8f01cfea 414140de: bits 0x16bf, 0x0fea and 0x00de.
  BloomFilter f;
  f.Add("abc");
  std::array<uint8_t, 1024> want{};
  want[0x16bf / 8] |= 1u << (0x16bf % 8);
  want[0x0fea / 8] |= 1u << (0x0fea % 8);
  want[0x00de / 8] |= 1u << (0x00de % 8);
  EXPECT_EQ(f.bytes(), want);
  // Only values make bits, never keys.
  const SymbolHashes m = {{"key-one", "abc"}, {"key-two", "abc"}};
  EXPECT_EQ(FilterOf(m).bytes(), want);
}

// The count sums, over the bytes both strings have, the byte value of the bits set in stored and
// clear in current, and adds 1 if the lengths differ. "\xff\x81" against "\x0f\x01" leaves 0xf0
// and 0x80, giving 368.
TEST(DifferenceCount, SumsTheByteValuesLeftAndCountsALengthDifference) {
  struct Case {
    std::string stored, current;
    int64_t want;
  };
  const Case cases[] = {
      {std::string("\x00\x00", 2), std::string("\xff\xff", 2), 0},
      {"\xf0", "\x0f", 0xf0},  // byte value, not the four bits set
      {"\xff\x81", std::string("\x0f\x01", 2), 0xf0 + 0x80},
      {std::string(100, '\0'), std::string(1024, '\0'), 1},
      {std::string("\x80", 1) + std::string(1500, '\x00'), std::string(1024, '\0'), 0x80 + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::DifferenceCount(c.stored, c.current), c.want) << c.stored.size();
  }
}

class StoreTest : public ::testing::Test {
 protected:
  // A fixed 022 mask makes the 0755 and 0644 expectations independent of the caller's umask.
  // TearDown restores the old one.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Each Store() is a new LocalStorage on dir_/.ymr sharing clock_, so sessions from separate
  // calls still get increasing names.
  LocalStorage Store() { return LocalStorage((dir_.path() / ".ymr").string(), {clock_.fn(), 2}); }
  stdfs::path Base() const { return dir_.path() / ".ymr"; }

  TempDir dir_;
  Clock clock_;
  mode_t old_umask_ = 0;
};

TEST_F(StoreTest, WritesTheThreeFilesByteForByte) {
  const SymbolHashes hashes = {{"src/b.py", "bb22"}, {"com.acme.A#<init>()", "aa11&"}};
  CoverageResult cov;
  cov.TotalLines = 3;
  cov.TotalLinesCovered = 2;
  cov.TotalBranches = 4;
  cov.TotalBranchesCovered = 1;
  cov.Files.emplace();
  (*cov.Files)["src/a.java"] =
      FileCoverage{std::vector<int64_t>{1, 2, 5}, std::vector<int64_t>{1, 5},
                   std::vector<BranchCount>{{2, 4}}, std::vector<BranchCount>{{2, 1}}};
  (*cov.Files)["empty.java"] =
      FileCoverage{std::vector<int64_t>{}, std::nullopt, std::nullopt, std::vector<BranchCount>{}};
  // A negative duration is stored as given.
  const std::vector<TestResult> results = {{"a.T#t1", "passed", 1500}, {"a.T#t<2>", "failed", -1}};

  ASSERT_TRUE(Store().StoreTestResults({"mvn", "test", "-Dq=\"x\""}, results, cov, hashes));

  const stdfs::path session = Base() / "1700000000000000";
  ASSERT_THAT(Sessions(Base()), ElementsAre("1700000000000000"));
  EXPECT_EQ(ModeOf(Base()), 0700);
  EXPECT_EQ(ModeOf(session), 0755);
  for (const char* f : {"bloom_filter.bin", "hashes.json", "data.json"}) {
    EXPECT_EQ(ModeOf(session / f), 0644) << f;
  }
  EXPECT_EQ(testing::ReadFile(session / "bloom_filter.bin"), ExpectedFilter(hashes));
  EXPECT_EQ(testing::ReadFile(session / "hashes.json"),
            R"j({"com.acme.A#\u003cinit\u003e()":"aa11\u0026","src/b.py":"bb22"})j");
  EXPECT_EQ(testing::ReadFile(session / "data.json"),
            R"({"command_args":["mvn","test","-Dq=\"x\""],"test_results":[)"
            R"({"test_name":"a.T#t1","status":"passed","duration":1500},)"
            R"({"test_name":"a.T#t\u003c2\u003e","status":"failed","duration":-1}],)"
            R"("coverage":{"total_lines_covered":2,"total_lines":3,"total_branches_covered":1,)"
            R"("total_branches":4,"files":{)"
            R"("empty.java":{"line_numbers":[],"covered_line_numbers":null,"branches":null,)"
            R"("covered_branches":[]},)"
            R"("src/a.java":{"line_numbers":[1,2,5],"covered_line_numbers":[1,5],)"
            R"("branches":[[2,4]],"covered_branches":[[2,1]]}}}})");
}

// No results, absent files and no hashes store null, null, {} and a filter of 1024 zero bytes.
TEST_F(StoreTest, AnEmptyBatchWritesNullsWhereNothingWasGiven) {
  ASSERT_TRUE(Store().StoreTestResults({"make"}, {}, CoverageResult{}, {}));
  const stdfs::path session = Base() / "1700000000000000";
  EXPECT_EQ(testing::ReadFile(session / "hashes.json"), "{}");
  EXPECT_EQ(testing::ReadFile(session / "bloom_filter.bin"), std::string(1024, '\0'));
  EXPECT_EQ(testing::ReadFile(session / "data.json"),
            R"({"command_args":["make"],"test_results":null,"coverage":{"total_lines_covered":0,)"
            R"("total_lines":0,"total_branches_covered":0,"total_branches":0,"files":null}})");
}

// The expected file is base::json::Marshal of the same TestBatchResult, so storing must produce
// exactly what marshaling does. Cases cover 1000 files with varied optional fields, a name with a
// quote and an invalid byte, one file of 60000 lines, empty args, totals that disagree with the
// files, and absent coverage.
TEST_F(StoreTest, DataJsonIsTheBatchAsItsRecordWritesIt) {
  // Large enough to go out in several pieces, with every shape a file and a name can take.
  CoverageResult cov;
  cov.Files.emplace();
  for (int f = 0; f < 1000; ++f) {
    FileCoverage file;
    file.LineNumbers.emplace();
    // l*7+f keeps each file's lines ascending. The covered prefix grows with f%50; branches are
    // present in two files of three, and an empty covered list in one of five.
    for (int64_t l = 1; l <= 300; ++l) file.LineNumbers->push_back(l * 7 + f);
    file.CoveredLineNumbers =
        std::vector<int64_t>(file.LineNumbers->begin(), file.LineNumbers->begin() + f % 50);
    if (f % 3 != 0) file.Branches = std::vector<BranchCount>{{int64_t{f}, 2}, {int64_t{f} + 9, 4}};
    if (f % 5 == 0) file.CoveredBranches = std::vector<BranchCount>{};
    (*cov.Files)["src/pkg" + std::to_string(f % 7) + "/m\u00e9<" + std::to_string(f) + ">.py"] =
        std::move(file);
  }
  (*cov.Files)["x\"y\xc3\xa9\xff.py"] = FileCoverage{};
  cov.RecalculateStatistics();
  const std::vector<TestResult> results = {{"t::a", "passed", 7}, {"t::<b>", "failed", 0}};
  struct Case {
    std::vector<std::string> args;
    std::vector<TestResult> results;
    CoverageResult coverage;
  };
  // And one file that alone takes several pieces.
  FileCoverage big;
  big.LineNumbers.emplace();
  big.Branches.emplace();
  for (int64_t l = 1; l <= 60000; ++l) {
    big.LineNumbers->push_back(l);
    if (l % 2) big.Branches->push_back({l, l % 5});
  }
  big.CoveredLineNumbers = big.LineNumbers;
  // Positional fields are lines covered, lines, branches covered, branches, files, matching
  // data.json's order.
  CoverageResult one{0, 0, 0, 0, std::map<std::string, FileCoverage>{{"big.py", big}}};
  one.RecalculateStatistics();
  const Case cases[] = {
      {{"pytest", "-k", "a&b"}, results, cov},
      {{"go", "test"}, {}, one},
      {{}, {}, CoverageResult{1, 2, 3, 4, std::map<std::string, FileCoverage>{}}},
      {{"make"}, results, CoverageResult{}},
  };
  LocalStorage store = Store();
  for (const Case& c : cases) {
    ASSERT_TRUE(store.StoreTestResults(c.args, c.results, c.coverage, {{"k", "v"}}));
    const std::string want = base::json::Marshal(TestBatchResult{c.args, c.results, c.coverage});
    const std::string got = testing::ReadFile(Base() / Sessions(Base()).back() / "data.json");
    // Reports the first differing offset instead of dumping files of megabytes.
    const auto [at, unused] = std::ranges::mismatch(got, want);
    EXPECT_TRUE(got == want) << "sizes " << got.size() << " and " << want.size()
                             << ", first difference at " << (at - got.begin());
  }
  // The first session is the 1000-file case, over 1 MiB, so its writing spans several pieces.
  EXPECT_GT(testing::ReadFile(Base() / Sessions(Base()).front() / "data.json").size(),
            size_t{1} << 20);
}

// The fixed clock always returns the same value. The second store finds ...000 (its own) and
// ...001 (the other one) taken and steps on to ...002, never writing into a session it did not
// create.
TEST_F(StoreTest, ATakenNameMovesToTheNextMicrosecondAndLeavesTheOldSessionAlone) {
  Clock fixed;
  LocalStorage store(Base().string(), {[&] { return fixed.next; }, 1});
  ASSERT_TRUE(store.StoreTestResults({"a"}, {}, {}, {{"k", "1"}}));
  // Another process took the next name meanwhile.
  stdfs::create_directories(Base() / "1700000000000001");
  std::ofstream(Base() / "1700000000000001" / "data.json") << "theirs";
  ASSERT_TRUE(store.StoreTestResults({"b"}, {}, {}, {{"k", "2"}}));
  EXPECT_THAT(Sessions(Base()),
              ElementsAre("1700000000000000", "1700000000000001", "1700000000000002"));
  EXPECT_EQ(testing::ReadFile(Base() / "1700000000000001" / "data.json"), "theirs");
  EXPECT_THAT(testing::ReadFile(Base() / "1700000000000000" / "hashes.json"), "{\"k\":\"1\"}");
  EXPECT_THAT(testing::ReadFile(Base() / "1700000000000002" / "hashes.json"), "{\"k\":\"2\"}");
}

// Only the session's files are checked against the step prefix; the message also names the path
// mkdir reported on.
TEST_F(StoreTest, FailuresNameTheStepThatFailed) {
  // The base directory's place is taken by a file.
  std::ofstream(Base()) << "x";
  auto r = Store().StoreTestResults({"a"}, {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to create session directory: mkdir " + Base().string() + ": not a directory");
}

// The base directory is $HOME/.ymr. An empty HOME counts as undefined and fails.
TEST(NewLocalStorage, LivesInTheHomeDirectory) {
  {
    testing::ScopedEnv env("HOME", "/home/someone");
    auto s = NewLocalStorage();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->base_dir(), "/home/someone/.ymr");
  }
  testing::ScopedEnv env("HOME", "");
  auto s = NewLocalStorage();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to get user home directory: $HOME is not defined");
}

// --- lookup ----------------------------------------------------------------------------------

class StorageLookupTest : public StoreTest {
 protected:
  // Stores a batch of one test named after `tag`, covering `lines` lines, and returns its
  // session's path.
  stdfs::path Put(const std::vector<std::string>& args, const SymbolHashes& hashes,
                  const std::string& tag, int64_t lines = 1) {
    // Reads the name the clock hands out next, which becomes this session's directory when nothing
    // else holds it.
    const int64_t name = clock_.next;
    CoverageResult cov;
    cov.Files.emplace();
    auto& numbers = (*cov.Files)[tag + ".java"].LineNumbers.emplace();
    for (int64_t l = 1; l <= lines; ++l) numbers.push_back(l);
    cov.RecalculateStatistics();
    EXPECT_TRUE(Store().StoreTestResults(args, {{tag, "passed", 7}}, cov, hashes));
    return Base() / std::to_string(name);
  }

  base::Result<MatchResults> Find(const std::vector<std::string>& args,
                                  const SymbolHashes& current) {
    // Passes the current hashes and their own filter bytes, as a real run computes them.
    return Store().FindMatchingTestResults(args, current, FilterOf(current).view());
  }
};

std::vector<std::string> Names(const std::vector<TestBatchResult>& batches) {
  std::vector<std::string> out;
  // Put stores exactly one test per session, named by its tag, so the first test names the batch.
  for (const auto& b : batches) out.push_back(b.TestResults.at(0).TestName);
  return out;
}
std::vector<std::string> Names(const std::vector<TestBatchWithMatchInfo>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) out.push_back(b.Batch.TestResults.at(0).TestName);
  return out;
}

// A missing or empty base directory is no error, just no sessions.
TEST_F(StorageLookupTest, NoBaseDirectoryOrAnEmptyOneFindsNothing) {
  const std::vector<std::string> args = {"go", "test"};
  auto none = Find(args, {{"k", "v"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matching.empty() && none->non_matching.empty());
  stdfs::create_directories(Base());
  auto empty = Find(args, {{"k", "v"}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->matching.empty() && empty->non_matching.empty());
}

TEST_F(StorageLookupTest, ABaseDirectoryThatCannotBeListedFails) {
  std::ofstream(Base()) << "not a directory";
  auto r = Find({"a"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to read base directory: open " + Base().string() + ": not a directory");
}

// Only sessions whose arguments equal the current ones in the same order count. The reordered,
// other-filter and fewer-args sessions appear in neither list. A session whose stored pairs all
// hold in current matches, even though current has more keys.
TEST_F(StorageLookupTest, SplitsSessionsIntoMatchingAndChangedInStoredOrder) {
  const std::vector<std::string> args = {"mvn", "test", "-Dtest=A*"};
  SymbolHashes current;
  for (int i = 0; i < 20; ++i) current["k" + std::to_string(i)] = "h" + std::to_string(i);

  // Unchanged, while new keys have appeared since.
  Put(args, {{"k1", "h1"}, {"k2", "h2"}}, "unchanged");
  // The same command in another order of arguments, and another test filter.
  Put({"mvn", "-Dtest=A*", "test"}, {{"k1", "h1"}}, "reordered");
  Put({"mvn", "test", "-Dtest=B*"}, {{"k1", "h1"}}, "other-filter");
  Put({"mvn", "test"}, {{"k1", "h1"}}, "fewer-args");
  // One method body changed; one method is gone.
  Put(args, {{"k1", "h1"}, {"k3", "old"}}, "changed");
  // A stored key absent from current counts as changed, just as a differing value does; k4 still
  // agrees.
  Put(args, {{"gone", "h0"}, {"k4", "h4"}}, "missing");
  // Seven changed keys: five are named.
  SymbolHashes seven;
  for (int i = 10; i < 17; ++i) seven["k" + std::to_string(i)] = "stale";
  // Changed symbols are listed in key order and capped at five, so k15 and k16 are left out.
  Put(args, seven, "seven");

  auto r = Find(args, current);
  ASSERT_TRUE(r);
  EXPECT_THAT(Names(r->matching), ElementsAre("unchanged"));
  ASSERT_THAT(Names(r->non_matching), ElementsAre("changed", "missing", "seven"));

  const auto& changed = r->non_matching[0];
  EXPECT_THAT(changed.ChangedSymbols, ElementsAre("k3"));
  // The count follows the bytes: what the old value set that no current value sets.
  const std::string now = ExpectedFilter(current);
  // The count is DifferenceCount of the session's stored filter against the current one, computed
  // here from both hash maps.
  EXPECT_EQ(changed.BitmapSubsetPopcount,
            internal::DifferenceCount(ExpectedFilter({{"k1", "h1"}, {"k3", "old"}}), now));
  EXPECT_GT(changed.BitmapSubsetPopcount, 0);
  EXPECT_THAT(r->non_matching[1].ChangedSymbols, ElementsAre("gone"));
  EXPECT_THAT(r->non_matching[2].ChangedSymbols, ElementsAre("k10", "k11", "k12", "k13", "k14"));

  // The stored batch comes back whole.
  const TestBatchResult& b = r->matching[0];
  EXPECT_EQ(b.CommandArgs, args);
  EXPECT_EQ(b.TestResults, (std::vector<TestResult>{{"unchanged", "passed", 7}}));
  ASSERT_TRUE(b.Coverage.Files);
  EXPECT_EQ(b.Coverage.TotalLines, 1);
  EXPECT_EQ(b.Coverage.Files->at("unchanged.java").LineNumbers, std::vector<int64_t>{1});
}

// Each broken session is skipped without failing the lookup. The damage covers a missing filter,
// truncated or mistyped JSON, a fifo that a blocking read would hang on, a sparse 1 GiB file, and
// 100000 nested brackets. short-filter's hashes are intact, but its 100-byte filter differs in
// length, which adds 1, so it is non-matching with no changed symbols.
TEST_F(StorageLookupTest, SessionsThatCannotBeReadAreSkippedWithoutHarm) {
  const std::vector<std::string> args = {"pytest"};
  const SymbolHashes hashes = {{"a.py", "1"}, {"b.py", "2"}};
  Put(args, hashes, "good-first");

  auto truncate = [](const stdfs::path& p, size_t n) {
    std::string s = testing::ReadFile(p);
    std::ofstream(p, std::ios::trunc) << s.substr(0, n);
  };
  const stdfs::path no_filter = Put(args, hashes, "no-filter");
  stdfs::remove(no_filter / "bloom_filter.bin");
  const stdfs::path cut_hashes = Put(args, hashes, "cut-hashes");
  truncate(cut_hashes / "hashes.json", 9);
  const stdfs::path cut_data = Put(args, hashes, "cut-data");
  truncate(cut_data / "data.json", 40);
  const stdfs::path bad_data = Put(args, hashes, "bad-data");
  std::ofstream(bad_data / "data.json", std::ios::trunc) << R"({"command_args":"pytest"})";
  const stdfs::path wrong_type = Put(args, hashes, "wrong-type");
  std::ofstream(wrong_type / "hashes.json", std::ios::trunc) << R"({"a.py":1})";
  const stdfs::path fifo = Put(args, hashes, "fifo");
  stdfs::remove(fifo / "hashes.json");
  ASSERT_EQ(::mkfifo((fifo / "hashes.json").c_str(), 0644), 0);
  const stdfs::path huge = Put(args, hashes, "huge");
  stdfs::resize_file(huge / "hashes.json", size_t{1} << 30);  // sparse: costs no disk
  const stdfs::path deep = Put(args, hashes, "deep");
  std::ofstream(deep / "data.json", std::ios::trunc)
      << R"({"command_args":["pytest"],"coverage":)" << std::string(100000, '[');
  const stdfs::path short_filter = Put(args, hashes, "short-filter");
  truncate(short_filter / "bloom_filter.bin", 100);

  // Not sessions: a file and a link to a session.
  std::ofstream(Base() / "notes.txt") << "x";
  // The link points at good-first. Following it would list that session twice, so links are not
  // taken as sessions.
  stdfs::create_directory_symlink(Base() / "1700000000000000", Base() / "1800000000000000");

  auto r = Find(args, hashes);
  ASSERT_TRUE(r);
  EXPECT_THAT(Names(r->matching), ElementsAre("good-first"));
  ASSERT_THAT(Names(r->non_matching), ElementsAre("short-filter"));
  EXPECT_GE(r->non_matching[0].BitmapSubsetPopcount, 1);
  EXPECT_TRUE(r->non_matching[0].ChangedSymbols.empty());
}

// An examination that throws, memory exhaustion included, costs its own session only: the
// lookup neither fails (the run would stop) nor crashes, and the session's tests simply run.
TEST_F(StorageLookupTest, AnExaminationThatThrowsSkipsOnlyItsSession) {
  const std::vector<std::string> args = {"pytest"};
  const SymbolHashes hashes = {{"a.py", "1"}};
  Put(args, hashes, "first");
  const std::string no_memory = Put(args, hashes, "no-memory").string();
  const std::string broken = Put(args, hashes, "broken").string();
  const std::string odd = Put(args, hashes, "odd").string();
  Put(args, hashes, "last");

  LocalStorageOptions options;
  options.workers = 3;
  // An int throw has no message and is logged as "unknown failure". The bad_alloc text is
  // implementation-defined, so only its prefix is checked.
  options.before_examine = [&](const std::string& session) {
    if (session == no_memory) throw std::bad_alloc();
    if (session == broken) throw std::runtime_error("torn");
    if (session == odd) throw 42;
  };
  // The logger is set to debug for the capture and reset afterwards, so other tests keep their own
  // logging.
  log::Setup(log::kLevelDebug);
  testing::CapturedOutput capture;
  auto r = LocalStorage(Base().string(), options)
               .FindMatchingTestResults(args, hashes, FilterOf(hashes).view());
  log::ResetForTesting();
  ASSERT_TRUE(r) << r.error().message();
  // Sessions around the failing ones keep their stored order despite three workers.
  EXPECT_THAT(Names(r->matching), ElementsAre("first", "last"));
  EXPECT_TRUE(r->non_matching.empty());
  EXPECT_THAT(capture.out(), HasSubstr("Skipping stored session " + no_memory + ": "));
  EXPECT_THAT(capture.out(), HasSubstr("Skipping stored session " + broken + ": torn\n"));
  EXPECT_THAT(capture.out(), HasSubstr("Skipping stored session " + odd + ": unknown failure\n"));
}

// However many sessions and workers, no more is examined at once than the budget holds.
TEST_F(StorageLookupTest, SessionsAreExaminedWithinTheMemoryBudget) {
  const std::vector<std::string> args = {"pytest"};
  const SymbolHashes hashes = {{"a.py", "1"}};
  // Each session's data.json is some 4 KB: its claim is beyond half the budget, while what it
  // takes fits.
  for (int i = 0; i < 6; ++i) Put(args, hashes, "t" + std::to_string(i), 1000);

  // most is raised atomically to the highest in_flight seen. compare_exchange_weak reloads seen on
  // failure, and the loop stops once most is at least now.
  std::atomic<int> in_flight{0}, most{0};
  LocalStorageOptions options;
  options.workers = 4;
  options.examine_budget = 64 << 10;
  options.before_examine = [&](const std::string&) {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The sleep holds each examination open long enough that any overlap would be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --in_flight;
  };
  auto r = LocalStorage(Base().string(), options)
               .FindMatchingTestResults(args, hashes, FilterOf(hashes).view());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->matching.size(), 6u);
  // Four workers and six sessions, yet only one at a time, since two claims do not fit in 64 KiB.
  EXPECT_EQ(most.load(), 1);
}

// What a session takes is counted as it is decoded, not foretold from its file sizes: one that
// needs more than the whole budget is skipped, however small its files look, and one that
// outgrows its claim while others run is examined again alone, so that it is found whatever ran
// beside it.
TEST_F(StorageLookupTest, ASessionThatNeedsMoreThanTheWholeBudgetIsSkipped) {
  const std::vector<std::string> args = {"pytest"};
  SymbolHashes current;
  // Keys are zero-padded so text order equals number order, which makes the reversed files below
  // out of order.
  for (int i = 0; i < 2000; ++i) current[base::Sprintf("pkg/k%04d.py", i)] = "h";
  // Out of order, the stored map goes to the decoder, whose tree takes several times its text.
  auto unsorted = [&](const stdfs::path& session, int keys) {
    std::string text = "{";
    for (int i = keys - 1; i >= 0; --i) {
      text += base::Sprintf("\"pkg/k%04d.py\":\"h\"%s", i, i > 0 ? "," : "");
    }
    std::ofstream(session / "hashes.json", std::ios::trunc) << text << "}";
  };
  Put(args, current, "small");
  const stdfs::path big_tree = Put(args, current, "big-tree");
  unsorted(big_tree, 2000);  // 40 KB of text, a tree of several times that
  const stdfs::path outgrown = Put(args, current, "outgrown");
  // 150 keys fit the budget alone but take more than their file suggested, so the session must be
  // retried by itself.
  unsorted(outgrown, 150);
  // 20000 lines make data.json alone need more than 65536 bytes.
  const stdfs::path big_data = Put(args, current, "big-data", 20000);
  for (int i = 0; i < 4; ++i) Put(args, current, "other" + std::to_string(i), 500);

  LocalStorageOptions options;
  options.workers = 4;
  options.examine_budget = 64 << 10;
  // A short sleep keeps sessions overlapping, so outgrown runs beside others before its retry.
  options.before_examine = [](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  log::Setup(log::kLevelDebug);
  testing::CapturedOutput capture;
  auto r = LocalStorage(Base().string(), options)
               .FindMatchingTestResults(args, current, FilterOf(current).view());
  log::ResetForTesting();
  ASSERT_TRUE(r) << r.error().message();
  // Results keep stored order even for a session examined again later.
  EXPECT_THAT(Names(r->matching),
              ElementsAre("small", "outgrown", "other0", "other1", "other2", "other3"));
  EXPECT_TRUE(r->non_matching.empty());
  for (const stdfs::path& skipped : {big_tree, big_data}) {
    EXPECT_THAT(capture.out(), HasSubstr("Skipping stored session " + skipped.string() +
                                         ": its examination needs more than 65536 bytes\n"));
  }
}

TEST_F(StorageLookupTest, StoredFilesOfAnotherShapeReadAsTheDecoderReadsThem) {
  const std::vector<std::string> args = {"npm", "test"};
  const SymbolHashes current = {{"a", "1"}, {"b", "2"}};
  // Written by hand: spaced out, keys out of order, one repeated (the last one counts), a key
  // matched ignoring case, and the arguments' key in other letters.
  const stdfs::path s1 = Put(args, current, "hand-written");
  std::ofstream(s1 / "hashes.json", std::ios::trunc)
      << "{ \"b\" : \"x\", \"a\":\"1\", \"b\":\"2\" }";
  // The result has only test_name and still decodes. If the first "b" had counted, "x" would have
  // made this session non-matching.
  std::ofstream(s1 / "data.json", std::ios::trunc)
      << R"({"TEST_RESULTS":[{"test_name":"hand-written"}], "Command_Args":["npm","test"]})";
  auto r = Find(args, current);
  ASSERT_TRUE(r);
  EXPECT_THAT(Names(r->matching), ElementsAre("hand-written"));
  EXPECT_TRUE(r->non_matching.empty());
}

// --- merging ---------------------------------------------------------------------------------

using Ints = std::optional<std::vector<int64_t>>;
using Pairs = std::optional<std::vector<BranchCount>>;

// Ascending lists are merged, and a value at both heads is written once. Repeats within one side
// stay, so {1,1,2} with {2} gives {1,1,2}. When a is absent or empty, b comes back as it is, even
// unsorted or absent. Otherwise an absent or empty b gives a.
TEST(MergeSortedInts, MergesAscendingListsAndPassesAnEmptySideThrough) {
  struct Case {
    Ints a, b, want;
  };
  const Case cases[] = {
      {std::vector<int64_t>{1, 3, 5}, std::vector<int64_t>{3, 4}, std::vector<int64_t>{1, 3, 4, 5}},
      {std::vector<int64_t>{}, std::vector<int64_t>{5, 1}, std::vector<int64_t>{5, 1}},  // as is
      {std::vector<int64_t>{9, 2}, std::nullopt, std::vector<int64_t>{9, 2}},
      {std::vector<int64_t>{}, std::nullopt, std::nullopt},
      {std::nullopt, std::vector<int64_t>{}, std::vector<int64_t>{}},
      {std::vector<int64_t>{1, 1, 2}, std::vector<int64_t>{2}, std::vector<int64_t>{1, 1, 2}},
      {std::vector<int64_t>{2, 2}, std::vector<int64_t>{2}, std::vector<int64_t>{2, 2}},
      {std::vector<int64_t>{4}, std::vector<int64_t>{1, 2}, std::vector<int64_t>{1, 2, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::MergeSortedInts(c.a, c.b), c.want);
}

// Merges by line; for a line on both sides the larger count wins: {10,2} and {10,4} give {10,4}.
// Two absent lists stay absent.
TEST(MergeSortedBranches, TheSameLineKeepsTheLargerCount) {
  EXPECT_EQ(internal::MergeSortedBranches(std::vector<BranchCount>{{10, 2}},
                                          std::vector<BranchCount>{{10, 4}, {12, 2}}),
            (Pairs{std::vector<BranchCount>{{10, 4}, {12, 2}}}));
  EXPECT_EQ(internal::MergeSortedBranches(std::vector<BranchCount>{{3, 5}, {7, 1}},
                                          std::vector<BranchCount>{{3, 2}, {5, 1}}),
            (Pairs{std::vector<BranchCount>{{3, 5}, {5, 1}, {7, 1}}}));
  EXPECT_EQ(internal::MergeSortedBranches(std::nullopt, std::nullopt), Pairs{});
}

// Merging from an rvalue must give the same result as merging a copy. When the batch had files,
// the moved-from batch is left as a default CoverageResult with zero totals and no files.
TEST(CoverageMerge, TakingTheOthersFilesMergesAsCopyingThemDoes) {
  using Lines = std::vector<int64_t>;
  using Branches = std::vector<BranchCount>;
  auto coverage = [](std::map<std::string, FileCoverage> files) {
    CoverageResult c;
    c.Files = std::move(files);
    c.RecalculateStatistics();
    return c;
  };
  const FileCoverage full{Lines{1, 4, 9}, Lines{4}, Branches{{4, 2}}, Branches{{4, 1}}};
  const FileCoverage other{Lines{2, 4}, Lines{}, std::nullopt, Branches{{4, 3}, {8, 1}}};
  const FileCoverage empties{Lines{}, std::nullopt, Branches{}, std::nullopt};
  struct Case {
    CoverageResult run;
    CoverageResult batch;
  };
  const Case cases[] = {
      {CoverageResult{}, coverage({{"a", full}})},
      {coverage({{"a", full}}), coverage({{"a", other}, {"b", empties}})},
      {coverage({{"a", empties}, {"c", full}}), coverage({{"a", full}, {"c", empties}})},
      {coverage({{"a", other}}), coverage({{"a", full}})},
      {coverage({{"a", full}}), coverage({})},
      {coverage({{"a", full}}), CoverageResult{1, 2, 3, 4, std::nullopt}},
  };
  for (const Case& c : cases) {
    CoverageResult copied = c.run;
    copied.Merge(c.batch);
    CoverageResult moved = c.run;
    CoverageResult taken = c.batch;
    moved.Merge(std::move(taken));
    // Both inputs go into the failure message as JSON, so the differing case can be read off
    // directly.
    EXPECT_EQ(moved, copied) << base::json::Marshal(c.run) << " + " << base::json::Marshal(c.batch);
    if (c.batch.Files) {
      EXPECT_EQ(taken, CoverageResult{});
    }
  }
}

TEST(CoverageMerge, AbsentFilesChangeNothingAndOthersRecomputeTheTotals) {
  CoverageResult run;
  run.TotalLines = 99;  // out of date on purpose
  // A batch without files leaves run untouched, including its out-of-date 99, since nothing is
  // recomputed.
  run.Merge(CoverageResult{1, 2, 3, 4, std::nullopt});
  EXPECT_EQ(run, (CoverageResult{0, 99, 0, 0, std::nullopt}));

  CoverageResult batch;
  batch.Files.emplace();
  (*batch.Files)["a"] = {std::vector<int64_t>{1, 2, 3}, std::vector<int64_t>{2},
                         std::vector<BranchCount>{{1, 2}, {3, 4}},
                         std::vector<BranchCount>{{3, 1}}};
  // run has no files, so it takes a's, and the totals are recomputed from them: 3 lines, 1
  // covered, 2+4 = 6 branches, 1 covered.
  run.Merge(batch);
  EXPECT_EQ(run.TotalLines, 3);
  EXPECT_EQ(run.TotalLinesCovered, 1);
  EXPECT_EQ(run.TotalBranches, 6);
  EXPECT_EQ(run.TotalBranchesCovered, 1);

  CoverageResult more;
  more.Files.emplace();
  (*more.Files)["a"] = {std::vector<int64_t>{3, 4}, std::vector<int64_t>{3}, std::nullopt,
                        std::vector<BranchCount>{{3, 3}}};
  (*more.Files)["b"] = {std::vector<int64_t>{7}, std::nullopt, std::nullopt, std::nullopt};
  run.Merge(more);
  EXPECT_EQ(run.Files->at("a").LineNumbers, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(run.Files->at("a").CoveredBranches, (std::vector<BranchCount>{{3, 3}}));
  EXPECT_EQ(run.Files->at("b").CoveredLineNumbers, std::nullopt);
  EXPECT_EQ(run.TotalLines, 5);
  EXPECT_EQ(run.TotalLinesCovered, 2);
  EXPECT_EQ(run.TotalBranches, 6);
  EXPECT_EQ(run.TotalBranchesCovered, 3);
}

}  // namespace
}  // namespace zorv::ymr::storage
