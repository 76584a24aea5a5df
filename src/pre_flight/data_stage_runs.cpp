#include "pre_flight/data_stage.h"

// PLACEHOLDER (data-stage helper replaces)
bool checkout_start() { return false; }
bool working_copy_check_start(bool) { return false; }
bool working_copy_update_start() { return false; }
bool stage_data_process_start(std::span<const std::string>, Data_Operation, std::string_view, std::string_view,
                              std::string_view, std::string_view) {
  return false;
}
Child_Write svn_write_input(Child_Process* child, std::string_view bytes) { return child_write_input(child, bytes); }
bool svn_close_input(Child_Process* child) { return child_close_input(child); }
s32 checkout_poll() { return 2; }
void checkout_heartbeat(f64) {}
bool checkout_reap(bool) { return true; }
void checkout_set_latest_output(std::string_view, std::string_view) {}
void stage_data_deinit() {}
