// A task's progress as a stream of small events, and the consumer that
// keeps them per task (ordered by sequence number) and folds them on demand
// into a view: plan nodes, latest progress, log lines. Memory only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro {

struct PlanNode {
  std::string id;
  std::string title;
  std::optional<std::string> parent;
  std::string status;
  std::optional<std::string> language;
  bool operator==(const PlanNode&) const = default;
};

// Every field optional; which ones count depends on the message's channel.
struct StreamPayload {
  std::optional<std::string> kind;
  std::optional<PlanNode> node;        // "plan"
  std::optional<std::string> stage;    // "progress"
  std::optional<std::uint32_t> percent;  // "progress"
  std::optional<std::string> detail;   // "progress"
  std::optional<std::string> level;    // "log"
  std::optional<std::string> text;     // "log"
  std::optional<std::string> file;     // "log"
  std::optional<std::uint32_t> line;   // "log"
  bool operator==(const StreamPayload&) const = default;
};

struct StreamMessage {
  std::string v;        // carried, never interpreted
  std::string channel;  // "plan", "progress", "log" are folded
  std::uint64_t seq = 0;
  std::string task_id;  // empty: belongs to no task
  StreamPayload payload;
  bool operator==(const StreamMessage&) const = default;
};

struct ProgressState {
  std::string stage;
  std::uint32_t percent = 0;
  std::string detail;
  bool operator==(const ProgressState&) const = default;
};

struct LogLine {
  std::uint64_t seq = 0;
  std::string level;
  std::string text;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  bool operator==(const LogLine&) const = default;
};

struct StreamView {
  std::string task_id;
  std::uint64_t cursor = 0;
  std::vector<PlanNode> plan_nodes;  // ascending id
  std::optional<ProgressState> progress;
  std::vector<LogLine> logs;  // ascending seq
  bool operator==(const StreamView&) const = default;
};

namespace stream {

// Object (by key) or array (by position) forms; Serialize errors carry the
// reader texts ("missing field `seq`", "invalid length 4, expected struct
// StreamMessage with 5 elements", ...).
Result<PlanNode> read_node(const json::Value& v);
Result<StreamPayload> read_payload(const json::Value& v);
Result<StreamMessage> read_message(const json::Value& v);
Result<std::vector<StreamMessage>> read_messages(const json::Value& v);

// Compact JSON objects in field order; absent optional members left out,
// except the view's progress, written as null.
json::Ordered to_json(const StreamView& view);
json::Ordered to_json(const StreamMessage& message);

}  // namespace stream

class StreamConsumer {
 public:
  // Keeps each message under its task and seq; the first kept for a seq
  // wins, messages without a task are skipped. Returns how many were kept.
  std::size_t feed(const std::vector<StreamMessage>& messages);
  // Rebuilt from all of the task's messages on every call.
  StreamView view(std::string_view task_id) const;
  // Messages with seq greater than `after`, ascending.
  std::vector<StreamMessage> since(std::string_view task_id, std::uint64_t after) const;
  // Highest seq held, 0 when none.
  std::uint64_t cursor(std::string_view task_id) const;
  std::size_t len(std::string_view task_id) const;

 private:
  std::map<std::string, std::map<std::uint64_t, StreamMessage>, std::less<>> tasks_;
};

}  // namespace kestro
