/*
 * Binds the Maven cache-report records to JSON, with each record's reader and writer made from its
 * field table. MavenMetrics holds a list of reports, and each report holds an element name and a
 * list of projects. Keys keep the capitalized field names rather than snake case.
 */
#include "qvd-client/types/cache/maven/maven.h"

#include "base/json_fields.h"

namespace zorv::qvd_client::types::cache::maven {

namespace json = base::json;
using json::Member;

namespace {

constexpr json::Fields kXMLNameFields{"xml.Name", Member("Space", &XMLName::Space),
                                      Member("Local", &XMLName::Local)};

constexpr json::Fields kProjectFields{"maven.Project",
                                      Member("GroupID", &Project::GroupID),
                                      Member("ArtifactID", &Project::ArtifactID),
                                      Member("Checksum", &Project::Checksum),
                                      Member("ChecksumMatched", &Project::ChecksumMatched),
                                      Member("LifecycleMatched", &Project::LifecycleMatched),
                                      Member("Source", &Project::Source),
                                      Member("SharedToRemote", &Project::SharedToRemote),
                                      Member("URL", &Project::URL)};

// XMLName travels as an object built from the Space/Local table above, not as a single text.
constexpr json::Fields kCacheReportFields{"maven.CacheReport",
                                          Member("XMLName", &CacheReport::XMLName),
                                          Member("Projects", &CacheReport::Projects)};

// This is the one key that differs from its field: the list CacheReports travels under the
// singular, lower-case "cacheReport", so renaming the field leaves the wire unchanged.
constexpr json::Fields kMavenMetricsFields{"maven.MavenMetrics",
                                           Member("cacheReport", &MavenMetrics::CacheReports)};

}  // namespace

ZORV_JSON_FIELDS(XMLName, kXMLNameFields)
ZORV_JSON_FIELDS(Project, kProjectFields)
ZORV_JSON_FIELDS(CacheReport, kCacheReportFields)
ZORV_JSON_FIELDS(MavenMetrics, kMavenMetricsFields)

}  // namespace zorv::qvd_client::types::cache::maven
