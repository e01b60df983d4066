/*
 * Gathers the preset and recording registrations into one call for builtin_bodies.
 */
#include "desktop/commands/query_bodies.h"

namespace orvek::desktop::commands {

void add_query_bodies(CommandBodies& b) {
  add_preset_bodies(b);
  add_output_file_bodies(b);
}

}  // namespace orvek::desktop::commands
