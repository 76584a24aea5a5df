// The on-disk shader cache: the source revision and the keys computed here by an independent
// FNV-1a 64, the file layouts, which entries are rejected (and which of those are logged), names
// that never reach a path, and the cache directory that cannot be made.
#include "engine/renderer/shader_cache.h"

#include <filesystem>
#include <functional>
#include <vector>

#include "engine/renderer/shader_compiler.h"
#include "shader_fixture.h"

namespace shader_cache_test {

using shader_testing::Shader_World;

// Takes the running hash as its first argument, so one call can continue where another stopped:
// hashing "ab" equals hashing "b" from the state left by "a". The loop variable is an unsigned
// char because a signed one would extend bytes from 0x80 up and spoil the upper bits of the xor.
u64 fnv(u64 h, const std::string& bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}
constexpr u64 BASIS = 0xcbf29ce484222325ull;

// Lowest byte first, whatever the host's own order: le(1, 4) gives 01 00 00 00. At most 8 bytes
// may be asked for, since a larger count would shift a u64 by 64 bits or more.
std::string le(u64 value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; i++) out.push_back(char((value >> (8 * i)) & 0xFF));
  return out;
}

// The revision from a sum of per-file hashes, as the format defines it.
u64 revision_from_sum(u64 sum) {
  // The sum itself is the starting state here, not BASIS. The compiler version is part of the
  // hashed text, so another compiler gives another revision even when the sources are unchanged.
  return fnv(sum, "sm_6_0" + le(1, 4) + le(3, 8) + std::string(shader_compiler_version()));
}

// A combined entry built by hand: header, then the two code blocks.
std::string combined_file(u64 key, const std::string& vertex, const std::string& fragment) {
  // The header takes 32 bytes: magic at 0, version at 4, key at 8, vertex length at 16, fragment
  // length at 24. With 20 and 24 bytes of code the file is 32 + 44 = 76 bytes, the size the damage
  // cases below count on.
  return "QRSC" + le(1, 4) + le(key, 8) + le(vertex.size(), 8) + le(fragment.size(), 8) + vertex + fragment;
}

// Without code arguments this gives an uncompiled shader that carries just the names, which is
// what a load needs as its target. The key covers names and not code, so such a shader finds the
// entry stored by a compiled one of the same name.
Shader shader_named(const std::string& module, std::vector<u8> vertex = {}, std::vector<u8> fragment = {}) {
  Shader s;
  s.path = "data/shaders";
  s.name = module;
  s.module_name = module;
  s.vertex_entry = "vertex_main";
  s.fragment_entry = "fragment_main";
  s.vertex_code = std::move(vertex);
  s.fragment_code = std::move(fragment);
  s.compiled = !s.vertex_code.empty() && !s.fragment_code.empty();
  return s;
}

// Neighbouring bytes differ, so a block that is shifted, cut or swapped with the other one does
// not compare equal. Values wrap after 255.
std::vector<u8> bytes_from(u8 first, size_t count) {
  std::vector<u8> out(count);
  for (size_t i = 0; i < count; i++) out[i] = u8(first + i);
  return out;
}

using Shader_Cache_Test = Shader_World;

TEST_F(Shader_Cache_Test, RevisionWithoutSourcesIsTheZeroSumContinued) {
  const u64 expected = revision_from_sum(0);
  EXPECT_EQ(shader_cache_current_revision(), expected) << "no data/shaders";
  std::filesystem::create_directories(root_.path("data/shaders/empty_folder"));
  // The revision is remembered after its first use. Without this call, here and before the last
  // check, the comparison would only see the value from the first one again.
  shader_cache_mark_revision_stale();
  EXPECT_EQ(shader_cache_current_revision(), expected) << "empty data/shaders";
  write_source("notes.txt", "not a shader");
  write_source("old.slang", "not ours either");
  shader_cache_mark_revision_stale();
  EXPECT_EQ(shader_cache_current_revision(), expected) << "only other extensions";
}

TEST_F(Shader_Cache_Test, RevisionSumsOneHashPerSourceFileOverItsBaseNameAndBytes) {
  write_source("panel.hlsl", "float4 a;");
  write_source("deep/er/text.v2.hlsl", "float4 b;");
  // Adding the per-file hashes makes the result independent of the order in which the folder is
  // walked. The folder "deep/er" does not enter the hash, and only the last extension is dropped,
  // so "text.v2.hlsl" counts as "text.v2".
  const u64 sum = fnv(BASIS, std::string("panel") + "float4 a;") + fnv(BASIS, std::string("text.v2") + "float4 b;");
  EXPECT_EQ(shader_cache_current_revision(), revision_from_sum(sum));
}

