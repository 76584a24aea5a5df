#pragma once
// The ids that name animations, animation sets and the state keys within a set: each a distinct
// type that only views its text (as the picture ids of engine/renderer/asset_ids.h), and the
// reserved names of the fallbacks. Plain data, any thread.
#include <string_view>

struct animation_id {
  std::string_view text;
};
struct animation_set_id {
  std::string_view text;
};
struct animation_key {
  std::string_view text;
};

// The fallback animation (one "__missing_cell" frame at 1 frame per second) and the fallback set,
// whose only entry plays it under "default".
inline constexpr std::string_view MISSING_ANIMATION = "__missing_animation";
inline constexpr std::string_view MISSING_ANIMATION_SET = "__missing_animation_set";
// The entry a set plays when it has none for the requested key.
inline constexpr std::string_view DEFAULT_ANIMATION_KEY = "default";

inline constexpr std::string_view ANIMATION_DIRECTORY = "data/animations";
inline constexpr std::string_view ANIMATION_SET_DIRECTORY = "data/animation_sets";
