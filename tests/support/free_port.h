#pragma once
// A port that was free a moment ago, for tests and benchmarks that open their own sockets: TCP
// or UDP, on 127.0.0.1 or on every address (as the server binds). No port is given twice in
// one process, so two picks never clash, nor a pick with a port an earlier server was given.
#include "engine/base.h"

u16 free_port_at(bool tcp, bool loopback_only);
inline u16 free_loopback_udp_port() { return free_port_at(false, true); }
