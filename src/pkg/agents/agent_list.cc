// The program's language agents, put into their places of the agent list. Each agent adds
// one SetAgentFactory line here as it lands; until then the list is empty.
#include "base/env.h"
#include "pkg/agents/agents.h"
#include "pkg/agents/java.h"
#include "pkg/agents/python.h"
#include "pkg/agents/ruby.h"
#include "pkg/agents/unified.h"

namespace zorv::agents {

void RegisterBuiltinAgents() {
  SetAgentFactory(AgentPlace::java,
                  [](const Boundaries& bounds) { return std::make_unique<Java>(bounds.home_dir); });
  SetAgentFactory(AgentPlace::python, [](const Boundaries&) -> std::unique_ptr<Agent> {
    if (!base::env::Get("ENABLE_YMR_AGENT").empty()) return std::make_unique<PythonYMR>();
    return std::make_unique<Python>();
  });
  SetAgentFactory(AgentPlace::ruby, [](const Boundaries&) { return std::make_unique<Ruby>(); });
  SetAgentFactory(AgentPlace::unified, [](const Boundaries& bounds) {
    return std::make_unique<Unified>(bounds.os_release);
  });
}

}  // namespace zorv::agents
