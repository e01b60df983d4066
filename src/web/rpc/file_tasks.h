#pragma once
// The jobs of the output-file and path methods: each runs one operation of the application core on a blocking-pool
// thread and hands its value on unchanged.

#include <expected>
#include <string>
#include <vector>

#include "app_core/files.h"
#include "web/rpc/dispatch.h"
#include "web/rpc/params.h"

namespace orvek::web {

std::vector<app::OutputFile> rpc_list_output_files_task(app::AppState& state);
std::expected<app::JsonlChunk, std::string> rpc_read_jsonl_task(app::AppState& state, ReadJsonl p);
std::vector<app::CallRecord> rpc_list_calls_task(app::AppState& state, ListCalls p);
// Reads nothing of the state: the check looks at the file system only.
std::expected<void, std::string> rpc_check_path_task(app::AppState& state, CheckPath p);

// Puts the four jobs into their rows.
void add_file_tasks(RpcTasks& tasks);

}  // namespace orvek::web
