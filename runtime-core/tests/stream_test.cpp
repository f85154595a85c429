/*
 * Checks that stream messages decode from JSON, whether written as objects or as positional
 * arrays, and that each malformed input fails with one exact Serialize message. It also checks how
 * StreamConsumer stores messages: one per task and seq, in per-task views that fold plan, progress
 * and log channels, with cursors and since queries on the stored seqs.
 */
#include <gtest/gtest.h>

#include "kestro/stream.hpp"

namespace kestro {
namespace {

// Any decode error is recorded as a non-fatal failure and yields an empty vector, so the size
// assertion that follows fails instead of the test reading past the end.
std::vector<StreamMessage> parse(std::string_view text) {
  auto v = json::parse(text).value();
  auto r = stream::read_messages(v);
  if (!r) ADD_FAILURE() << r.error().display();
  return r.value_or(std::vector<StreamMessage>{});
}

TEST(StreamMessage, ReadsObjectAndArrayForms) {
  // The array form is positional: version, channel, seq, task id, payload. Payloads and plan nodes
  // may also be arrays, and unknown keys such as "x" or a null "kind" are accepted.
  auto msgs = parse(R"([
    {"v":"1","channel":"plan","seq":1,"task_id":"t","payload":{"node":{"id":"n1","title":"T","status":"done"},"x":1}},
    ["1","plan",2,"t",[null,["n2","T2",null,"todo"]]],
    ["1","log",3,"t",{"level":"info","text":"hi","file":"a.ts","line":7,"kind":null}],
    ["1","progress",4,"t",[null,null,"build",50]]
  ])");
  ASSERT_EQ(msgs.size(), 4u);
  // The object node leaves out parent and language, which decode as nullopt; in the array node
  // they are the third and fifth slots.
  EXPECT_EQ(msgs[0].payload.node, (PlanNode{"n1", "T", std::nullopt, "done", std::nullopt}));
  EXPECT_EQ(msgs[1].payload.node, (PlanNode{"n2", "T2", std::nullopt, "todo", std::nullopt}));
  EXPECT_EQ(msgs[2].payload.line, 7u);
  EXPECT_EQ(msgs[3].payload.percent, 50u);

  struct Case {
    std::string json, message;
  };
  // 4294967296 is 2^32, one past the largest u32, so percent is range-checked as a u32 even though
  // seq is a u64.
  for (const Case& c : std::vector<Case>{
           {R"(["1","plan",2,"t"])", "invalid length 4, expected struct StreamMessage with 5 elements"},
           {R"(["1","plan",2,"t",{},1])", "invalid length 6, expected fewer elements in array"},
           {R"({"v":"1","channel":"c","task_id":"t","payload":{}})", "missing field `seq`"},
           {R"(["1","plan",-1,"t",{}])", "invalid value: integer `-1`, expected u64"},
           {R"(["1","plan",1.5,"t",{}])", "invalid type: floating point `1.5`, expected u64"},
           {R"(["1","plan",1,"t","payload"])", "invalid type: string \"payload\", expected struct StreamPayload"},
           {R"("m")", "invalid type: string \"m\", expected struct StreamMessage"},
           {R"(["1","plan",1,"t",{"node":["a","b","c"]}])",
            "invalid length 3, expected struct PlanNode with 5 elements"},
           {R"(["1","plan",1,"t",{"node":{"id":"a","status":"s"}}])", "missing field `title`"},
           {R"(["1","p",1,"t",{"percent":4294967296}])", "invalid value: integer `4294967296`, expected u32"},
           {R"(["1","p",1,"t",[null,null,null,null,null,null,null,null,null,null]])", "invalid length 10, expected fewer elements in array"},
       }) {
    auto r = stream::read_message(json::parse(c.json).value());
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialize);
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
}

TEST(StreamConsumer, FeedKeepsTheFirstOfEachSeq) {
  StreamConsumer c;
  auto msgs = parse(R"([
    ["1","log",1,"t",{"level":"info","text":"first"}],
    ["1","log",1,"t",{"level":"info","text":"second"}],
    ["1","log",1,"u",{"level":"info","text":"other task"}],
    ["1","log",2,"",{"level":"info","text":"no task"}],
    ["1","log",0," ",{}]
  ])");
  // Three of five are kept. The repeat of seq 1 for task t and the message with an empty task id
  // are dropped, while the same seq under task u and the task id " " are kept; feeding the same
  // batch again keeps none.
  EXPECT_EQ(c.feed(msgs), 3u);
  EXPECT_EQ(c.feed(msgs), 0u);
  EXPECT_EQ(c.view("t").logs.at(0).text, "first");
  EXPECT_EQ(c.len(""), 0u);
  EXPECT_EQ(c.len(" "), 1u);
  // A task whose only message has seq 0 reports cursor 0, the same as a task never seen.
  EXPECT_EQ(c.cursor(" "), 0u);
  EXPECT_EQ(c.cursor("never"), 0u);
  EXPECT_EQ(c.view("never"), (StreamView{"never", 0, {}, std::nullopt, {}}));
}

