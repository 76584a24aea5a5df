#pragma once
// GoogleTest prints an Audio_Result by its name.
#include <ostream>

#include "engine/audio/studio.h"

inline void PrintTo(Audio_Result result, std::ostream* out) { *out << audio_result_name(result); }