TEST_F(Shader_Cache_Test, RevisionIsKeptUntilMarkedStale) {
  write_source("panel.hlsl", "one");
  const u64 first = shader_cache_current_revision();
  write_source("panel.hlsl", "two");
  EXPECT_EQ(shader_cache_current_revision(), first);
  shader_cache_mark_revision_stale();
  EXPECT_NE(shader_cache_current_revision(), first);
}

// Each change starts from the same two files; the key of a shader not involved follows the
// revision of all sources.
TEST_F(Shader_Cache_Test, EveryKeyFollowsEveryHlslFileButNotItsFolder) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool key_changes;
  };
  // Captured by reference in the cases below, so it has to stay alive until the loop has run them
  // all.
  auto path = [this](const std::string& relative) { return root_.path("data/shaders/" + relative); };
  const std::vector<Case> cases = {
      {"edit another file", [&]() { write_source("fog.hlsl", "fog v2"); }, true},
      {"rename another file", [&]() { std::filesystem::rename(path("fog.hlsl"), path("mist.hlsl")); }, true},
      {"add a file", [&]() { write_source("lib/extra.hlsl", "x"); }, true},
      {"remove a file", [&]() { std::filesystem::remove(path("fog.hlsl")); }, true},
      {"move a file to a subfolder",
       [&]() {
         // A rename does not create the folder it moves into, so the folder has to exist first.
         std::filesystem::create_directories(path("effects"));
         std::filesystem::rename(path("fog.hlsl"), path("effects/fog.hlsl"));
       },
       false},
      {"add a file of another kind", [&]() { write_source("readme.md", "x"); }, false},
  };
  const Shader panel = shader_named("panel");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, such as mist.hlsl or lib/extra.hlsl, so that each change
    // is measured against the same two files.
    std::filesystem::remove_all(path(""));
    write_source("panel.hlsl", "panel v1");
    write_source("fog.hlsl", "fog v1");
    shader_cache_mark_revision_stale();
    const u64 before = shader_cache_key(panel);
    c.change();
    // Needed for both outcomes: with the old revision still held, the cases that expect a new key
    // would fail, and those that expect the same key would pass without testing anything.
    shader_cache_mark_revision_stale();
    EXPECT_EQ(shader_cache_key(panel) != before, c.key_changes);
  }
}

TEST_F(Shader_Cache_Test, CombinedKeyIsTheRevisionContinuedOverNamesAndTarget) {
  write_source("panel.hlsl", "x");
  const Shader panel = shader_named("panel");
  // The revision is the starting state, and the three names follow one another without separators
  // or lengths. The 6 ends the key as four bytes and also appears in the file name.
  const u64 expected = fnv(shader_cache_current_revision(), std::string("panelvertex_mainfragment_main") + le(6, 4));
  EXPECT_EQ(shader_cache_key(panel), expected);
  EXPECT_EQ(shader_cache_file_path(panel), root_.path("cache/shaders/panel.6.bin"));
}

TEST_F(Shader_Cache_Test, StoredEntryHasTheLayoutAndLoadsBack) {
  const Shader stored = shader_named("panel", bytes_from(1, 20), bytes_from(100, 24));
  shader_cache_store(stored);
  const std::string vertex(stored.vertex_code.begin(), stored.vertex_code.end());
  const std::string fragment(stored.fragment_code.begin(), stored.fragment_code.end());
  // Comparing with bytes built by hand pins the file layout. The load below could not show a
  // layout change that store and load both followed.
  EXPECT_EQ(read_bytes(cache_file("panel.6.bin")), combined_file(shader_cache_key(stored), vertex, fragment));
  Shader loaded = shader_named("panel");
  ASSERT_TRUE(shader_cache_load(&loaded));
  EXPECT_EQ(loaded.vertex_code, stored.vertex_code);
  EXPECT_EQ(loaded.fragment_code, stored.fragment_code);
  EXPECT_TRUE(loaded.compiled);
  EXPECT_EQ(loaded.target, SHADER_TARGET_SPIRV);
  EXPECT_TRUE(log_.texts().empty());
}

