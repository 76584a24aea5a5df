#include "engine/renderer/builtin_shaders.h"

#include <array>
#include <span>
#include <string>

namespace {

// Pieces several texts share; each text is joined from them once, at its first use.

// The matrices that open the blocks the frame encoder writes for quads, panels, text, chunks and
// lines; each text closes the block with its own members.
constexpr std::string_view UNIFORM_MATRICES = R"(
cbuffer Uniforms : register(b0) {
  float4x4 model;
  float4x4 view;
  float4x4 proj;
)";

constexpr std::string_view MAIN_INPUT = R"(
struct Vertex_Input {
  float3 data_pos : POSITION;
  float4 data_colour : DATA_COLOUR;
  float2 data_tex : DATA_TEX;
};
)";

constexpr std::string_view TEXT_BG_INPUT = R"(
struct Vertex_Input {
  float2 data_pos : POSITION;
  float2 data_tex : DATA_TEX;
};
)";

// Colour and texture coordinates through, the position by proj × (view × (model × p)).
constexpr std::string_view QUAD_VERTEX_STAGE = R"(
struct Fragment_Input {
  float4 position : SV_Position;
  float4 colour : COLOUR;
  float2 tex : TEXCOORD0;
};

Fragment_Input vertex_main(Vertex_Input input) {
  Fragment_Input output;
  output.position = mul(proj, mul(view, mul(model, float4(input.data_pos, 1.0))));
  output.colour = input.data_colour;
  output.tex = input.data_tex;
  return output;
}
)";

// The tint of the hour: phase 0 is midnight, 0.25 dawn, daylight from 8 h to 17 h, dusk at 19 h,
// night at 21 h, midnight again at 1.
constexpr std::string_view DAY_NIGHT_TINT = R"(
float3 day_night_tint(float phase) {
  const float3 midnight = float3(0.30, 0.36, 0.56);
  const float3 dawn = float3(0.82, 0.66, 0.56);
  const float3 daylight = float3(1.0, 1.0, 1.0);
  const float3 dusk = float3(0.86, 0.62, 0.50);
  const float3 night = float3(0.38, 0.42, 0.62);
  phase = frac(phase);
  if (phase < 0.25) return lerp(midnight, dawn, smoothstep(0.0, 0.25, phase));
  if (phase < 0.3333333) return lerp(dawn, daylight, smoothstep(0.25, 0.3333333, phase));
  if (phase < 0.7083333) return daylight;
  if (phase < 0.7916667) return lerp(daylight, dusk, smoothstep(0.7083333, 0.7916667, phase));
  if (phase < 0.875) return lerp(dusk, night, smoothstep(0.7916667, 0.875, phase));
  return lerp(night, midnight, smoothstep(0.875, 1.0, phase));
}

float3 applied_tint() {
  return lerp(float3(1.0, 1.0, 1.0), day_night_tint(day_phase), day_night_mix);
}
)";

// Texels stay sharp when magnified; their edges are smoothed over about one screen pixel.
constexpr std::string_view SAMPLE_AA = R"(
float4 sample_aa(float2 uv) {
  uint width, height;
  data_texture.GetDimensions(width, height);
  float2 size = float2(width, height);
  float2 u = uv * size;
  float2 seam = floor(u + 0.5);
  u = (u - seam) / fwidth(u) + seam;
  u = clamp(u, seam - 0.5, seam + 0.5);
  return data_texture.Sample(data_sampler, u / size);
}
)";

constexpr std::string_view TEXTURED_QUAD_PIECES[] = {
    UNIFORM_MATRICES,
    "  float day_phase;\n  float day_night_mix;\n  float2 _pad0;\n",
    "};\n",
    R"(
Texture2D<float4> data_texture : register(t0);
SamplerState data_sampler : register(s0);
)",
    MAIN_INPUT,
    QUAD_VERTEX_STAGE,
    DAY_NIGHT_TINT,
    R"(
float4 fragment_main(Fragment_Input input) : SV_Target {
  float4 colour = input.colour * data_texture.Sample(data_sampler, input.tex);
  colour.rgb *= applied_tint();
  return colour;
}
)",
};

constexpr std::string_view RENDER_TARGET_QUAD_PIECES[] = {
    UNIFORM_MATRICES,
    "  float day_phase;\n  float day_night_mix;\n  float2 _pad0;\n",
    "};\n",
    R"(
Texture2D<float4> data_texture : register(t0);
SamplerState data_sampler : register(s2);
)",
    MAIN_INPUT,
    QUAD_VERTEX_STAGE,
    R"(
