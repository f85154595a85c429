// A task of the cloud for the desktop's own executor, handed to it through
// the tests' mock router: what the window tests that run a command share.
#pragma once

#include <string>
#include <utility>

#include "kestro/json.hpp"
#include "kestro/wire.hpp"
#include "kestro/wire_mock.hpp"

namespace kestro::test {

// A run_command task of `program` and `args` in the desktop executor's
// project.
inline wire::WireTask desktop_command_task(std::string id, std::string program, json::Value args, int timeout) {
  wire::WireTask t;
  t.task_id = std::move(id);
  t.customer_id = "c1";
  t.project_id = "exec-desktop-1-proj";
  t.session_id = "s1";
  t.workspace_id = "ws";
  t.language = "swift";
  t.tool_name = "run_command";
  t.arguments = json::Value{{"program", std::move(program)}, {"args", std::move(args)}};
  t.permission_scope = {{"workspace"}, {"workspace"}, false, {"test"}};
  t.timeout = timeout;
  return t;
}

// Hands `t` to the desktop's executor, as the router would after accepting
// it, with whatever else `also` sets on the mock's state in the same step.
template <class F = void (*)(wire_mock::MockState&)>
void queue_for_desktop(const wire_mock::MockRouter& mock, const wire::WireTask& t,
                       F&& also = [](wire_mock::MockState&) {}) {
  mock.with_state([&](wire_mock::MockState& s) {
    s.tasks[t.task_id] = wire_mock::MockTask{t, "exec-desktop-1", "CREATED", std::nullopt};
    s.order.push_back(t.task_id);
    also(s);
  });
}

}  // namespace kestro::test
