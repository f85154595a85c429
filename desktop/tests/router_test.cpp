// The command router without a window: the table and its generated JSON,
// dispatch by exact name, and the error frames of argument reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "commands/project.hpp"
#include "commands/router.hpp"
#include "commands/table_json.hpp"
#include "runtime_fixture.hpp"

namespace kestro::commands {
namespace {

// Checks the table's fixed shape: 84 entries with unique names, and find_command must return the
// address of the very entry being iterated, which holds only if `table` views the same storage
// that find_command searches.
TEST(CommandTable, ShapeOfTheTable) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 84u);
  std::set<std::string_view> names;
  std::map<std::size_t, int> by_length;
  int page = 0, state = 0;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    ++by_length[c.name.size()];
    // `page` and `takes_state` are flags summed as integers, so each true adds one to the count.
    page += c.page;
    state += c.takes_state;
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(page, 53) << "the page also reads the runtime status, binds the executor, checks its saves and asks "
                          "for the keyring's unlock";
  EXPECT_EQ(state, 36);
  // Name lengths run from 7 to 29 with no name of 27 or 28 characters; the dispatch test probes
  // exactly those absent lengths, so a miss there cannot come from a name of the same length.
  EXPECT_EQ(by_length.begin()->first, 7u);
  EXPECT_EQ(by_length.rbegin()->first, 29u);
  EXPECT_FALSE(by_length.contains(27) || by_length.contains(28));
  EXPECT_EQ(by_length[13], 9) << "the largest group of one length";
  for (const auto& [len, n] : by_length) EXPECT_LE(n, 9) << len;
  // Lookup is case-sensitive: the lowercase name exists, this spelling does not.
  EXPECT_EQ(find_command("Project_List"), nullptr);
}

// The JSON file named by KESTRO_COMMANDS_JSON is parsed with its key order kept and must equal
// table_json() exactly, so the file has to be regenerated whenever the table changes.
TEST(CommandTable, GeneratedJsonIsTheTable) {
  auto text = test::read_text(KESTRO_COMMANDS_JSON);
  auto written = json::parse_ordered(text);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, table_json());
  // Entry 66 is cloud_agent_events only while the table keeps its order; the dump pins the
  // serialised form: camelCase keys, each with a type and a reader, then the state and page flags.
  const auto& events = (*written)["commands"][66];
  EXPECT_EQ(json::dump(events), R"({"name":"cloud_agent_events","args":[{"key":"jobId","type":"string","reads":"text"},)"
                                R"({"key":"afterSeq","type":"integer","reads":"u64"},{"key":"limit","type":"integer","reads":"u64"}],)"
                                R"("state":false,"page":true})");
}