float4 fragment_main(Fragment_Input input) : SV_Target {
  return input.colour * data_texture.Sample(data_sampler, input.tex);
}
)",
};

constexpr std::string_view PANEL_PIECES[] = {
    UNIFORM_MATRICES,
    "  int texturewidth;\n  int textureheight;\n  int ninepatchtextureinset;\n  int ninepatchedgesize;\n"
        "  float2 size;\n  float2 _pad1;\n",
    "};\n",
    R"(
Texture2D<float4> data_texture : register(t0);
SamplerState data_sampler : register(s0);
)",
    MAIN_INPUT,
    QUAD_VERTEX_STAGE,
    SAMPLE_AA,
    R"(
float remap(float t, float t1, float t2, float s1, float s2) {
  return (t - t1) / (t2 - t1) * (s2 - s1) + s1;
}

// The outer band of a (in quad units) shows the outer b (in texture units); the middle stretches.
float nine_slice(float t, float a, float b) {
  if (t < a) return remap(t, 0.0, a, 0.0, b);
  if (t < 1.0 - a) return remap(t, a, 1.0 - a, b, 1.0 - b);
  return remap(t, 1.0 - a, 1.0, 1.0 - b, 1.0);
}

float4 fragment_main(Fragment_Input input) : SV_Target {
  float edge = float(ninepatchedgesize);
  float inset = float(ninepatchtextureinset);
  float2 uv = float2(nine_slice(input.tex.x, edge / size.x, inset / float(texturewidth)),
                     nine_slice(input.tex.y, edge / size.y, inset / float(textureheight)));
  return input.colour * sample_aa(uv);
}
)",
};

constexpr std::string_view TEXT_PIECES[] = {
    UNIFORM_MATRICES,
    "  float4 colour;\n",
    "};\n",
    R"(
Texture2D<float4> data_texture : register(t0);
SamplerState data_sampler : register(s0);
)",
    TEXT_BG_INPUT,
    R"(
struct Fragment_Input {
  float4 position : SV_Position;
  float2 tex : TEXCOORD0;
};

Fragment_Input vertex_main(Vertex_Input input) {
  Fragment_Input output;
  output.position = mul(proj, mul(view, mul(model, float4(input.data_pos, 0.0, 1.0))));
  output.tex = input.data_tex;
  return output;
}

// A coverage mask tinted by the uniform colour.
float4 fragment_main(Fragment_Input input) : SV_Target {
  return float4(colour.rgb, colour.a * data_texture.Sample(data_sampler, input.tex).r);
}
)",
};

// The fog of war: a layer of cloud seen from above, marched from its top down through the noise
// volume with the parallax of a camera above it, lit from above over the background colour, and
// opened over the revealed chunks of the window. The block is the whole fog block the encoder
// writes (320 bytes).
constexpr std::string_view FOG_PIECES[] = {
    R"(
cbuffer Uniforms : register(b0) {
  float4x4 view;
  float4x4 proj;
  float time;
  float scale;
  float coverage;
  float opacity;
  float edge_softness;
  float chunk_reveal_inset;
  float light_strength;
  float drift_speed;
  float inv_chunk_size;
  float inv_zoom;
  float perspective;
  float reveal_border;
  float cloud_depth;
  float camera_height;
  float2 _reserved0;
  float4 _reserved1;
  float2 camera;
  float2 _reserved2;
  float2 noise_extent;
  float2 mouse;
  float2 window_origin;
  float2 window_size;
  uint4 reveal_mask;
  float4 lightcol;
  float4 bgcol;
  float4 volcol;
};
Texture3D<float> data_texture : register(t0);
SamplerState data_sampler : register(s1);
)",
    TEXT_BG_INPUT,
    R"(
struct Fragment_Input {
  float4 position : SV_Position;
  float2 world : TEXCOORD0;
};

Fragment_Input vertex_main(Vertex_Input input) {
  Fragment_Input output;
  output.position = mul(proj, mul(view, float4(input.data_pos, 0.0, 1.0)));
  output.world = input.data_pos;
  return output;
}

static const int MARCH_STEPS = 3;
// Toward the light, in world pixels: the sun stands up and to the left.
static const float2 LIGHT_STEP = float2(-24.0, -32.0);

