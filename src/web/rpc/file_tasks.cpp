/*
 * Adapts the output-file and path operations of the application core to the shape the command
 * table calls: state first, then one parameter record. Each job unpacks its record into plain
 * arguments, and the registration at the end stores the jobs by command name.
 */
#include "web/rpc/file_tasks.h"

#include <utility>

#include "app_core/ops.h"

namespace orvek::web {

namespace {

app::ops::CheckKind check_kind(PathKind k) {
  switch (k) {
    case PathKind::Dir: return app::ops::CheckKind::Dir;
    case PathKind::Cu8: return app::ops::CheckKind::Cu8;
  }
  // Both named kinds return above; a value outside them is checked as a directory.
  return app::ops::CheckKind::Dir;
}

}  // namespace

std::vector<app::OutputFile> rpc_list_output_files_task(app::AppState& state) {
  return app::files::list_output_files(state);
}

std::expected<app::JsonlChunk, std::string> rpc_read_jsonl_task(app::AppState& state, ReadJsonl p) {
  return app::files::read_jsonl(state, p.name, p.offset, p.max_bytes);
}

std::vector<app::CallRecord> rpc_list_calls_task(app::AppState& state, ListCalls p) {
  return app::files::list_calls(state, p.business_day, p.replay);
}

std::expected<void, std::string> rpc_check_path_task(app::AppState&, CheckPath p) {
  return app::ops::check_path(p.path, check_kind(p.kind));
}

void add_file_tasks(RpcTasks& t) {
  t.list_output_files = rpc_list_output_files_task;
  t.read_jsonl = rpc_read_jsonl_task;
  t.list_calls = rpc_list_calls_task;
  t.check_path = rpc_check_path_task;
}

}  // namespace orvek::web
