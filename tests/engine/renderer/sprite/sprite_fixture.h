#pragma once
// A sprite and animation test world on top of the texture-sheet world: the animation ports
// installed (catalog steps, sizing measurements), an empty frame, and everything released after.
// Textures are registered as code registers them, marked uploaded or not, without a GPU: the
// commands only carry the texture's address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/animation/animated_sprite.h"
#include "engine/animation/animation.h"
#include "engine/assets/catalog/asset_catalog.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture_sheet/texture_sheet_fixture.h"

namespace sprite_testing {

using texture_sheet_testing::cell_of;
using texture_sheet_testing::Sheet_Builder;

class Sprite_World : public texture_sheet_testing::Texture_Sheet_World {
 protected:
  void SetUp() override {
    Texture_Sheet_World::SetUp();
    install_animation_asset_ports();
    reset_frame();
  }
  void TearDown() override {
    reset_frame();
    sprite_opacity_multiplier = 1.0f;
    asset_catalog_ports = Asset_Catalog_Ports{};
    sprite_asset_port() = Sprite_Asset_Port{};
    deinit_animations();
    Texture_Sheet_World::TearDown();
  }

  static void reset_frame() {
    begin_frame();
    render_clip = {};
    render_target_state = {};
  }

  // A texture of this size under `name`; `uploaded` says whether a sprite may draw it yet.
  static const Texture* add_texture(const std::string& name, s32 width, s32 height, bool uploaded = true) {
    Texture texture;
    texture.name = name;
    texture.path = name;
    texture.width = width;
    texture.height = height;
    texture.channels = 4;
    texture.uploaded = uploaded;
    return register_texture(texture);
  }

  // An animation record over texts the caller keeps alive (`set` copies it).
  struct Animation_Builder {
    Animation animation;
    std::vector<String> frames;
    Animation_Builder(std::string_view name, std::string_view sheet, std::vector<std::string_view> cells,
                      s32 fps = 10, vec2 anchor = {0.5f, 1.0f}) {
      animation.name = string_view_of(name);
      animation.texture_sheet = string_view_of(sheet);
      animation.frames_per_second = fps;
      animation.anchor = anchor;
      for (std::string_view cell : cells) frames.push_back(string_view_of(cell));
      animation.sprites = array_view(frames.data(), s64(frames.size()));
    }
    Animation* registered() {
      set({animation.name.view()}, animation);
      return get(animation_id{animation.name.view()});
    }
  };

  // A set over texts the caller keeps alive: {key, animation} pairs in order.
  static AnimationSet* register_set(std::string_view name,
                                    const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
    std::vector<AnimationSetEntry> rows;
    for (const auto& [key, animation] : entries) {
      AnimationSetEntry entry;
      entry.key = string_view_of(key);
      entry.animation = string_view_of(animation);
      rows.push_back(entry);
    }
    AnimationSet set;
    set.name = string_view_of(name);
    set.entries = array_view(rows.data(), s64(rows.size()));
    set_animation_set({name}, set);
    return get(animation_set_id{name});
  }

  size_t lines_containing(std::string_view needle) const { return log_.count_containing(needle); }
};

inline std::string text_of(String s) { return std::string(s.view()); }

}  // namespace sprite_testing
