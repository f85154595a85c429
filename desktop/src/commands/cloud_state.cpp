// The cloud commands that take the application state.
#include <thread>

#include "app_runtime.hpp"
#include "cloud/project.hpp"
#include "commands/cloud.hpp"
#include "kestro/text.hpp"

namespace kestro::commands {
namespace {

cloud::ExecutorBinding binding_of(desktop::AppRuntime& rt) {
  return cloud::ExecutorBinding{
      [&rt](std::string_view project_id) -> cloud::Outcome<std::string> {
        auto id = rt.rebind_executor(project_id);
        if (!id) return std::unexpected(id.error().display());
        return *id;
      },
      // The published reading, not the slot: a test never waits for the
      // worker's executor cycle to end.
      [&rt] { return rt.executor_view && rt.executor_view->read().online(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

// The bind outcome when the executor already serves the project: binding it
// again would stop the executor, a task under way included, and register it
// anew for nothing.
std::optional<json::Value> already_bound(desktop::AppRuntime& rt, std::string_view project_id) {
  const std::string id(text::trim(project_id));
  const desktop::ExecutorReading now = rt.executor_view->read();
  if (id.empty() || !now.present || now.state == WatchdogState::Shutdown || now.project_id != id) return std::nullopt;
  json::Value out = json::Value::object();
  out["executor_id"] = rt.executor_id;
  out["ok"] = true;
  out["online"] = now.online();
  out["project_id"] = id;
  return out;
}

}  // namespace

std::vector<Binding> cloud_state_bindings() {
  return {
      {"cloud_product_intake",
       [](Call& c) -> Answer {
         auto confirmed = cloud::intake_confirm(c.text(0), c.text(1), c.text(2), c.text(3));
         if (!confirmed) return std::unexpected(std::move(confirmed.error()));
         if (auto* done = std::get_if<json::Value>(&*confirmed)) return std::move(*done);
         // Held from the binding to the build's answer.
         auto lock = c.state->lock();
         if (!lock) return std::unexpected(lock.error().message());
         return cloud::intake_finish(std::get<cloud::Confirmed>(*confirmed), binding_of(**lock));
       }},
      {"cloud_bind_executor",
       [](Call& c) -> Answer {
         // Asked before the state is taken: the cloud's answer needs none of it.
         if (auto known = cloud::check_project_known(c.text(0)); !known) return std::unexpected(std::move(known.error()));
         auto lock = c.state->lock();
         if (!lock) return std::unexpected(lock.error().message());
         if (auto same = already_bound(**lock, c.text(0))) return std::move(*same);
         return cloud::bind_executor(c.text(0), binding_of(**lock));
       }},
  };
}

}  // namespace kestro::commands
