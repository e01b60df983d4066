#pragma once
// The remote-call dispatcher: one call by method name and body object to exactly one outcome, a reply (200 or
// 422 with its JSON) or an RpcError (404 for a name the command table does not offer here, 400 for unreadable
// parameters, 500 for a job that broke off). The work comes from the command's row (commands/registry.h);
// everything that can block runs on the blocking pool, one job per call, and at most `kRpcTaskLimit`
// (web/http/router.h) jobs of one console run at once (the rest wait in arrival order). A started job runs to its
// end and keeps its effects even when nobody awaits its result any more (the browser went away).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/task.h"
#include "commands/registry.h"
#include "commands/replies.h"
#include "web/rpc/rpc_error.h"

namespace orvek::web {

struct ConsoleState;

inline constexpr std::string_view kRpcLogTarget = "orvek_web::rpc";
// The body of every call whose job broke off.
inline constexpr std::string_view kTaskAborted = "処理が中断しました";
inline constexpr std::string_view kNoWebUpdate = "この環境では、web console からの更新は使えません";

using RpcReply = commands::Reply;
// Stand-ins for the commands' operations, by command name; the console holds none (`default_rpc_tasks`), tests
// put fakes there.
using RpcTasks = commands::StandIns;
const RpcTasks& default_rpc_tasks();

using RpcOutcome = std::expected<RpcReply, RpcError>;

// What one call runs with: the console (application state, mode, the job gate), the pool its jobs run on and
// the stand-ins.
struct RpcContext {
  std::shared_ptr<ConsoleState> console;
  BlockingPool& blocking;
  const RpcTasks& tasks;
};

// `params` is the request's body object.
Task<RpcOutcome> dispatch_rpc(const RpcContext& ctx, std::string name, json::Value params);

// A blocking job's id, unique in the process, in the order the jobs were started.
std::uint64_t next_rpc_task_id();
// How the log and a device method's failure describe a job that broke off: "task {id} was cancelled",
// "task {id} panicked" or "task {id} panicked with message {the message as a JSON string}".
std::string rpc_task_failure_text(std::uint64_t id, const TaskFailure& failure);

// True for the exact bytes of one of the methods the console offers.
bool is_rpc_method(std::string_view name);

}  // namespace orvek::web