// The noise volume at a ground point and a height in the layer (0 its floor, 1 its top). `scale`
// is noise texels per world pixel; the wind carries the volume `drift_speed` noise extents a
// second, and the volume turns over through its depth at half that rate.
float3 noise_coordinate(float2 ground, float height) {
  float drift = time * drift_speed;
  float2 wind = float2(0.92, 0.38) * drift * noise_extent;
  return float3((ground + wind) * (scale / 128.0), height * 0.35 + drift * 0.5);
}

float noise_at(float3 at) {
  return data_texture.SampleLevel(data_sampler, at, 0.0);
}

// Two octaves; `coverage` is the share of the noise's range that turns into cloud and
// `edge_softness` the width of the ramp at the cloud's edge. The layer thins toward its floor and
// its top.
float cloud_density(float3 at, float height) {
  float n = noise_at(at) * 0.68 + noise_at(at * 2.71 + float3(0.37, 0.61, 0.13)) * 0.32;
  float threshold = 1.0 - coverage;
  float half_ramp = max(edge_softness * 0.5, 0.001);
  float body = saturate(1.3 - abs(height * 2.0 - 1.0));
  return smoothstep(threshold - half_ramp, threshold + half_ramp, n) * body;
}

uint mask_word(uint word) {
  if (word == 0) return reveal_mask.x;
  if (word == 1) return reveal_mask.y;
  if (word == 2) return reveal_mask.z;
  return reveal_mask.w;
}

// Bit i of the mask is chunk i of the window, row by row; chunks outside the window or past
// bit 127 stay fogged.
bool chunk_revealed(float2 chunk) {
  float2 at = chunk - window_origin;
  if (any(at < 0.0) || any(at >= window_size)) return false;
  float index = at.y * window_size.x + at.x;
  if (index > 127.0) return false;
  uint i = uint(index);
  return ((mask_word(i >> 5) >> (i & 31)) & 1) != 0;
}

// 1 where the ground is open, 0 under fog. Over a revealed chunk the fog still reaches in from
// each fogged neighbour by up to `chunk_reveal_inset` world pixels, less where the noise is low,
// then thins out over `reveal_border` world pixels (a fixed width on screen).
float reveal_amount(float2 world, float edge_noise) {
  float2 chunk = floor(world * inv_chunk_size);
  if (!chunk_revealed(chunk)) return 0.0;
  float size = 1.0 / inv_chunk_size;
  float2 local = world - chunk * size;
  float nearest = 1.0e9;
  for (int dy = -1; dy <= 1; dy++) {
    for (int dx = -1; dx <= 1; dx++) {
      float2 offset = float2(dx, dy);
      if ((dx != 0 || dy != 0) && !chunk_revealed(chunk + offset)) {
        float2 lo = offset * size;
        float2 outside = max(max(lo - local, local - (lo + size)), 0.0);
        nearest = min(nearest, length(outside));
      }
    }
  }
  float edge = chunk_reveal_inset * lerp(1.0 - saturate(edge_softness), 1.0, edge_noise);
  return smoothstep(edge, edge + max(reveal_border, 1.0), nearest);
}

float4 fragment_main(Fragment_Input input) : SV_Target {
  // A point of the layer at altitude a (as a share of the camera's height above the ground)
  // shows at the screen's ground point w when it lies at camera + (w - camera) × (1 - a): the
  // top of the layer spreads out from the camera more than its floor.
  float2 from_camera = input.world - camera;
  float height_above = max(camera_height, 0.001);
  float transmittance = 1.0;
  float3 colour = float3(0.0, 0.0, 0.0);
  float edge_noise = 0.5;
  for (int k = 0; k < MARCH_STEPS; k++) {
    float height = 1.0 - (float(k) + 0.5) / float(MARCH_STEPS);
    float spread = clamp(1.0 - height * cloud_depth / height_above, 0.05, 1.0);
    float2 ground = camera + from_camera * lerp(1.0, spread, perspective);
    float3 at = noise_coordinate(ground, height);
    float density = cloud_density(at, height);
    if (k == 0) edge_noise = noise_at(at);
    // Cloud that thins toward the sun catches its light; the rest takes the volume colour,
    // darker toward the layer's floor.
    float toward_sun = cloud_density(noise_coordinate(ground + LIGHT_STEP, height), height);
    float sunlit = saturate(1.0 - toward_sun + 0.35 * height);
    float3 lit = volcol.rgb * lerp(1.0 - light_strength, 1.0, height) + lightcol.rgb * (light_strength * sunlit);
    float absorbed = saturate(density * (2.2 / float(MARCH_STEPS)));
    colour += transmittance * absorbed * lit;
    transmittance *= 1.0 - absorbed;
  }
  colour += transmittance * bgcol.rgb;
  float fogged = 1.0 - reveal_amount(input.world, edge_noise);
  // Thick cloud lingers a little longer than clear sky where the fog thins out.
  float alpha = opacity * saturate(fogged * (2.0 - transmittance));
  return float4(colour, alpha);
}
)",
};

