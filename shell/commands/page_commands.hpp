// The page's commands over the core that exists: the folder and document commands and
// the settings, maintenance and model-server commands, registered on a Router.
//
// Each add_* function registers one group; register_page_commands registers them all.
// What every command does, its arguments and its JSON result are written down in
// docs/formats/page-bridge.md (Commands). The commands that start the jobs of other modules
// (state snapshot, asking, rescanning, model files, status, updates) are registered
// through later_commands.hpp.
//
// Threads: register on the thread that builds the router, before the first dispatch.
#pragma once

#include "shell/commands/router.hpp"

namespace tavro::shell {

// choose_root, folder_tree, add_folder, exclude_folder, remove_folder.
void add_folder_commands(Router& router);
// list_documents, list_document_changes, source_detail, answer_is_stale, open_original,
// open_data_dir.
void add_document_commands(Router& router);
// set_ocr, set_memory, set_update_check, save_settings, disable_vision, restart_engine,
// hardware_info, models_status, product_name.
void add_settings_commands(Router& router);
// clear_index, clear_history, new_conversation, clear_temp_files, clear_memory,
// cancel_answer, cancel_download.
void add_maintenance_commands(Router& router);

// The four groups and the commands of later_commands.hpp that this build has.
void register_page_commands(Router& router);

}  // namespace tavro::shell
