/*
 * Binds the Gradle build-profile records to their JSON keys, with each record's reader and writer
 * made from its field table. The records nest as lists: Metrics holds profiles, a profile holds
 * projects and a project holds tasks, each list element using the table of the record declared
 * alongside.
 */
#include "qvd-client/types/cache/gradle/gradle.h"

#include "base/json_fields.h"

namespace zorv::qvd_client::types::cache::gradle {

namespace json = base::json;
using json::Member;

namespace {

constexpr json::Fields kTaskFields{"gradle.Task", Member("name", &Task::Name),
                                   Member("time_ms", &Task::TimeMs), Member("state", &Task::State)};

constexpr json::Fields kProjectFields{"gradle.Project", Member("name", &Project::Name),
                                      Member("time_ms", &Project::TimeMs),
                                      Member("tasks", &Project::Tasks)};

// Entries are written in table order, so projects precede the command and the two times;
// reordering members changes the output.
constexpr json::Fields kProfileFields{
    "gradle.Profile", Member("projects", &Profile::Projects), Member("command", &Profile::Command),
    Member("build_time_ms", &Profile::BuildTimeMs),
    Member("task_execution_time_ms", &Profile::TaskExecutionTimeMs)};

constexpr json::Fields kMetricsFields{"gradle.Metrics", Member("profiles", &Metrics::Profiles)};

}  // namespace

ZORV_JSON_FIELDS(Task, kTaskFields)
ZORV_JSON_FIELDS(Project, kProjectFields)
ZORV_JSON_FIELDS(Profile, kProfileFields)
ZORV_JSON_FIELDS(Metrics, kMetricsFields)

}  // namespace zorv::qvd_client::types::cache::gradle