constexpr std::string_view CHUNK_PIECES[] = {
    UNIFORM_MATRICES,
    "  float day_phase;\n  float day_night_mix;\n  float fade_alpha;\n  float _pad0;\n",
    "};\n",
    R"(
Texture2D<float4> data_texture : register(t0);
SamplerState data_sampler : register(s0);

struct Vertex_Input {
  uint vertex_id : SV_VertexID;
  float2 data_pos : POSITION;
  float2 data_size : DATA_SIZE;
  float2 data_tex : DATA_TEX;
};
struct Fragment_Input {
  float4 position : SV_Position;
  float4 colour : COLOUR;
  float2 tex : TEXCOORD0;
};

// Six vertices per terrain quad, each carrying the quad's position and size: the corner comes
// from the vertex's place among the six.
static const float2 corners[6] = {float2(0, 0), float2(1, 1), float2(0, 1), float2(0, 0), float2(1, 0), float2(1, 1)};

Fragment_Input vertex_main(Vertex_Input input) {
  Fragment_Input output;
  float2 world = input.data_pos + corners[input.vertex_id % 6] * input.data_size;
  output.position = mul(proj, mul(view, mul(model, float4(world, 0.0, 1.0))));
  output.colour = float4(1.0, 1.0, 1.0, fade_alpha);
  output.tex = input.data_tex;
  return output;
}
)",
    DAY_NIGHT_TINT,
    SAMPLE_AA,
    R"(
float4 fragment_main(Fragment_Input input) : SV_Target {
  float4 colour = input.colour * sample_aa(input.tex);
  colour.rgb *= applied_tint();
  return colour;
}
)",
};

constexpr std::string_view LINE_PIECES[] = {
    UNIFORM_MATRICES,
    "};\n",
    MAIN_INPUT,
    R"(
struct Fragment_Input {
  float4 position : SV_Position;
  float4 colour : COLOUR;
};

Fragment_Input vertex_main(Vertex_Input input) {
  Fragment_Input output;
  output.position = mul(proj, mul(view, mul(model, float4(input.data_pos, 1.0))));
  output.colour = input.data_colour;
  return output;
}

float4 fragment_main(Fragment_Input input) : SV_Target {
  return input.colour;
}
)",
};

// A full-target quad in pixels of the pass, its texture coordinates through.
constexpr std::string_view FULL_TARGET_VERTEX_STAGE = R"(
struct Fragment_Input {
  float4 position : SV_Position;
  float2 tex : TEXCOORD0;
};

Fragment_Input vertex_main(Vertex_Input input) {
  Fragment_Input output;
  output.position = mul(proj, float4(input.data_pos, 0.0, 1.0));
  output.tex = input.data_tex;
  return output;
}
)";

// One cascade: every texel of the target is one direction of one probe. A probe owns a square
// block of probe_spacing × probe_spacing texels, one texel per direction, so each cascade has four
// times the directions of the one below at twice the spacing (the block's direction_count is
// not read). Probe (i, j) sits at probe_offset + (i, j) × its spacing in framebuffer pixels
// (texel_pixels per cascade texel, 2 on a GPU), on the world grid. Its ray crosses the interval
// [start, start + length) field texels of the sampled field level (colour: emitted light, alpha:
// opacity) and goes on with the cascade above: towards each of the four upper probes around it
// the ray runs from this interval's start to the point where that probe's interval starts, and
// there takes the light of the four upper directions that split this one; the four are weighted
// by the probe's place between them. So no stretch of a ray is skipped or counted twice between two cascades, also
// where an upper grid ends before the view's right or bottom edge (a cascade holds no more texels
// than the one below) and its last probes stand in. The result is the light arriving from the
// interval and beyond (rgb) and the part of the view through them that nothing blocks (alpha).
constexpr std::string_view RADIANCE_CASCADE_PIECES[] = {
    R"(
cbuffer Uniforms : register(b0) {
  float4x4 proj;
  float2 target_size;
  float2 probe_count;
  float interval_start;
  float interval_length;
  float direction_count;
  float field_texel;
  float probe_spacing;
  float is_top;
  float march_steps;
  float texel_pixels;
  float2 probe_offset;
  float2 upper_probe_offset;
  float2 field_margin;
  float2 _reserved;
};
Texture2D<float4> field_texture : register(t0);
Texture2D<float4> upper_texture : register(t1);
SamplerState field_sampler : register(s2);
)",
    TEXT_BG_INPUT,
    FULL_TARGET_VERTEX_STAGE,
    R"(
