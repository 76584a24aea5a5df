#include "pre_flight/data_stage.h"

Data_Stage_State data_stage;

// PLACEHOLDER (data-stage helper replaces)
std::string_view data_operation_name(Data_Operation) { return "NONE"; }
std::string_view working_copy_state_name(Working_Copy_State) { return "NOT_CHECKED"; }
void stage_data_enter() {}
Pre_Flight_Result stage_data_tick() { return Pre_Flight_Result::PASSED; }
void stage_data_ui() {}
void stage_data_working_copy_ui() {}
bool stage_data_credentials_ui() { return false; }
bool stage_data_validate_credentials() { return false; }
std::string_view svn_trim(std::string_view text) { return text; }
