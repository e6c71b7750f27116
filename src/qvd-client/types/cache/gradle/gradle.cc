#include "qvd-client/types/cache/gradle/gradle.h"

namespace zorv::qvd_client::types::cache::gradle {

namespace json = base::json;

void Task::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("time_ms", TimeMs);
  w.Field("state", State);
  w.EndObject();
}

base::Result<void> Task::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "gradle.Task"));
  ZORV_CHECK(json::ReadField(j, "name", Name));
  ZORV_CHECK(json::ReadField(j, "time_ms", TimeMs));
  return json::ReadField(j, "state", State);
}

void Project::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("time_ms", TimeMs);
  w.Key("tasks");
  json::Write(w, Tasks);
  w.EndObject();
}

base::Result<void> Project::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "gradle.Project"));
  ZORV_CHECK(json::ReadField(j, "name", Name));
  ZORV_CHECK(json::ReadField(j, "time_ms", TimeMs));
  return json::ReadField(j, "tasks", Tasks);
}

void Profile::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("projects");
  json::Write(w, Projects);
  w.Field("command", Command);
  w.Field("build_time_ms", BuildTimeMs);
  w.Field("task_execution_time_ms", TaskExecutionTimeMs);
  w.EndObject();
}

base::Result<void> Profile::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "gradle.Profile"));
  ZORV_CHECK(json::ReadField(j, "projects", Projects));
  ZORV_CHECK(json::ReadField(j, "command", Command));
  ZORV_CHECK(json::ReadField(j, "build_time_ms", BuildTimeMs));
  return json::ReadField(j, "task_execution_time_ms", TaskExecutionTimeMs);
}

void Metrics::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("profiles");
  json::Write(w, Profiles);
  w.EndObject();
}

base::Result<void> Metrics::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "gradle.Metrics"));
  return json::ReadField(j, "profiles", Profiles);
}

}  // namespace zorv::qvd_client::types::cache::gradle
