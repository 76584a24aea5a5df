#pragma once
// The server's spine: init in start-up order, the four frame phases around the simulation
// update, and quit in shutdown order. State: main thread only.
#include "engine/base.h"
#include "game/object/server_config.h"
#include "targets/server/runtime_state.h"

// Fills every port of the layers below with the server's procedures (start-up, before the tile
// map).
void install_server_ports();

bool init(const Server_Config& config);
void frame_start(f64& previous_time, Server_Frame_State& frame);
void network_messages();
void send_network();
void finish_frame(const Server_Frame_State& frame);
void end_of_frame();
// Whole frames until the running flag drops (a signal, quit) or a frame ends the loop (readiness
// not published, a non-zero exit code). `after_frame`, when set, runs after each whole frame: a
// test watches a running world through it.
void run_frame_loop(void (*after_frame)() = nullptr);
// Runs once; later calls (and calls after STOPPED) do nothing.
void quit();

// Adds a phase step's elapsed milliseconds to the metric registry under procedure / label.
void server_time_step(const char* procedure, const char* label, f64 started);
