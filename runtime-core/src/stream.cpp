/*
 * Reads stream messages from JSON into PlanNode, StreamPayload and StreamMessage records, and
 * writes messages and StreamView snapshots back out as JSON. StreamConsumer keeps the messages of
 * each task keyed by sequence number. feed stores them; view replays one task in sequence order to
 * build its plan nodes, latest progress and log lines. since and cursor let a caller fetch only
 * what arrived after a sequence number it already saw. node_json is shared by both writers, so a
 * plan node has the same shape in a view and in a message.
 */
#include "kestro/stream.hpp"

namespace kestro {

namespace stream {
namespace {

// Wraps a field reader in json::as_optional so its result lands in an optional member. The lambda
// copies read, so both library readers and the local readers below can be passed in.
template <class F>
auto optional_of(F read) {
  return [read](const json::Value& v) { return json::as_optional(v, read); };
}

// Object or array only: anything else misses the record.
Status check_shape(const json::Value& v, std::string_view type_name) {
  if (v.is_object() || v.is_array()) return ok();
  return fail(json::invalid_type(v, type_name));
}

}  // namespace

// id, title and status are required; parent and language are read into optionals. The shape check
// runs first, so a scalar fails with this record's type name before any field is read.
Result<PlanNode> read_node(const json::Value& v) {
  TRY(check_shape(v, "struct PlanNode"));
  return json::read_record<PlanNode>(v, "struct PlanNode",
                                     {
                                         json::required("id", &PlanNode::id, json::as_string),
                                         json::required("title", &PlanNode::title, json::as_string),
                                         json::field("parent", &PlanNode::parent, optional_of(json::as_string)),
                                         json::required("status", &PlanNode::status, json::as_string),
                                         json::field("language", &PlanNode::language, optional_of(json::as_string)),
                                     });
}

// Every payload field is optional because view uses different fields per channel: node for "plan",
// stage, percent and detail for "progress", and level, text, file and line for "log". node goes
// through read_node, so a node missing a required field fails the whole payload.
Result<StreamPayload> read_payload(const json::Value& v) {
  TRY(check_shape(v, "struct StreamPayload"));
  return json::read_record<StreamPayload>(
      v, "struct StreamPayload",
      {
          json::field("kind", &StreamPayload::kind, optional_of(json::as_string)),
          json::field("node", &StreamPayload::node, optional_of(read_node)),
          json::field("stage", &StreamPayload::stage, optional_of(json::as_string)),
          json::field("percent", &StreamPayload::percent, optional_of(json::as_u32)),
          json::field("detail", &StreamPayload::detail, optional_of(json::as_string)),
          json::field("level", &StreamPayload::level, optional_of(json::as_string)),
          json::field("text", &StreamPayload::text, optional_of(json::as_string)),
          json::field("file", &StreamPayload::file, optional_of(json::as_string)),
          json::field("line", &StreamPayload::line, optional_of(json::as_u32)),
      });
}

// All five envelope fields are required, and an error inside the nested payload fails the whole
// message.
Result<StreamMessage> read_message(const json::Value& v) {
  TRY(check_shape(v, "struct StreamMessage"));
  return json::read_record<StreamMessage>(v, "struct StreamMessage",
                                          {
                                              json::required("v", &StreamMessage::v, json::as_string),
                                              json::required("channel", &StreamMessage::channel, json::as_string),
                                              json::required("seq", &StreamMessage::seq, json::as_u64),
                                              json::required("task_id", &StreamMessage::task_id, json::as_string),
                                              json::required("payload", &StreamMessage::payload, read_payload),
                                          });
}

// Applies read_message to each element of a JSON list.
Result<std::vector<StreamMessage>> read_messages(const json::Value& v) { return json::as_list(v, read_message); }

namespace {

// Keys are set in the order read_node lists them. An absent parent or language is left out rather
// than written as null, so the output reads back through read_node.
json::Ordered node_json(const PlanNode& n) {
  json::Ordered o = json::Ordered::object();
  o["id"] = n.id;
  o["title"] = n.title;
  if (n.parent) o["parent"] = *n.parent;
  o["status"] = n.status;
  if (n.language) o["language"] = *n.language;
  return o;
}

}  // namespace

// Absent progress is written as an explicit null. In contrast, a node's optional fields and a log
// line's file and line are simply omitted.
json::Ordered to_json(const StreamView& view) {
  json::Ordered o = json::Ordered::object();
  o["task_id"] = view.task_id;
  o["cursor"] = view.cursor;
  json::Ordered nodes = json::Ordered::array();
  for (const auto& n : view.plan_nodes) nodes.push_back(node_json(n));
  o["plan_nodes"] = std::move(nodes);
  if (view.progress) {
    json::Ordered p = json::Ordered::object();
    p["stage"] = view.progress->stage;
    p["percent"] = view.progress->percent;
    p["detail"] = view.progress->detail;
    o["progress"] = std::move(p);
  } else {
    o["progress"] = nullptr;
  }
  json::Ordered logs = json::Ordered::array();
  for (const auto& l : view.logs) {
    json::Ordered e = json::Ordered::object();
    e["seq"] = l.seq;
    e["level"] = l.level;
    e["text"] = l.text;
    if (l.file) e["file"] = *l.file;
    if (l.line) e["line"] = *l.line;
    logs.push_back(std::move(e));
  }
  o["logs"] = std::move(logs);
  return o;
}

// Payload keys are written only when set, so a message read by read_message and written here gains
// no keys it lacked. The payload object is built first and moved in last, after the envelope
// fields.
json::Ordered to_json(const StreamMessage& m) {
  json::Ordered p = json::Ordered::object();
  const StreamPayload& pl = m.payload;
  if (pl.kind) p["kind"] = *pl.kind;
  if (pl.node) p["node"] = node_json(*pl.node);
  if (pl.stage) p["stage"] = *pl.stage;
  if (pl.percent) p["percent"] = *pl.percent;
  if (pl.detail) p["detail"] = *pl.detail;
  if (pl.level) p["level"] = *pl.level;
  if (pl.text) p["text"] = *pl.text;
  if (pl.file) p["file"] = *pl.file;
  if (pl.line) p["line"] = *pl.line;
  json::Ordered o = json::Ordered::object();
  o["v"] = m.v;
  o["channel"] = m.channel;
  o["seq"] = m.seq;
  o["task_id"] = m.task_id;
  o["payload"] = std::move(p);
  return o;
}

}  // namespace stream

// Stores each message under its task and seq. Messages with an empty task id are dropped. A
// repeated task/seq pair keeps the copy already stored and is not counted. Example: feeding A#1,
// A#1, A#2 into an empty consumer returns 2 and stores two messages. Arrival order does not
// matter, because each task's map orders messages by seq.
std::size_t StreamConsumer::feed(const std::vector<StreamMessage>& messages) {
  std::size_t kept = 0;
  for (const StreamMessage& m : messages) {
    if (m.task_id.empty()) continue;
    auto it = tasks_.find(m.task_id);
    if (it == tasks_.end()) it = tasks_.emplace(m.task_id, std::map<std::uint64_t, StreamMessage>{}).first;
    if (it->second.emplace(m.seq, m).second) ++kept;
  }
  return kept;
}

// Replays the task's stored messages in ascending seq. An unknown task yields a view with only
// task_id set and the other fields at their defaults.
StreamView StreamConsumer::view(std::string_view task_id) const {
  StreamView v;
  v.task_id = std::string(task_id);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return v;
  // Nodes are keyed by id, so a later plan message for the same id replaces the earlier node.
  // plan_nodes therefore come out sorted by id, not by first appearance.
  std::map<std::string, PlanNode> nodes;
  for (const auto& [seq, m] : it->second) {
    const StreamPayload& p = m.payload;
    if (m.channel == "plan") {
      if (p.node) nodes.insert_or_assign(p.node->id, *p.node);
    } else if (m.channel == "progress") {
      // Each progress message carrying both stage and percent overwrites the previous one, so the
      // view shows the highest-seq one. A missing detail becomes an empty string; messages lacking
      // stage or percent are ignored.
      if (p.stage && p.percent) v.progress = ProgressState{*p.stage, *p.percent, p.detail.value_or("")};
    } else if (m.channel == "log") {
      // Log lines keep their own seq and stay in ascending order. Messages without both level and
      // text are skipped.
      if (p.level && p.text) v.logs.push_back(LogLine{seq, *p.level, *p.text, p.file, p.line});
    }
  }
  for (auto& [id, node] : nodes) v.plan_nodes.push_back(std::move(node));
  // The cursor is the highest stored seq on any channel, including messages the replay ignored.
  v.cursor = it->second.empty() ? 0 : it->second.rbegin()->first;
  return v;
}

// upper_bound selects messages whose seq is strictly greater than after. Example: with 1, 2 and 5
// stored and after = 2, the result is [5]. Passing the cursor from an earlier view yields only
// newer messages.
std::vector<StreamMessage> StreamConsumer::since(std::string_view task_id, std::uint64_t after) const {
  std::vector<StreamMessage> out;
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return out;
  for (auto m = it->second.upper_bound(after); m != it->second.end(); ++m) out.push_back(m->second);
  return out;
}

// Gives the same value as view's cursor without replaying; 0 for an unknown task.
std::uint64_t StreamConsumer::cursor(std::string_view task_id) const {
  auto it = tasks_.find(task_id);
  if (it == tasks_.end() || it->second.empty()) return 0;
  return it->second.rbegin()->first;
}

// Counts distinct seq values stored for the task, so duplicates rejected by feed are not included.
std::size_t StreamConsumer::len(std::string_view task_id) const {
  auto it = tasks_.find(task_id);
  return it == tasks_.end() ? 0 : it->second.size();
}

}  // namespace kestro
