// Pure functions over constant tables; see noise.h.
#include "game/world/noise.h"

#include <cmath>

// A macro lets the one list be expanded twice in the initialiser below, so the two halves cannot
// differ.
#define PERLIN_PERMUTATION                                                                        \
  151, 160, 137, 91, 90, 15, 131, 13, 201, 95, 96, 53, 194, 233, 7, 225, 140, 36, 103, 30, 69,    \
      142, 8, 99, 37, 240, 21, 10, 23, 190, 6, 148, 247, 120, 234, 75, 0, 26, 197, 62, 94, 252,   \
      219, 203, 117, 35, 11, 32, 57, 177, 33, 88, 237, 149, 56, 87, 174, 20, 125, 136, 171, 168,  \
      68, 175, 74, 165, 71, 134, 139, 48, 27, 166, 77, 146, 158, 231, 83, 111, 229, 122, 60, 211, \
      133, 230, 220, 105, 92, 41, 55, 46, 245, 40, 244, 102, 143, 54, 65, 25, 63, 161, 1, 216,    \
      80, 73, 209, 76, 132, 187, 208, 89, 18, 169, 200, 196, 135, 130, 116, 188, 159, 86, 164,    \
      100, 109, 198, 173, 186, 3, 64, 52, 217, 226, 250, 124, 123, 5, 202, 38, 147, 118, 126,     \
      255, 82, 85, 212, 207, 206, 59, 227, 47, 16, 58, 17, 182, 189, 28, 42, 223, 183, 170, 213,  \
      119, 248, 152, 2, 44, 154, 163, 70, 221, 153, 101, 155, 167, 43, 172, 9, 129, 22, 39, 253,  \
      19, 98, 108, 110, 79, 113, 224, 232, 178, 185, 112, 104, 218, 246, 97, 228, 251, 34, 242,   \
      193, 238, 210, 144, 12, 191, 179, 162, 241, 81, 51, 145, 235, 249, 14, 239, 107, 49, 192,   \
      214, 31, 181, 199, 106, 157, 184, 84, 204, 176, 115, 121, 50, 45, 127, 4, 150, 254, 138,    \
      236, 205, 93, 222, 114, 67, 29, 24, 72, 243, 141, 128, 195, 78, 66, 215, 61, 156, 180

const u8 p[512] = {PERLIN_PERMUTATION, PERLIN_PERMUTATION};

