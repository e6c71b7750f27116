#include "qvd-client/types/cache/maven/maven.h"

namespace zorv::qvd_client::types::cache::maven {

namespace json = base::json;

void XMLName::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("Space", Space);
  w.Field("Local", Local);
  w.EndObject();
}

base::Result<void> XMLName::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "xml.Name"));
  ZORV_CHECK(json::ReadField(j, "Space", Space));
  return json::ReadField(j, "Local", Local);
}

void Project::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("GroupID", GroupID);
  w.Field("ArtifactID", ArtifactID);
  w.Field("Checksum", Checksum);
  w.Field("ChecksumMatched", ChecksumMatched);
  w.Field("LifecycleMatched", LifecycleMatched);
  w.Field("Source", Source);
  w.Field("SharedToRemote", SharedToRemote);
  w.Field("URL", URL);
  w.EndObject();
}

base::Result<void> Project::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "maven.Project"));
  ZORV_CHECK(json::ReadField(j, "GroupID", GroupID));
  ZORV_CHECK(json::ReadField(j, "ArtifactID", ArtifactID));
  ZORV_CHECK(json::ReadField(j, "Checksum", Checksum));
  ZORV_CHECK(json::ReadField(j, "ChecksumMatched", ChecksumMatched));
  ZORV_CHECK(json::ReadField(j, "LifecycleMatched", LifecycleMatched));
  ZORV_CHECK(json::ReadField(j, "Source", Source));
  ZORV_CHECK(json::ReadField(j, "SharedToRemote", SharedToRemote));
  return json::ReadField(j, "URL", URL);
}

void CacheReport::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("XMLName");
  XMLName.WriteJSON(w);
  w.Key("Projects");
  json::Write(w, Projects);
  w.EndObject();
}

base::Result<void> CacheReport::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "maven.CacheReport"));
  ZORV_CHECK(json::ReadField(j, "XMLName", XMLName));
  return json::ReadField(j, "Projects", Projects);
}

void MavenMetrics::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("cacheReport");
  json::Write(w, CacheReports);
  w.EndObject();
}

base::Result<void> MavenMetrics::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "maven.MavenMetrics"));
  return json::ReadField(j, "cacheReport", CacheReports);
}

}  // namespace zorv::qvd_client::types::cache::maven
