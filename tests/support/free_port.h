#pragma once
// A UDP port on 127.0.0.1 that was free a moment ago, for tests and benchmarks that open their
// own socket hosts on loopback.
#include "engine/base.h"

u16 free_loopback_udp_port();