// A router built from every binding area must count one bound body per binding; a name missing
// from the table and a name bound in two areas each make Router::make fail with these messages.
TEST(Router, BindingsMustMatchTheTable) {
  auto ok = Router::make(all_bindings());
  ASSERT_TRUE(ok) << ok.error().display();
  std::size_t bodies = 0;
  for (const auto& area : all_bindings()) bodies += area.size();
  EXPECT_EQ(ok->bound(), bodies);
  // This body is only used to build routers that are rejected, so it never runs.
  Body body = [](Call&) -> Answer { return nullptr; };
  auto unknown = Router::make({{{"no_such_command", body}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "command no_such_command is bound but not in the command table");
  auto twice = Router::make({{{"cloud_wallet", body}}, {{"cloud_wallet", body}}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "command cloud_wallet is bound twice");
}

// Every command of the table bound to a body that records its call.
class Dispatch : public ::testing::Test {
 protected:
  // Binds each table command to a body that records its name, its read arguments and whether it
  // got a state, then answers "ran <name>"; `.value()` stops the test if the bindings are
  // rejected.
  void SetUp() override {
    std::vector<Binding> all;
    for (const auto& c : command_table())
      all.push_back({c.name, [this, name = c.name](Call& call) -> Answer {
                       calls.push_back({std::string(name), call.args, call.state != nullptr});
                       return json::Value("ran " + std::string(name));
                     }});
    router = Router::make({all}).value();
  }
  // The router answers nullopt when no body handles the name; otherwise the Answer holds either
  // the body's value or an argument or state error.
  std::optional<Answer> call(std::string_view name, Payload payload) {
    return router.call(nullptr, fixture.state.get(), name, payload);
  }

  struct Seen {
    std::string name;
    std::vector<json::Value> args;
    bool state;
  };
  // Members are destroyed in reverse order, so `calls` and `router` go before `fixture`, whose
  // state each call is handed.
  test::RuntimeFixture fixture;
  Router router;
  std::vector<Seen> calls;
};

// Near-miss names, including wrong case, padding, a prefix, empty and the unused lengths 27, 28
// and 30, are all unhandled and run no body; then every command must run with the smallest valid
// value for each argument type.
TEST_F(Dispatch, OnlyExactNamesAreHandled) {
  for (std::string name : std::vector<std::string>{"Project_List", " project_list", "project_list ", "project_lis", "", "x",
                           std::string(27, 'a'), std::string(28, 'a'), std::string(30, 'a')})
    EXPECT_FALSE(call(name, json::Value::object())) << "'" << name << "'";
  EXPECT_TRUE(calls.empty());
  for (const auto& c : command_table()) {
    json::Value args = json::Value::object();
    for (const auto& a : c.args) {
      if (a.type == ArgType::Text) args[std::string(a.key)] = "t";
      if (a.type == ArgType::Integer || a.type == ArgType::Unsigned) args[std::string(a.key)] = 1;
      if (a.type == ArgType::StreamMessages) args[std::string(a.key)] = json::Value::array();
    }
    // The build argument is given as a six-element sequence here, while the next test gives the
    // same fields as an object; both forms are expected to be read.
    if (c.name == "delivery_record_build")
      args["build"] = {"b1", "默认客户", "p1", "ok", 5, json::Value::array()};
    auto answer = call(c.name, args);
    // When the call is unhandled there is no error to print, so the message falls back to "not
    // handled".
    ASSERT_TRUE(answer && *answer) << c.name << ": " << (answer ? answer->error() : "not handled");
    EXPECT_EQ(**answer, "ran " + std::string(c.name));
    // The body gets a state exactly when the table says it takes one, and exactly one read value
    // per table argument.
    EXPECT_EQ(calls.back().state, c.takes_state) << c.name;
    EXPECT_EQ(calls.back().args.size(), c.args.size()) << c.name;
  }
}

// Read values follow the table's argument order, not the payload's key order; unknown keys are
// ignored, text keeps its spaces, and the largest u64 survives reading unchanged.
TEST_F(Dispatch, ArgumentsArriveInTableOrderAndExtraKeysAreIgnored) {
  auto answer = call("project_create", json::Value{{"requirement", "r"}, {"language", "swift"}, {"name", "n"},
                                                    {"projectId", " p1 "}, {"extra", true}});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(calls.back().args, (std::vector<json::Value>{" p1 ", "n", "swift", "r"})) << "text is not trimmed here";
  ASSERT_TRUE(call("project_list", json::Value{{"unused", 1}}).value());
  ASSERT_TRUE(call("cloud_agent_events", json::Value{{"jobId", "j"}, {"afterSeq", 0}, {"limit", 18446744073709551615u}})
                  .value());
  EXPECT_EQ(calls.back().args[2].get<std::uint64_t>(), 18446744073709551615u);
  ASSERT_TRUE(call("delivery_record_build",
                   json::Value{{"build",
                                {{"build_id", "b"}, {"customer_id", "c"}, {"project_id", "p"}, {"status", "ok"},
                                 {"created_at_millis", 1}, {"artifacts", json::Value::array()}}}})
                  .value());
}

// Each failure is framed as "invalid args `key` for command `name`: detail"; non-object payloads
// read as a missing key, keys match case-sensitively, and a bytes payload has its own detail.
TEST_F(Dispatch, ErrorFrames) {
  const std::string big_u64 = "18446744073709551615";
  struct Case {
    std::string name;
    Payload payload;
    std::string error;
  };
  // The largest u64 is over the i64 range, so amountFen reports an invalid value; a negative
  // number for a u64 is also an invalid value, while a float or a string is an invalid type.
  const std::vector<Case> cases = {
      {"project_create", json::Value::object(),
       "invalid args `projectId` for command `project_create`: command project_create missing required key projectId"},
      {"project_create", json::Value::array(),
       "invalid args `projectId` for command `project_create`: command project_create missing required key projectId"},
      {"project_view", json::Value("projectId"),
       "invalid args `projectId` for command `project_view`: command project_view missing required key projectId"},
      {"project_view", json::Value{{"ProjectId", "p"}},
       "invalid args `projectId` for command `project_view`: command project_view missing required key projectId"},
      {"project_view", json::Value{{"projectId", nullptr}},
       "invalid args `projectId` for command `project_view`: invalid type: null, expected a string"},
      {"project_view", json::Value{{"projectId", 5}},
       "invalid args `projectId` for command `project_view`: invalid type: integer `5`, expected a string"},
      {"project_view", json::Value{{"projectId", true}},
       "invalid args `projectId` for command `project_view`: invalid type: boolean `true`, expected a string"},
      {"project_view", json::Value{{"projectId", {1}}},
       "invalid args `projectId` for command `project_view`: invalid type: sequence, expected a string"},
      {"project_view", shell::Bytes{1, 2},
       "invalid args `projectId` for command `project_view`: command project_view expected a value for key "
       "projectId but the IPC call used a bytes payload"},
      // The first failing argument is the one reported.
      {"project_create", json::Value{{"projectId", 5}},
       "invalid args `projectId` for command `project_create`: invalid type: integer `5`, expected a string"},
      {"project_create", json::Value{{"projectId", "p"}, {"name", "n"}, {"language", "swift"}},
       "invalid args `requirement` for command `project_create`: command project_create missing required key "
       "requirement"},
      {"cloud_agent_events", json::Value{{"jobId", "j"}, {"afterSeq", -1}, {"limit", 1}},
       "invalid args `afterSeq` for command `cloud_agent_events`: invalid value: integer `-1`, expected u64"},
      {"cloud_agent_events", json::Value{{"jobId", "j"}, {"afterSeq", 1}, {"limit", 1.5}},
       "invalid args `limit` for command `cloud_agent_events`: invalid type: floating point `1.5`, expected u64"},
      {"cloud_agent_events", json::Value{{"jobId", "j"}, {"afterSeq", "1"}, {"limit", 1}},
       "invalid args `afterSeq` for command `cloud_agent_events`: invalid type: string \"1\", expected u64"},
      {"cloud_create_token_order", json::parse(R"({"amountFen": )" + big_u64 + "}").value(),
       "invalid args `amountFen` for command `cloud_create_token_order`: invalid value: integer `" + big_u64 +
           "`, expected i64"},
      {"agent_stream_feed", json::Value{{"messages", json::Value::object()}},
       "invalid args `messages` for command `agent_stream_feed`: invalid type: map, expected a sequence"},
      {"agent_stream_feed", json::Value{{"messages", {json::Value::object()}}},
       "invalid args `messages` for command `agent_stream_feed`: missing field `v`"},
      {"delivery_record_build", json::Value{{"build", 5}},
       "invalid args `build` for command `delivery_record_build`: invalid type: integer `5`, expected struct "
       "DeliveryBuild"},
      {"cloud_material_upload",
       json::Value{{"projectId", "p"}, {"jobId", "j"}, {"materialId", "m"}, {"fileName", "f"},
                   {"contentBase64", ""}, {"mediaType", "image/png"}},
       "invalid args `filename` for command `cloud_material_upload`: command cloud_material_upload missing "
       "required key filename"},
  };
  // Every case must be handled but answer an error, and no recording body may have run.
  for (const auto& c : cases) {
    auto answer = call(c.name, c.payload);
    ASSERT_TRUE(answer) << c.name;
    ASSERT_FALSE(*answer) << c.name << " ran";
    EXPECT_EQ(answer->error(), c.error);
  }
  // gtest evaluates the streamed message only on failure, so `calls.front()` is read only when
  // `calls` is not empty.
  EXPECT_TRUE(calls.empty()) << "a body ran after a failed argument: " << calls.front().name;
}

// A state-taking command with no state answers an error instead of running; a command that does
// not take state still runs without it.
TEST_F(Dispatch, StateCommandsNeedTheState) {
  auto answer = router.call(nullptr, nullptr, "project_list", json::Value::object());
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), "command project_list needs the application state, which is not registered");
  auto stateless = router.call(nullptr, nullptr, "cloud_wallet", json::Value::object());
  ASSERT_TRUE(stateless && *stateless);
}

// A router holding only project_bindings handles only those names; first_run is in the table but
// unbound, so the call returns an empty optional rather than an error answer.
TEST(Router, UnboundCommandsAreNotFound) {
  auto router = Router::make({project_bindings()}).value();
  EXPECT_TRUE(router.handles("project_create"));
  EXPECT_FALSE(router.handles("first_run")) << "a command without a body is absent from dispatch";
  EXPECT_FALSE(router.call(nullptr, nullptr, "first_run", json::Value::object()));
}

}  // namespace
}  // namespace kestro::commands