// Damaged entries: rejected, and only a length mismatch says so.
TEST_F(Shader_Cache_Test, DamagedCombinedEntriesAreRejectedAndOnlyLengthMismatchesLogged) {
  const std::string vertex(20, 'v');
  const std::string fragment(24, 'f');
  const Shader probe = shader_named("panel");
  const u64 key = shader_cache_key(probe);
  // One key serves every case, because no source changes during the test and the revision stays
  // the same.
  const std::string good = combined_file(key, vertex, fragment);  // 76 bytes
  struct Case {
    const char* name;
    std::string file;
    const char* logged;  // null: rejected silently
  };
  std::string bad_magic = good, bad_version = good;
  // Index 3 is the last letter of the magic, and index 4 is the low byte of the version, which
  // turns 1 into 2. The file length stays at 76, so the length check cannot be what rejects these
  // two.
  bad_magic[3] = 'X';
  bad_version[4] = 2;
  // 31 bytes is one short of the header, so there are no complete lengths to compare and nothing
  // is logged. At 40 bytes the header is whole and still promises 20 + 24 bytes of code, hence
  // "expected 76". The two empty-code cases move all 44 bytes into the other block, so their total
  // is right and the zero length alone rejects them.
  const std::vector<Case> cases = {
      {"cut to 31 bytes", good.substr(0, 31), nullptr},
      {"10 bytes short", good.substr(0, good.size() - 10),
       "Shader cache entry 'panel' is truncated (66 bytes, expected 76); recompiling."},
      {"10 bytes too long", good + std::string(10, 'x'),
       "Shader cache entry 'panel' is truncated (86 bytes, expected 76); recompiling."},
      {"sizes past the end", combined_file(key, vertex, fragment).substr(0, 40),
       "Shader cache entry 'panel' is truncated (40 bytes, expected 76); recompiling."},
      {"wrong magic", bad_magic, nullptr},
      {"wrong version", bad_version, nullptr},
      {"another key", combined_file(key + 1, vertex, fragment), nullptr},
      {"empty vertex code", combined_file(key, "", fragment + vertex), nullptr},
      {"empty fragment code", combined_file(key, vertex + fragment, ""), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(cache_file("panel.6.bin"), c.file);
    log_.clear();
    Shader loaded = shader_named("panel");
    EXPECT_FALSE(shader_cache_load(&loaded));
    EXPECT_FALSE(loaded.compiled);
    EXPECT_TRUE(loaded.vertex_code.empty());
    const std::vector<std::string> texts = log_.texts();
    if (c.logged) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NE(texts[0].find(c.logged), std::string::npos) << texts[0];
    } else {
      EXPECT_TRUE(texts.empty());
    }
  }
}

TEST_F(Shader_Cache_Test, ModuleNamesWithPathCharactersNeverTouchTheCombinedCache) {
  for (const std::string module : {"a:b", "a/b", "a\\b", ""}) {
    SCOPED_TRACE(module);
    // The shader has code in both stages, so the name is the only ground for not storing it.
    Shader shader = shader_named(module, bytes_from(1, 8), bytes_from(2, 8));
    shader_cache_store(shader);
    EXPECT_FALSE(std::filesystem::exists(root_.path("cache"))) << "nothing stored, no folder made";
  }
  // An entry that would match, put there by hand under the ':' name, is not read either.
  Shader colon = shader_named("a:b");
  write_bytes(cache_file("a:b.6.bin"), combined_file(shader_cache_key(colon), "vvvv", "ffff"));
  EXPECT_FALSE(shader_cache_load(&colon));
  Shader plain = shader_named("ab");
  write_bytes(cache_file("ab.6.bin"), combined_file(shader_cache_key(plain), "vvvv", "ffff"));
  EXPECT_TRUE(shader_cache_load(&plain)) << "the same entry under a plain name is read";
}

TEST_F(Shader_Cache_Test, ArtifactPathsAndKey) {
  EXPECT_EQ(shader_artifact_cache_path("_text_vert", 6, 1), root_.path("cache/shaders/_text_vert.6.1.artifact"));
  EXPECT_EQ(shader_artifact_cache_path("_text_frag", 6, 5), root_.path("cache/shaders/_text_frag.6.5.artifact"));
  for (const char* name : {"a/b", "a:b", "a\\b"}) EXPECT_EQ(shader_artifact_cache_path(name, 6, 1), "") << name;

  // An 8-byte length goes before each text. Without it "m" + "src" and "ms" + "rc" would both hash
  // as "msrc" and share a key.
  auto with_length = [](const std::string& s) { return le(s.size(), 8) + s; };
  const std::string options = "api=0;profile=sm_6_0;optimization=3";
  const u64 expected =
      fnv(BASIS, le(1, 4) + le(6, 4) + le(5, 4) + with_length("m") + with_length("src") + with_length("main") +
                     with_length(options) + with_length(std::string(shader_compiler_version())));
  EXPECT_EQ(shader_artifact_cache_key("m", "src", "main", options, 6, 5), expected);
  // Lengths keep the fields apart.
  EXPECT_NE(shader_artifact_cache_key("ms", "rc", "main", options, 6, 5), expected);
}

