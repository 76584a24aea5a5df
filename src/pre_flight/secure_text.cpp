#include "pre_flight/secure_text.h"

// PLACEHOLDER (secure-text helper replaces)
void pre_flight_set_string(std::string* target, std::string_view text) { target->assign(text); }
void pre_flight_free_string(std::string* text) { text->clear(); }
void pre_flight_scrub_string(std::string* text) { text->clear(); }
void checkout_discard_password() {}
void stage_data_purge_password_now() {}
void stage_data_frame_boundary() {}
void pre_flight_scrub_retained_input_messages() {}