static const float TAU = 6.28318530718;

// The field covers the view and a margin of 0.175 view widths (and heights) on each side.
float2 field_uv(float2 fb) {
  float2 view = field_margin / 0.175;
  return (fb + field_margin) / (view + 2.0 * field_margin);
}

// Light gathered on the way from `from` to `to` (framebuffer pixels) in `steps` samples, and what
// passes through (alpha). Each sample stands for its share of the way through a medium whose
// opacity per field texel is the field's alpha and which emits its colour where it is opaque.
float4 march(float2 from, float2 to, int steps) {
  float2 step_offset = (to - from) / float(steps);
  float thickness = length(step_offset) / field_texel;
  float3 light = float3(0.0, 0.0, 0.0);
  float transmittance = 1.0;
  for (int i = 0; i < steps; i++) {
    float2 uv = field_uv(from + step_offset * (float(i) + 0.5));
    if (any(uv < 0.0) || any(uv > 1.0)) break;
    float4 field = field_texture.SampleLevel(field_sampler, uv, 0.0);
    float opacity = saturate(field.a);
    float absorbed = 1.0 - pow(1.0 - min(opacity, 0.9999), thickness);
    float3 emitted = opacity > 0.0001 ? field.rgb * (absorbed / opacity) : field.rgb * thickness;
    light += transmittance * emitted;
    transmittance *= 1.0 - absorbed;
    if (transmittance < 0.001) return float4(light, 0.0);
  }
  return float4(light, transmittance);
}

// The four directions of an upper probe that split direction `direction` of this cascade.
float4 upper_split(int2 probe, int direction, int upper_side) {
  float4 sum = float4(0.0, 0.0, 0.0, 0.0);
  for (int k = 0; k < 4; k++) {
    int split = direction * 4 + k;
    int2 texel = probe * upper_side + int2(split % upper_side, split / upper_side);
    sum += upper_texture.Load(int3(min(texel, int2(target_size) - 1), 0));
  }
  return sum * 0.25;
}

float4 fragment_main(Fragment_Input input) : SV_Target {
  int side = int(probe_spacing + 0.5);
  int2 texel = int2(floor(input.position.xy));
  int2 probe = texel / side;
  int2 local = texel - probe * side;
  int direction = local.y * side + local.x;
  float angle = (float(direction) + 0.5) * TAU / float(side * side);
  float2 ray = float2(cos(angle), sin(angle));
  float2 origin = probe_offset + float2(probe) * (probe_spacing * texel_pixels);
  float near = interval_start * field_texel;
  float far = near + interval_length * field_texel;
  int steps = int(max(march_steps, 1.0));
  float2 start = origin + ray * near;
  if (is_top > 0.5) return march(start, origin + ray * far, steps);

  // The upper grid's full probes (a partial block at the far edge holds only some directions).
  int upper_side = side * 2;
  float upper_spacing = float(upper_side) * texel_pixels;
  int2 last = max(int2(target_size) / upper_side - 1, int2(0, 0));
  float2 at = (origin - upper_probe_offset) / upper_spacing;
  int2 first = int2(floor(at));
  float2 w = at - floor(at);
  float4 result = float4(0.0, 0.0, 0.0, 0.0);
  for (int corner = 0; corner < 4; corner++) {
    int2 next = int2(corner & 1, corner >> 1);
    float weight = (next.x == 1 ? w.x : 1.0 - w.x) * (next.y == 1 ? w.y : 1.0 - w.y);
    int2 upper = clamp(first + next, int2(0, 0), last);
    float2 upper_origin = upper_probe_offset + float2(upper) * upper_spacing;
    float4 here = march(start, upper_origin + ray * far, steps);
    float4 beyond = upper_split(upper, direction, upper_side);
    result += weight * float4(here.rgb + here.a * beyond.rgb, here.a * beyond.a);
  }
  return result;
}
)",
};