TEST_F(Shader_Cache_Test, ArtifactRoundTripAndDamagedArtifactsRejectedSilently) {
  const std::vector<u8> payload = bytes_from(7, 40);
  shader_artifact_cache_store("glyphs", 1234, 6, 5, payload);
  const std::string path = cache_file("glyphs.6.5.artifact");
  const std::string good = read_bytes(path);
  const std::string code(payload.begin(), payload.end());
  // This header is also 32 bytes: magic, version, key at 8, payload size at 16, payload hash at
  // 24. The hash starts from BASIS and covers the payload alone.
  EXPECT_EQ(good, "QRSA" + le(1, 4) + le(1234, 8) + le(40, 8) + le(fnv(BASIS, code), 8) + code);
  std::vector<u8> loaded;
  ASSERT_TRUE(shader_artifact_cache_load("glyphs", 1234, 6, 5, &loaded));
  EXPECT_EQ(loaded, payload);
  EXPECT_FALSE(shader_artifact_cache_load("glyphs", 1235, 6, 5, &loaded)) << "another key";
  EXPECT_FALSE(shader_artifact_cache_load("glyphs", 1234, 6, 1, &loaded)) << "another stage: another file";

  std::string altered = good, bad_magic = good, zero_size = good;
  // Offset 40 is the ninth payload byte, 15 before the change. Size and key still match, so only
  // the stored payload hash can expose it.
  altered[40] ^= 0x55;  // a payload byte: same length, other hash
  bad_magic[0] = 'X';
  for (int i = 16; i < 24; i++) zero_size[i] = 0;
  struct Case {
    const char* name;
    std::string file;
  };
  const std::vector<Case> cases = {{"altered payload of equal length", altered},
                                   {"cut to 31 bytes", good.substr(0, 31)},
                                   {"one byte short", good.substr(0, good.size() - 1)},
                                   {"one byte too long", good + "x"},
                                   {"wrong magic", bad_magic},
                                   {"zero payload size", zero_size}};
  log_.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.file);
    EXPECT_FALSE(shader_artifact_cache_load("glyphs", 1234, 6, 5, &loaded));
    // The vector held the 40 bytes of the good load earlier and the test never empties it itself,
    // so a rejected load has to clear its output.
    EXPECT_TRUE(loaded.empty());
  }
  EXPECT_TRUE(log_.texts().empty());

  shader_artifact_cache_store("a/b", 1, 6, 1, payload);
  shader_artifact_cache_store("empty", 1, 6, 1, {});
  // Counts every entry in the folder, so a file left over under another name would show up as
  // well.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.path("cache/shaders")), {}), 1)
      << "only the one artifact above";
}

TEST_F(Shader_Cache_Test, UnmakeableCacheFolderIsReportedOnceAndStoresStopButLoadsGoOn) {
  // A plain file named "cache" keeps the folder "cache/shaders" from being created.
  write_bytes(root_.path("cache"), "a file where the folder should be");
  const Shader first = shader_named("panel", bytes_from(1, 8), bytes_from(2, 8));
  const Shader second = shader_named("fog", bytes_from(3, 8), bytes_from(4, 8));
  shader_cache_store(first);
  shader_cache_store(second);
  shader_artifact_cache_store("glyphs", 1, 6, 1, bytes_from(5, 8));
  const std::string line = "Could not create the shader cache directory at '" + root_.path("cache/shaders") +
                           "'; shader caching is disabled.";
  // Three stores ran, two combined and one artifact, and a single line came out, so both kinds
  // share the state that turns storing off.
  EXPECT_EQ(log_.count_containing(line), 1u);
  EXPECT_EQ(log_.texts().size(), 1u);

  // The folder appears later in the run: stores stay off, loads read it.
  std::filesystem::remove(root_.path("cache"));
  // This write puts the folder in place. The store that follows therefore has somewhere to write,
  // and the missing panel.6.bin shows that storing stayed off after the first failure.
  write_bytes(cache_file("fog.6.bin"), combined_file(shader_cache_key(second), "vvvv", "ffff"));
  shader_cache_store(first);
  EXPECT_FALSE(std::filesystem::exists(cache_file("panel.6.bin")));
  Shader loaded = shader_named("fog");
  EXPECT_TRUE(shader_cache_load(&loaded));
  EXPECT_EQ(log_.texts().size(), 1u);
}

}  // namespace shader_cache_test
