#pragma once
// Stop signals end the frame loop; SIGUSR1 and SIGUSR2 ask for the verbose or normal log level,
// applied at the next frame start. Handlers only store lock-free atomic words.
// State: the handlers run on whatever thread receives a signal; everything else is main thread.
#include "engine/base.h"

constexpr s32 SERVER_LOG_LEVEL_REQUEST_NORMAL = 1;
constexpr s32 SERVER_LOG_LEVEL_REQUEST_VERBOSE = 2;

void install_server_signal_handlers();
void install_server_signal_handler(s32 signal_number);
void install_server_log_level_signal_handler(s32 signal_number);
void server_signal_handler(int signal_number);
void server_log_level_signal_handler(int signal_number);
void server_apply_requested_log_level();
