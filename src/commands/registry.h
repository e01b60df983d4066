#pragma once
// The page's commands, one row each: the name, the parameter record's keys, how the desktop runs it, where it is
// offered (the desktop window, the web console or both) and, for the commands both faces answer alike, the
// reading of the record bound to the operation of the application core and its reply writer. A face loops over
// the rows: it reads the call's arguments by the row, runs the work the row hands back where the row says, and
// answers with the reply. Commands whose work belongs to one face (windows, dialogs, the audio feed, the
// console's own status) have a row without work; that face registers its body under the row's name.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.h"
#include "base/task.h"
#include "commands/params.h"
#include "commands/replies.h"

namespace orvek::app {
class AppState;
}

namespace orvek::commands {

// How the desktop runs a command.
enum class Runs : std::uint8_t {
  inline_call,  // on the main thread, inside the dispatcher
  task,         // a task on the shell's runtime that owns the call
  task_pool,    // such a task, with its work on the runtime's blocking pool
};
std::string_view to_string(Runs r);

enum class Offered : std::uint8_t { desktop = 1, web = 2, both = 3 };
bool on_desktop(Offered o);
bool on_web(Offered o);

// Whose reading rules and texts apply to the arguments.
enum class Road : std::uint8_t { desktop, web };

// Stand-ins for a row's operation, by command name (tests put fakes in place of the program's operations). The
// signature is the operation's: R(app::AppState&, P) with a parameter record P, R(app::AppState&) without one,
// R() for an operation that needs no state.
class StandIns {
 public:
  template <class Sig, class F>
  void set(std::string_view command, F f) {
    fns_.insert_or_assign(std::string(command), std::function<Sig>(std::move(f)));
  }
  template <class Sig>
  const std::function<Sig>* find(std::string_view command) const {
    auto it = fns_.find(command);
    return it == fns_.end() ? nullptr : std::any_cast<std::function<Sig>>(&it->second);
  }

 private:
  std::map<std::string, std::any, std::less<>> fns_;
};

// A call's work once its arguments are read.
struct Job {
  // Runs on the caller's thread or one of the blocking pool; the state is null only for rows that do not need it.
  std::function<Reply(app::AppState*)> run;
  // The reply when the job broke off, from the runtime's description of it (the device look-ups answer such a
  // job as their own failure); empty: the face's own answer.
  std::function<Reply(std::string)> broke_off = {};
};
// An operation that awaits the engine: its engine job, the file write and the notice are one task.
struct EngineWork {
  std::function<Task<Reply>(std::shared_ptr<app::AppState>, BlockingPool&)> run;
};
using Work = std::variant<Job, EngineWork>;

struct Command;
// The arguments read on the road into the record, bound into the work; the failure is the road's text (the
// console's reader detail, or the desktop's whole rejection text).
using Prepare = std::expected<Work, std::string> (*)(const Command& row, const json::Value& args, Road road,
                                                     const StandIns& stand_ins);

struct Command {
  std::string_view name;
  std::span<const Key> keys;  // in reading order
  Runs runs;                  // on the desktop; the console runs every job on its pool
  Offered offered;
  bool needs_state = true;
  bool web_in_place = false;  // the console answers it without a job
  Prepare prepare = nullptr;  // none: each face has its own body
  // The parameter record written back as compact JSON; none for a command without a record.
  std::expected<std::string, std::string> (*record_json)(const json::Value& args) = nullptr;
};

// Names are at least this long and at most that long; nothing else can match.
inline constexpr std::size_t kShortestName = 6;
inline constexpr std::size_t kLongestName = 24;

// Every row, in no meaningful order.
std::span<const Command> command_table();
// The row of exactly that name (bytes, case-sensitive), or nullptr. Compares the length first, then the bytes of
// the few names of that length; allocates nothing.
const Command* find_command(std::string_view name);
// The row's place in `command_table()`.
std::size_t row_index(const Command& row);

}  // namespace orvek::commands
