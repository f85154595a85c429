#include "commands/router.hpp"

#include <fmt/format.h>

#include "app_runtime.hpp"
#include "commands/asset.hpp"
#include "commands/cloud.hpp"
#include "commands/project.hpp"
#include "kestro/delivery.hpp"
#include "kestro/stream.hpp"

namespace kestro::commands {

std::vector<std::vector<Binding>> all_bindings() {
  return {
      project_bindings(),
      asset_bindings(),
      cloud_bindings(),
  };
}

namespace {

// The reader's cause for a value of the wrong kind or range.
std::expected<json::Value, std::string> convert(ArgType type, const json::Value& v) {
  auto cause = [](const Error& e) { return std::unexpected(e.message()); };
  switch (type) {
    case ArgType::Text:
      if (auto s = json::as_string(v); !s) return cause(s.error());
      return v;
    case ArgType::Integer:
      if (auto n = json::as_i64(v); !n) return cause(n.error());
      else return json::Value(*n);
    case ArgType::Unsigned:
      if (auto n = json::as_u64(v); !n) return cause(n.error());
      else return json::Value(*n);
    case ArgType::StreamMessages:
      if (auto list = stream::read_messages(v); !list) return cause(list.error());
      return v;
    case ArgType::DeliveryBuild:
      if (auto build = read_delivery_build(v); !build) return cause(build.error());
      return v;
  }
  return std::unexpected(std::string("unknown argument type"));
}

}  // namespace

std::expected<std::vector<json::Value>, std::string> read_args(const CommandSpec& spec, const Payload& payload) {
  std::vector<json::Value> out;
  out.reserve(spec.args.size());
  const auto* object = std::get_if<json::Value>(&payload);
  for (const auto& arg : spec.args) {
    auto frame = [&](std::string cause) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, cause));
    };
    if (!object)
      return frame(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                               spec.name, arg.key));
    // A payload that is not an object has no keys.
    const json::Value* found = nullptr;
    if (object->is_object())
      if (auto it = object->find(std::string(arg.key)); it != object->end()) found = &*it;
    if (!found) return frame(fmt::format("command {} missing required key {}", spec.name, arg.key));
    auto value = convert(arg.type, *found);
    if (!value) return frame(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

Result<Router> Router::make(const std::vector<std::vector<Binding>>& areas) {
  Router r;
  for (const auto& area : areas) {
    for (const auto& b : area) {
      const CommandSpec* spec = find_command(b.name);
      if (!spec) return fail(Error::other(fmt::format("command {} is bound but not in the command table", b.name)));
      if (!b.body) return fail(Error::other(fmt::format("command {} is bound without a body", b.name)));
      if (r.find(b.name)) return fail(Error::other(fmt::format("command {} is bound twice", b.name)));
      r.by_length_.at(b.name.size()).push_back(Entry{spec, b.body});
      ++r.bound_;
    }
  }
  return r;
}

const Router::Entry* Router::find(std::string_view name) const {
  if (name.empty() || name.size() > kMaxName) return nullptr;
  for (const auto& e : by_length_[name.size()])
    if (e.spec->name == name) return &e;
  return nullptr;
}

std::optional<Answer> Router::call(shell::App* app, State* state, std::string_view name, const Payload& payload) const {
  const Entry* entry = find(name);
  if (!entry) return std::nullopt;
  const CommandSpec& spec = *entry->spec;
  Call call;
  call.app = app;
  if (spec.takes_state) {
    if (!state)
      return Answer(std::unexpected(fmt::format("command {} needs the application state, which is not registered", name)));
    call.state = state;
  }
  auto args = read_args(spec, payload);
  if (!args) return Answer(std::unexpected(std::move(args.error())));
  call.args = std::move(*args);
  return entry->body(call);
}

bool Router::operator()(shell::App& app, const shell::Invocation& inv, const shell::Responder& responder) const {
  auto answer = call(&app, app.state<desktop::AppRuntime>(), inv.command, inv.payload);
  if (!answer) return false;
  if (*answer)
    responder.resolve(std::move(**answer));
  else
    responder.reject(answer->error());
  return true;
}

}  // namespace kestro::commands
