// Each record's wire form is its field table below; its writer and its reader are both made from
// it (base/json_fields.h), so keys, order and omit rules are stated once.
#include "qvd-client/types/types.h"

#include "base/json_fields.h"

namespace zorv::qvd_client::types {

namespace json = base::json;
using json::Member;
using json::Omit;

namespace {

// The first argument names the record in decoder errors; the members follow in the order they are
// written. Result's keys are its field names in lower case.
constexpr json::Fields kResultFields{"types.Result", Member("status", &Result::Status),
                                     Member("message", &Result::Message),
                                     Member("type", &Result::Type), Member("desc", &Result::Desc)};

// Two keys differ from their fields: SystemOut and SystemErr travel as "stdout" and "stderr".
// "result" nests the Result table above as an object rather than a text.
constexpr json::Fields kTestCaseFields{"types.TestCase",
                                       Member("name", &TestCase::Name),
                                       Member("class_name", &TestCase::ClassName),
                                       Member("file_name", &TestCase::FileName),
                                       Member("suite_name", &TestCase::SuiteName),
                                       Member("result", &TestCase::Result),
                                       Member("duration_ms", &TestCase::DurationMs),
                                       Member("stdout", &TestCase::SystemOut),
                                       Member("stderr", &TestCase::SystemErr),
                                       Member("flaky", &TestCase::Flaky),
                                       Member("quarantine", &TestCase::Quarantine),
                                       Member("problematic", &TestCase::Problematic)};

// Only suite_name carries Omit::empty; the other three keys are written even when their text is
// empty, so an empty test_id still appears as "".
constexpr json::Fields kMarkedTestFields{"types.MarkedTest", Member("test_id", &MarkedTest::TestID),
                                         Member("test_name", &MarkedTest::TestName),
                                         Member("class_name", &MarkedTest::ClassName),
                                         Member("suite_name", &MarkedTest::SuiteName, Omit::empty)};

constexpr json::Fields kMarkedTestsResponseFields{"types.MarkedTestsResponse",
                                                  Member("tests", &MarkedTestsResponse::Tests)};

// These keys are camel case, unlike the snake-case tables around them; both lists hold plain
// test-name texts.
constexpr json::Fields kSkipTestResponseFields{
    "types.SkipTestResponse", Member("skipTests", &SkipTestResponse::SkipTests),
    Member("failedTests", &SkipTestResponse::FailedTests)};

// Four flags, one per timing map of the response below; all four are always written, false values
// included.
constexpr json::Fields kGetTestTimesReqFields{
    "types.GetTestTimesReq", Member("include_filename", &GetTestTimesReq::IncludeFilename),
    Member("include_test_suite", &GetTestTimesReq::IncludeTestSuite),
    Member("include_test_case", &GetTestTimesReq::IncludeTestCase),
    Member("include_classname", &GetTestTimesReq::IncludeClassname)};

// The maps are listed in the same order as the request's flags; each maps a name text to integer
// milliseconds.
constexpr json::Fields kGetTestTimesRespFields{
    "types.GetTestTimesResp", Member("file_time_map", &GetTestTimesResp::FileTimeMap),
    Member("suite_time_map", &GetTestTimesResp::SuiteTimeMap),
    Member("test_time_map", &GetTestTimesResp::TestTimeMap),
    Member("class_time_map", &GetTestTimesResp::ClassTimeMap)};

// gradle_metrics and dlc_metrics use those packages' Metrics tables, while maven_metrics uses
// MavenMetrics with its "cacheReport" key; each is a nested object, never omitted.
constexpr json::Fields kSavingsRequestFields{
    "types.SavingsRequest", Member("gradle_metrics", &SavingsRequest::GradleMetrics),
    Member("maven_metrics", &SavingsRequest::MavenMetrics),
    Member("dlc_metrics", &SavingsRequest::DlcMetrics)};

// The key is commit_id while the field is LastSuccessfulCommitId; only the key reaches the wire.
constexpr json::Fields kCommitInfoRespFields{
    "types.CommitInfoResp", Member("commit_id", &CommitInfoResp::LastSuccessfulCommitId)};

// RelPath travels as rel_path and URL as url, both as plain texts.
constexpr json::Fields kDownloadLinkFields{"types.DownloadLink", Member("url", &DownloadLink::URL),
                                           Member("rel_path", &DownloadLink::RelPath)};

// The paging keys are camel case, unlike most tables here; all four are integers read into
// int64_t.
constexpr json::Fields kResponseMetadataFields{
    "types.ResponseMetadata", Member("totalPages", &ResponseMetadata::TotalPages),
    Member("totalItems", &ResponseMetadata::TotalItems),
    Member("pageItemCount", &ResponseMetadata::PageItemCount),
    Member("pageSize", &ResponseMetadata::PageSize)};

// The wrapper's keys differ from its fields: the paging record travels as "data" and the list of
// test records as "content".
constexpr json::Fields kTestCasesFields{"types.TestCases", Member("data", &TestCases::Metadata),
                                        Member("content", &TestCases::Tests)};

// The time travels as duration_ms while the field is TimeMs, and SkippedByQVD travels as
// skipped_by_qvd.
constexpr json::Fields kSummaryResponseFields{
    "types.SummaryResponse",
    Member("total_tests", &SummaryResponse::TotalTests),
    Member("failed_tests", &SummaryResponse::FailedTests),
    Member("successful_tests", &SummaryResponse::SuccessfulTests),
    Member("skipped_tests", &SummaryResponse::SkippedTests),
    Member("skipped_by_qvd", &SummaryResponse::SkippedByQVD),
    Member("duration_ms", &SummaryResponse::TimeMs),
    Member("flaky_tests", &SummaryResponse::FlakyTests)};

// The inner object has no name of its own in the decoder's errors.
constexpr json::Fields kConfigBodyFields{
    "struct", Member("ignore", &QvdConfig::ConfigBody::Ignore),
    Member("BazelOptimization", &QvdConfig::ConfigBody::BazelOptimization),
    Member("BazelFileCountThreshold", &QvdConfig::ConfigBody::BazelFileCountThreshold)};

// The keys mix cases: "Config" and the body's "BazelOptimization" are capitalized while "ignore"
// is not, so none of them can be derived from the field names.
constexpr json::Fields kQvdConfigFields{"types.QvdConfig", Member("Config", &QvdConfig::Config)};

// status is a FileStatus, which is a plain text on the wire; package is written as given, empty
// included.
constexpr json::Fields kFileFields{"types.File", Member("name", &File::Name),
                                   Member("status", &File::Status),
                                   Member("package", &File::Package)};

// qvd_config nests the whole QvdConfig, so the request carries {"Config":{...}} inside it; files
// uses the File table above.
constexpr json::Fields kSelectTestsReqFields{"types.SelectTestsReq",
                                             Member("select_all", &SelectTestsReq::SelectAll),
                                             Member("files", &SelectTestsReq::Files),
                                             Member("source_branch", &SelectTestsReq::SourceBranch),
                                             Member("target_branch", &SelectTestsReq::TargetBranch),
                                             Member("repo", &SelectTestsReq::Repo),
                                             Member("qvd_config", &SelectTestsReq::QvdConfig),
                                             Member("test_globs", &SelectTestsReq::TestGlobs),
                                             Member("language", &SelectTestsReq::Language)};

constexpr json::Fields kAutoDetectFields{"types.AutoDetect", Member("rule", &AutoDetect::Rule)};

// selection is a plain text, while autodetect nests the one-key AutoDetect object.
constexpr json::Fields kRunnableTestFields{"types.RunnableTest",
                                           Member("pkg", &RunnableTest::Pkg),
                                           Member("class", &RunnableTest::Class),
                                           Member("method", &RunnableTest::Method),
                                           Member("selection", &RunnableTest::Selection),
                                           Member("autodetect", &RunnableTest::AutoDetect)};

// Six integer counts come before select_all and the tests list; each reads into int64_t.
constexpr json::Fields kSelectTestsRespFields{
    "types.SelectTestsResp",
    Member("total_tests", &SelectTestsResp::TotalTests),
    Member("selected_tests", &SelectTestsResp::SelectedTests),
    Member("new_tests", &SelectTestsResp::NewTests),
    Member("updated_tests", &SelectTestsResp::UpdatedTests),
    Member("src_code_tests", &SelectTestsResp::SrcCodeTests),
    Member("previous_failures", &SelectTestsResp::PreviousFailures),
    Member("select_all", &SelectTestsResp::SelectAll),
    Member("tests", &SelectTestsResp::Tests)};

// class_name and method_name hold lists of texts despite their singular keys, while authors is a
// single text.
constexpr json::Fields kMLServiceAPIRequestFields{
    "types.MLServiceAPIRequest",
    Member("project_dir", &MLServiceAPIRequest::ProjectDir),
    Member("run_id", &MLServiceAPIRequest::RunID),
    Member("use_cached", &MLServiceAPIRequest::UseCached),
    Member("changed_files", &MLServiceAPIRequest::ChangedFiles),
    Member("pr_id", &MLServiceAPIRequest::PrID),
    Member("class_name", &MLServiceAPIRequest::ClassName),
    Member("method_name", &MLServiceAPIRequest::MethodName),
    Member("time_created", &MLServiceAPIRequest::TimeCreated),
    Member("pr_commits", &MLServiceAPIRequest::PrCommits),
    Member("pr_additions", &MLServiceAPIRequest::PrAdditions),
    Member("pr_deletions", &MLServiceAPIRequest::PrDeletions),
    Member("authors", &MLServiceAPIRequest::Authors)};

// The ML request nests MLServiceAPIRequest as an object and sends specs as a text-to-text map;
// files reuses the File table.
constexpr json::Fields kMLSelectTestsRequestFields{
    "types.MLSelectTestsRequest",
    Member("select_all", &MLSelectTestsRequest::SelectAll),
    Member("ml_service_api_request", &MLSelectTestsRequest::MLServiceAPIRequest),
    Member("percentile", &MLSelectTestsRequest::Percentile),
    Member("files", &MLSelectTestsRequest::Files),
    Member("specs", &MLSelectTestsRequest::Specs),
    Member("test_runner", &MLSelectTestsRequest::TestRunner)};

}  // namespace

// Each line defines the WriteJSON and ReadJSON the header declares for one record, from its
// matching table. ConfigBody is named through QvdConfig because it is a nested type.
ZORV_JSON_FIELDS(Result, kResultFields)
ZORV_JSON_FIELDS(TestCase, kTestCaseFields)
ZORV_JSON_FIELDS(MarkedTest, kMarkedTestFields)
ZORV_JSON_FIELDS(MarkedTestsResponse, kMarkedTestsResponseFields)
ZORV_JSON_FIELDS(SkipTestResponse, kSkipTestResponseFields)
ZORV_JSON_FIELDS(GetTestTimesReq, kGetTestTimesReqFields)
ZORV_JSON_FIELDS(GetTestTimesResp, kGetTestTimesRespFields)
ZORV_JSON_FIELDS(SavingsRequest, kSavingsRequestFields)
ZORV_JSON_FIELDS(CommitInfoResp, kCommitInfoRespFields)
ZORV_JSON_FIELDS(DownloadLink, kDownloadLinkFields)
ZORV_JSON_FIELDS(ResponseMetadata, kResponseMetadataFields)
ZORV_JSON_FIELDS(TestCases, kTestCasesFields)
ZORV_JSON_FIELDS(SummaryResponse, kSummaryResponseFields)
ZORV_JSON_FIELDS(QvdConfig::ConfigBody, kConfigBodyFields)
ZORV_JSON_FIELDS(QvdConfig, kQvdConfigFields)
ZORV_JSON_FIELDS(File, kFileFields)
ZORV_JSON_FIELDS(SelectTestsReq, kSelectTestsReqFields)
ZORV_JSON_FIELDS(AutoDetect, kAutoDetectFields)
ZORV_JSON_FIELDS(RunnableTest, kRunnableTestFields)
ZORV_JSON_FIELDS(SelectTestsResp, kSelectTestsRespFields)
ZORV_JSON_FIELDS(MLServiceAPIRequest, kMLServiceAPIRequestFields)
ZORV_JSON_FIELDS(MLSelectTestsRequest, kMLSelectTestsRequestFields)

}  // namespace zorv::qvd_client::types