namespace {

// Hashes the seed and then the salt, the prefix shared by every tile of one salt;
// world_tile_chance continues from this state with the coordinates.
constexpr u64 world_tile_chance_start(u64 salt) { return fnv1a64_u64(fnv1a64_u64(FNV1A64_OFFSET_BASIS, seed), salt); }

// The lattice cell of a coordinate: its floor in double precision, taken modulo 256. fmod is
// exact, so huge or negative values wrap like the low 8 bits of the integer; NaN and infinities
// fall into cell 0 instead of an undefined conversion.
struct Lattice {
  int cell;
  f32 fraction;
};
inline Lattice lattice(f32 v) {
  f64 floored = std::floor(static_cast<f64>(v));
  f64 wrapped = std::fmod(floored, 256.0);
  // NaN is the one value unequal to itself, and fmod of an infinity is NaN, so both take the 0
  // branch. Negative remainders wrap through the mask: -0.25 floors to -1, which becomes cell 255
  // with fraction 0.75.
  int cell = (wrapped == wrapped) ? static_cast<int>(wrapped) & 255 : 0;
  return {cell, v - static_cast<f32>(floored)};
}

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope at both ends, so neighbouring cells join
// without a crease. Regrouping the terms could change the rounding, and with it the terrain.
inline f32 fade(f32 t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
inline f32 lerp(f32 t, f32 a, f32 b) { return a + t * (b - a); }

// Matches grad3 with dz = 0, which is why the remaining cases of b are zero. For h = 5, a is dx
// and b is 0, and the set low bit negates a, giving -dx.
inline f32 grad2(int h, f32 dx, f32 dy) {
  int k = h & 15;
  f32 a = k < 8 ? dx : dy;
  f32 b = k < 4 ? dy : (k == 12 || k == 14) ? dx : 0.0f;
  return ((h & 1) == 0 ? a : -a) + ((h & 2) == 0 ? b : -b);
}

// The low four bits of h choose two of the three offsets, and bits 0 and 1 choose their signs. For
// h = 9 the result is -dy + dz.
inline f32 grad3(int h, f32 dx, f32 dy, f32 dz) {
  int k = h & 15;
  f32 a = k < 8 ? dx : dy;
  f32 b = k < 4 ? dy : (k == 12 || k == 14) ? dx : dz;
  return ((h & 1) == 0 ? a : -a) + ((h & 2) == 0 ? b : -b);
}

}  // namespace

// Entry 0 is only a filler: world_tile_chance computes salt 0 afresh and does not read it.
u64 world_tile_chance_h[WORLD_TILE_CHANCE_SALT_COUNT] = {
    0,
    world_tile_chance_start(1),
    world_tile_chance_start(2),
    world_tile_chance_start(3),
    world_tile_chance_start(4),
    world_tile_chance_start(5),
};

f32 noise(f32 x, f32 y, f32 z) {
  Lattice lx = lattice(x), ly = lattice(y), lz = lattice(z);
  int X = lx.cell, Y = ly.cell, Z = lz.cell;
  f32 fx = lx.fraction, fy = ly.fraction, fz = lz.fraction;
  f32 u = fade(fx), v = fade(fy), w = fade(fz);
  // Table values and cells are at most 255, so A reaches 510 and A + 1 reaches 511, the last index
  // of the doubled table. Wrapping is therefore unnecessary at every lookup.
  int A = p[X] + Y, AA = p[A] + Z, AB = p[A + 1] + Z;
  int B = p[X + 1] + Y, BA = p[B] + Z, BB = p[B + 1] + Z;
  // Blends the eight corner gradients along x, then y, then z. Each corner gets the offset from
  // itself to the point, hence the -1 on the far sides.
  return lerp(w,
              lerp(v, lerp(u, grad3(p[AA], fx, fy, fz), grad3(p[BA], fx - 1, fy, fz)),
                   lerp(u, grad3(p[AB], fx, fy - 1, fz), grad3(p[BB], fx - 1, fy - 1, fz))),
              lerp(v, lerp(u, grad3(p[AA + 1], fx, fy, fz - 1), grad3(p[BA + 1], fx - 1, fy, fz - 1)),
                   lerp(u, grad3(p[AB + 1], fx, fy - 1, fz - 1), grad3(p[BB + 1], fx - 1, fy - 1, fz - 1))));
}

f32 noise2(f32 x, f32 y) {
  Lattice lx = lattice(x), ly = lattice(y);
  f32 fx = lx.fraction, fy = ly.fraction;
  f32 u = fade(fx), v = fade(fy);
  int A = p[lx.cell] + ly.cell;
  int B = p[lx.cell + 1] + ly.cell;
  // With z = 0 the cell and the fade along z are both 0, so only the near face of the cube counts
  // and its hash reduces to p[p[A]].
  f32 g00 = grad2(p[p[A]], fx, fy);
  f32 g10 = grad2(p[p[B]], fx - 1, fy);
  f32 g01 = grad2(p[p[A + 1]], fx, fy - 1);
  f32 g11 = grad2(p[p[B + 1]], fx - 1, fy - 1);
  return lerp(v, lerp(u, g00, g10), lerp(u, g01, g11));
}

void noise2x4(const f32 xs[4], f32 y, f32 out[4]) {
  // The row's lattice and fade along y are shared by the four columns.
  Lattice ly = lattice(y);
  f32 fy = ly.fraction;
  f32 v = fade(fy);
  // The steps mirror noise2 operation for operation so that each column gives the same bits; a
  // change to either function must be made in both. The xs need not be adjacent, since each finds
  // its own cell.
  for (int i = 0; i < 4; ++i) {
    Lattice lx = lattice(xs[i]);
    f32 fx = lx.fraction;
    f32 u = fade(fx);
    int A = p[lx.cell] + ly.cell;
    int B = p[lx.cell + 1] + ly.cell;
    f32 g00 = grad2(p[p[A]], fx, fy);
    f32 g10 = grad2(p[p[B]], fx - 1, fy);
    f32 g01 = grad2(p[p[A + 1]], fx, fy - 1);
    f32 g11 = grad2(p[p[B + 1]], fx - 1, fy - 1);
    out[i] = lerp(v, lerp(u, g00, g10), lerp(u, g01, g11));
  }
}

void init_world_tile_chance() {
  for (u64 salt = 1; salt < WORLD_TILE_CHANCE_SALT_COUNT; ++salt) world_tile_chance_h[salt] = world_tile_chance_start(salt);
}

f32 world_tile_chance(world_tile tile, u64 salt) {
  // Salts outside the table hash from the seed directly: the same formula, no read past the end.
  u64 h = salt < WORLD_TILE_CHANCE_SALT_COUNT && salt != 0 ? world_tile_chance_h[salt] : world_tile_chance_start(salt);
  // Order matters: hashing x before y keeps tiles (1, 2) and (2, 1) on different inputs. Negative
  // coordinates enter as their two's-complement bits.
  h = fnv1a64_u64(h, static_cast<u64>(tile.x));
  h = fnv1a64_u64(h, static_cast<u64>(tile.y));
  // A float32 holds any 24-bit integer exactly and the scale is a power of two, so nothing rounds.
  // The largest result is 16777215 / 16777216, still below 1; keeping more bits could round up to
  // 1.
  return static_cast<f32>(h & 0xFFFFFF) * (1.0f / 16777216.0f);
}