// The lit scene: its colour × (the light arriving at the pixel × gain + the sky). The light is the
// mean over the directions of cascade 0's probes, interpolated between the four probes around the
// pixel (probe_offset in probes, 2 × texel_pixels framebuffer pixels apart).
constexpr std::string_view RADIANCE_RESOLVE_PIECES[] = {
    R"(
cbuffer Uniforms : register(b0) {
  float4x4 proj;
  float2 half_scene_size;
  float2 scene_size;
  float probe_spacing;
  float gain;
  float2 probe_offset;
  float3 sky;
  float texel_pixels;
};
Texture2D<float4> scene_texture : register(t0);
Texture2D<float4> cascade_texture : register(t1);
SamplerState cascade_sampler : register(s2);
)",
    TEXT_BG_INPUT,
    FULL_TARGET_VERTEX_STAGE,
    R"(
float3 probe_light(int2 probe, int side, int2 probes, int2 size) {
  probe = clamp(probe, int2(0, 0), max(probes - 1, int2(0, 0)));
  // Two by two directions: one filtered sample between the four texels' centres is their mean.
  if (side == 2) {
    float2 uv = (float2(probe * 2) + 1.0) / float2(size);
    return cascade_texture.SampleLevel(cascade_sampler, uv, 0.0).rgb;
  }
  float3 sum = float3(0.0, 0.0, 0.0);
  for (int k = 0; k < side * side; k++) {
    int2 texel = min(probe * side + int2(k % side, k / side), size - 1);
    sum += cascade_texture.Load(int3(texel, 0)).rgb;
  }
  return sum / float(side * side);
}

float4 fragment_main(Fragment_Input input) : SV_Target {
  float2 fb = input.tex * scene_size;
  int2 pixel = min(int2(floor(fb)), int2(scene_size) - 1);
  float4 scene = scene_texture.Load(int3(pixel, 0));

  uint width, height;
  cascade_texture.GetDimensions(width, height);
  int2 size = int2(width, height);
  int side = int(probe_spacing + 0.5);
  int2 probes = size / side;
  float2 at = fb / (probe_spacing * texel_pixels) - probe_offset;
  int2 first = int2(floor(at));
  float2 w = at - floor(at);
  float3 light = float3(0.0, 0.0, 0.0);
  for (int corner = 0; corner < 4; corner++) {
    int2 next = int2(corner & 1, corner >> 1);
    float weight = (next.x == 1 ? w.x : 1.0 - w.x) * (next.y == 1 ? w.y : 1.0 - w.y);
    light += weight * probe_light(first + next, side, probes, size);
  }
  return float4(scene.rgb * (light * gain + sky), scene.a);
}
)",
};

struct Builtin_Row {
  std::string_view name;
  std::span<const std::string_view> pieces;
};
constexpr Builtin_Row BUILTINS[BUILTIN_SHADER_COUNT] = {
    {"textured quad", TEXTURED_QUAD_PIECES}, {"render-target quad", RENDER_TARGET_QUAD_PIECES},
    {"nine-slice panel", PANEL_PIECES},      {"text", TEXT_PIECES},
    {"fog", FOG_PIECES},                     {"chunk", CHUNK_PIECES},
    {"line", LINE_PIECES},                   {"radiance cascade", RADIANCE_CASCADE_PIECES},
    {"radiance resolve", RADIANCE_RESOLVE_PIECES},
};

}  // namespace

std::string_view builtin_shader_source(Builtin_Shader which) {
  static const auto texts = [] {
    std::array<std::string, BUILTIN_SHADER_COUNT> joined;
    for (int i = 0; i < BUILTIN_SHADER_COUNT; i++) {
      for (std::string_view piece : BUILTINS[i].pieces) joined[static_cast<size_t>(i)] += piece;
    }
    return joined;
  }();
  return texts[static_cast<size_t>(which)];
}

std::string_view builtin_shader_name(Builtin_Shader which) { return BUILTINS[static_cast<int>(which)].name; }