TEST(StreamConsumer, ViewFoldsByChannel) {
  StreamConsumer c;
  // Node b's seq 3 is fed after its seq 5, and the channels "Plans" and "LOG" differ only in case
  // from real ones.
  c.feed(parse(R"([
    ["1","plan",5,"t",{"node":{"id":"b","title":"new","status":"done","parent":"ghost"}}],
    ["1","plan",3,"t",{"node":{"id":"b","title":"old","status":"todo"}}],
    ["1","plan",4,"t",{"node":["a","A",null,"todo","swift"]}],
    ["1","progress",6,"t",{"stage":"build","percent":40}],
    ["1","progress",7,"t",{"stage":"late"}],
    ["1","log",8,"t",{"level":"warn","text":"w","line":3}],
    ["1","log",9,"t",{"text":"no level"}],
    ["1","Plans",12,"t",{"node":{"id":"z","title":"Z","status":"s"}}],
    ["1","LOG",10,"t",{"level":"info","text":"ignored"}]
  ])"));
  const StreamView v = c.view("t");
  // The cursor is the highest stored seq, 12, which comes from the "Plans" message: messages on
  // unfolded channels still count.
  EXPECT_EQ(v.cursor, 12u);
  // Node b keeps its seq 5 version even though seq 3 was fed later, and its parent is kept
  // although no node has that id.
  EXPECT_EQ(v.plan_nodes, (std::vector<PlanNode>{{"a", "A", std::nullopt, "todo", "swift"},
                                                 {"b", "new", "ghost", "done", std::nullopt}}));
  // The later seq 7 progress message, which has no percent, does not replace this state; detail
  // defaults to empty.
  EXPECT_EQ(v.progress, (ProgressState{"build", 40, ""}));
  // The seq 9 log without a level and the "LOG" message are both absent.
  EXPECT_EQ(v.logs, (std::vector<LogLine>{{8, "warn", "w", std::nullopt, 3}}));
  // Absent optional fields are left out of the JSON, while a missing progress is written as null.
  EXPECT_EQ(json::dump(stream::to_json(v)),
            R"({"task_id":"t","cursor":12,"plan_nodes":[{"id":"a","title":"A","status":"todo","language":"swift"},)"
            R"({"id":"b","title":"new","parent":"ghost","status":"done"}],)"
            R"("progress":{"stage":"build","percent":40,"detail":""},)"
            R"("logs":[{"seq":8,"level":"warn","text":"w","line":3}]})");
  EXPECT_EQ(json::dump(stream::to_json(c.view("none"))),
            R"({"task_id":"none","cursor":0,"plan_nodes":[],"progress":null,"logs":[]})");

  std::vector<std::uint64_t> seqs;
  for (const auto& m : c.since("t", 7)) seqs.push_back(m.seq);
  // since returns the stored seqs strictly above the one given, in ascending order, from every
  // channel.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{8, 9, 10, 12}));
  EXPECT_TRUE(c.since("t", c.cursor("t")).empty());
  c.feed(parse(R"([["1","log",0,"t",{}]])"));
  // The task now holds ten seqs (0, 3, 4, 5, 6, 7, 8, 9, 10, 12); since 0 leaves out seq 0 itself,
  // which gives 9.
  EXPECT_EQ(c.since("t", 0).size(), 9u);
  EXPECT_EQ(c.len("t"), 10u);
}

}  // namespace
}  // namespace kestro
