#pragma once
// The page's command vocabulary: every name the desktop answers, the keys it reads from the argument object in
// reading order with their types, and how the command runs. The table holds no bodies; the dispatcher pairs
// each row with the body registered under its name.

#include <cstdint>
#include <span>
#include <string_view>

namespace orvek::desktop::commands {

enum class Runs : std::uint8_t {
  inline_call,  // on the main thread, inside the dispatcher
  task,         // a task on the shell's runtime that owns the call
  task_pool,    // such a task, with its work on the runtime's blocking pool
};
std::string_view to_string(Runs r);

// The JSON forms an argument may take.
enum class ArgType : std::uint8_t {
  text,
  text_or_null,
  boolean,
  integer,  // non-negative, 64-bit
  number,
  text_list_or_null,
  bool_or_null,
  record,
  record_or_null,
  integer_list,  // an array of integers, each in the body's range
  event_channel,
};
std::string_view to_string(ArgType t);
// The null-taking forms: a missing key reads as null, as a null does.
bool is_nullable(ArgType t);

struct CommandKey {
  std::string_view key;
  ArgType type;
  std::string_view record = {};  // the record's name for record types
};

struct CommandSpec {
  std::string_view name;
  std::span<const CommandKey> keys;
  Runs runs;
};

// Names are at least this long and at most that long; nothing else can match.
inline constexpr std::size_t kShortestName = 6;
inline constexpr std::size_t kLongestName = 24;

// Every row, in no meaningful order.
std::span<const CommandSpec> command_table();
// The row of exactly that name (bytes, case-sensitive), or nullptr. Compares the length first, then the bytes of
// the few names of that length; allocates nothing.
const CommandSpec* find_command(std::string_view name);

}  // namespace orvek::desktop::commands
