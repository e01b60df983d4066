#pragma once
// The update commands: "update_settings", "set_update_beta" and "updater_configured" answered inline,
// "update_check" and "update_install" as tasks whose network and file work runs on the blocking pool.

#include <memory>

#include "desktop/update/settings.h"
#include "desktop/update/updater.h"

namespace orvek::desktop::commands {

class CommandBodies;
void add_update_bodies(CommandBodies& bodies);

}  // namespace orvek::desktop::commands

namespace orvek::desktop::update {

// What the update commands work with: the registered update state and the updater's settings.
struct Updates {
  std::shared_ptr<UpdateState> state;
  UpdaterEnv env;
};

}  // namespace orvek::desktop::update
