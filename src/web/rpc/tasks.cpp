// The program's own jobs of the remote calls: each hands its record to the operation of the application core
// that does the work and gives back the operation's value unchanged. The rows are filled by kind, in files of
// their own.
#include "web/rpc/dispatch.h"
#include "web/rpc/file_tasks.h"
#include "web/rpc/preset_tasks.h"
#include "web/rpc/receiver_tasks.h"
#include "web/rpc/tuning_tasks.h"

namespace orvek::web {

namespace {

RpcTasks make_default_tasks() {
  RpcTasks t;
  add_control_tasks(t);
  add_config_tasks(t);
  add_device_tasks(t);
  add_preset_tasks(t);
  add_tuning_tasks(t);
  add_file_tasks(t);
  return t;
}

}  // namespace

const RpcTasks& default_rpc_tasks() {
  static const RpcTasks tasks = make_default_tasks();
  return tasks;
}

}  // namespace orvek::web
