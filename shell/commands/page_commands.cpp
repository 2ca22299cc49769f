/*
 * Registers every page command group on one router, ending with the later commands that
 * wired_later_commands supplies for this build.
 */
#include "shell/commands/page_commands.hpp"

#include "shell/commands/later_commands.hpp"

namespace tavro::shell {

void register_page_commands(Router& router) {
  add_folder_commands(router);
  add_document_commands(router);
  add_settings_commands(router);
  add_maintenance_commands(router);
  add_later_commands(router, wired_later_commands());
}

}  // namespace tavro::shell
