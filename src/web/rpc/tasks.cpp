// The program's own jobs of the remote calls: each hands its record to the operation of the application core
// that does the work and gives back the operation's value unchanged.
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_core/app_state.h"
#include "app_core/files.h"
#include "app_core/ops.h"
#include "sdr/soapy/ffi.h"
#include "sdr/soapy_caps.h"
#include "web/rpc/dispatch.h"
#include "web/rpc/file_tasks.h"
#include "web/rpc/preset_tasks.h"
#include "web/rpc/tuning_tasks.h"

namespace orvek::web {

namespace {

using app::AppState;

// A job whose operation this build does not have yet: it breaks off, so the call answers 500 and the log names
// the method.
template <class R, class... P>
std::function<R(AppState&, P...)> not_built(std::string_view method) {
  return [method = std::string(method)](AppState&, P...) -> R {
    throw std::logic_error(fmt::format("{} の処理はこの版にまだ無い", method));
  };
}

app::SoapyStatus soapy_status_now() {
  auto lib = sdr::soapy_library();
  if (lib) return {app::SoapyStatus::Loaded{(*lib)->lib_version, (*lib)->abi_version, (*lib)->path}};
  if (const auto* failed = std::get_if<sdr::SoapyLoadError::Failed>(&lib.error().kind))
    return {app::SoapyStatus::Error{failed->message}};
  return {app::SoapyStatus::NotFound{}};
}

RpcTasks make_default_tasks() {
  RpcTasks t;
  t.list_devices = [](AppState& s) { return s.devices().enumerate_devices(); };
  t.rtl_gains = [](AppState& s, Serial p) { return s.devices().rtl_gains(p.serial); };
  t.soapy_status = [](AppState&) { return soapy_status_now(); };
  t.soapy_caps = [](AppState& s, SoapyCaps p) { return s.devices().soapy_caps(p.driver, p.serial, p.args); };
  add_preset_tasks(t);
  add_tuning_tasks(t);
  add_file_tasks(t);
  t.load_config = [](AppState& s) { return app::ops::load_config(s); };
  t.save_config = [](AppState& s, Config p) { return app::ops::save_config(s, std::move(p.config)); };
  t.states = [](AppState& s) { return app::ops::states(s); };
  return t;
}

}  // namespace

const RpcTasks& default_rpc_tasks() {
  static const RpcTasks tasks = make_default_tasks();
  return tasks;
}

}  // namespace orvek::web
