// The shader manager: file shaders compiled once and then served from the cache without a
// session, the failing steps with their lines and error texts, the table's rules, built-in and
// single-stage sources, and the SPIR-V's bindings and matrix layout.
#include "engine/renderer/shader.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "shader_fixture.h"

namespace shader_test {

using shader_testing::PLAIN_SOURCE;
using shader_testing::Shader_World;
using shader_testing::TEXTURED_SOURCE;

// The first word of a SPIR-V module. Stored low byte first as 03 02 23 07, the form words_of puts
// back together.
constexpr u32 SPIRV_MAGIC = 0x07230203;

// Joins each four bytes, low byte first, into one word, so the result does not depend on the
// host's byte order. The division drops a tail of one to three bytes, and empty code gives an
// empty vector, so callers check for code before reading word 0.
std::vector<u32> words_of(const std::vector<u8>& code) {
  std::vector<u32> words(code.size() / 4);
  for (size_t i = 0; i < words.size(); i++) {
    // Each byte is widened to u32 before its shift. A plain u8 would promote to int, and a top
    // byte of 0x80 or more shifted by 24 would land in the sign bit.
    words[i] = u32(code[4 * i]) | u32(code[4 * i + 1]) << 8 | u32(code[4 * i + 2]) << 16 | u32(code[4 * i + 3]) << 24;
  }
  return words;
}

// What the SPIR-V says about its resources: the (set, binding) of each bound variable, and the
// matrix layout decorations of block members.
struct Spirv_Facts {
  // Each pair is (set, binding) in that order, so {1, 0} means set 1, binding 0.
  std::set<std::pair<u32, u32>> places;
  int row_major_members = 0;
  int col_major_members = 0;
  int entry_points = 0;
};

// Walks the instruction stream once and picks out entry points and decorations. A variable's set
// and its binding arrive as two separate instructions, so they are collected by variable id in two
// maps and joined after the walk. Operands are read at fixed offsets from an instruction's first
// word, so the code must be a whole, well-formed module.
Spirv_Facts read_spirv(const std::vector<u8>& code) {
  enum : u32 { OP_ENTRY_POINT = 15, OP_DECORATE = 71, OP_MEMBER_DECORATE = 72 };
  enum : u32 { ROW_MAJOR = 4, COL_MAJOR = 5, BINDING = 33, DESCRIPTOR_SET = 34 };
  const std::vector<u32> w = words_of(code);
  std::map<u32, u32> sets, bindings;
  Spirv_Facts facts;
  // A module starts with a header of five words, and instructions follow it. Code no longer than
  // the header skips the loop and leaves the facts at zero.
  for (size_t i = 5; i < w.size();) {
    // The first word holds the opcode in its low half and the instruction's length in words in its
    // high half. For example 0x00040047 is opcode 71, a decoration, four words long.
    const u32 op = w[i] & 0xFFFF, count = w[i] >> 16;
    // A length of zero would leave i where it is and loop forever.
    if (count == 0) break;
    if (op == OP_ENTRY_POINT) facts.entry_points++;
    // The words after the first are the target id, the decoration and its value, hence offsets 1,
    // 2 and 3.
    if (op == OP_DECORATE && w[i + 2] == DESCRIPTOR_SET) sets[w[i + 1]] = w[i + 3];
    if (op == OP_DECORATE && w[i + 2] == BINDING) bindings[w[i + 1]] = w[i + 3];
    // A member decoration carries the member's index at offset 2, which moves the decoration
    // itself to offset 3.
    if (op == OP_MEMBER_DECORATE && w[i + 3] == ROW_MAJOR) facts.row_major_members++;
    if (op == OP_MEMBER_DECORATE && w[i + 3] == COL_MAJOR) facts.col_major_members++;
    // The length includes the first word, so adding it lands on the next instruction.
    i += count;
  }
  // The join runs over the sets: a variable with a binding but no set is left out, and one with a
  // set but no binding is reported at binding 0.
  for (const auto& [id, set] : sets) facts.places.insert({set, bindings[id]});
  return facts;
}

using Shader_Test = Shader_World;

TEST_F(Shader_Test, ColdStartCompilesAndWritesTheCacheWarmStartCreatesNoSession) {
  write_source("textured_quad.hlsl", TEXTURED_SOURCE);
  write_source("panel.hlsl", PLAIN_SOURCE);
  // Holds copies of the records, so the comparison after the restart does not lean on pointers
  // handed out before it.
  std::map<std::string, Shader> cold;
  for (const char* name : {"textured_quad", "panel"}) {
    Shader* shader = get_or_init_shader(name);
    ASSERT_NE(shader, nullptr) << name;
    EXPECT_TRUE(shader->compiled);
    EXPECT_EQ(shader->target, SHADER_TARGET_SPIRV);
    EXPECT_EQ(shader->path, "data/shaders");
    ASSERT_FALSE(shader->vertex_code.empty());
    EXPECT_EQ(words_of(shader->vertex_code)[0], SPIRV_MAGIC);
    EXPECT_EQ(words_of(shader->fragment_code)[0], SPIRV_MAGIC);
    // Would catch one stage's code being stored for both.
    EXPECT_NE(shader->vertex_code, shader->fragment_code);
    EXPECT_TRUE(std::filesystem::is_regular_file(cache_file(std::string(name) + ".6.bin"))) << name;
    EXPECT_EQ(get_shader(name), shader);
    cold[name] = *shader;
  }
  EXPECT_EQ(shader_manager_sessions_created(), 1u) << "one session for the whole cold start";

  // Forgets the manager's state, including its session count, but leaves the temporary game root
  // alone. The cache files are what carries over to the second round.
  restart();
  log_.clear();
  for (const char* name : {"textured_quad", "panel"}) {
    Shader* shader = get_or_init_shader(name);
    ASSERT_NE(shader, nullptr) << name;
    EXPECT_TRUE(shader->compiled);
    EXPECT_EQ(shader->target, SHADER_TARGET_SPIRV);
    EXPECT_EQ(shader->vertex_code, cold[name].vertex_code);
    EXPECT_EQ(shader->fragment_code, cold[name].fragment_code);
  }
  EXPECT_EQ(shader_manager_sessions_created(), 0u) << "a warm start compiles nothing";
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(Shader_Test, CodeUsesTheRootSignatureRegistersAndRowMajorMatrices) {
  write_source("textured_quad.hlsl", TEXTURED_SOURCE);
  Shader* shader = get_or_init_shader("textured_quad");
  ASSERT_NE(shader, nullptr);
  const Spirv_Facts vertex = read_spirv(shader->vertex_code);
  const Spirv_Facts fragment = read_spirv(shader->fragment_code);
  // The source holds both entry points, yet each stage's code is a module with just its own.
  EXPECT_EQ(vertex.entry_points, 1);
  EXPECT_EQ(fragment.entry_points, 1);
  // The texture (t0) and the point-clamp sampler (s0) in the fragment stage, the uniform block
  // (b0) in the vertex stage; optimised code keeps no names, so places are compared.
  EXPECT_EQ(fragment.places, (std::set<std::pair<u32, u32>>{{1, 0}, {0, 1}}));
  // The sets are compared whole, so a texture or sampler turning up in the vertex stage would fail
  // here as well.
  EXPECT_EQ(vertex.places, (std::set<std::pair<u32, u32>>{{0, 0}}));
  // The compiler writes HLSL's row_major as SPIR-V's column-major decoration (its matrix
  // dimensions are swapped); without the prologue the member would be decorated RowMajor.
  EXPECT_EQ(vertex.col_major_members, 1);
  // The block has a single matrix, so one column-major decoration and no row-major one account for
  // it fully.
  EXPECT_EQ(vertex.row_major_members, 0);
}

// Each source has one valid entry point and lacks the other. The checks on both code vectors show
// that a failure in one stage leaves nothing behind from the stage that was fine.
TEST_F(Shader_Test, MissingEntryPointsFailWithTheirLineAsTheErrorText) {
  struct Case {
    const char* module;
    const char* source;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no_fragment", "float4 vertex_main(float3 p : POSITION) : SV_Position { return float4(p, 1); }\n",
       "Slang failed to find fragment entry point 'fragment_main' in 'no_fragment' (result: -2147467259)"},
      {"no_vertex", "float4 fragment_main() : SV_Target { return 1; }\n",
       "Slang failed to find vertex entry point 'vertex_main' in 'no_vertex' (result: -2147467259)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    write_source(std::string(c.module) + ".hlsl", c.source);
    log_.clear();
    Shader shader;
    shader.module_name = c.module;
    shader.vertex_entry = "vertex_main";
    shader.fragment_entry = "fragment_main";
    std::string error;
    EXPECT_FALSE(compile_shader(&shader, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(shader.compiled);
    EXPECT_TRUE(shader.vertex_code.empty());
    EXPECT_TRUE(shader.fragment_code.empty());
    // Counted before get_or_init_shader below, which tries the failed name again and may log the
    // same line once more.
    EXPECT_EQ(log_.count_containing(c.message), 1u);
    EXPECT_FALSE(std::filesystem::exists(cache_file(std::string(c.module) + ".6.bin")));
    EXPECT_EQ(get_or_init_shader(c.module), nullptr);
    EXPECT_EQ(get_shader(c.module), nullptr);
  }
}

TEST_F(Shader_Test, SyntaxErrorReturnsTheCompilerMessagesWithTheSourceLineNumbers) {
  write_source("broken.hlsl", "float4 vertex_main(float3 p : POSITION) : SV_Position {\n  return float4(p, 1)\n}\n" +
                                  std::string("float4 fragment_main() : SV_Target { return 1; }\n"));
  Shader shader;
  shader.module_name = "broken";
  shader.vertex_entry = "vertex_main";
  shader.fragment_entry = "fragment_main";
  std::string error;
  EXPECT_FALSE(compile_shader(&shader, &error));
  EXPECT_NE(error.find("broken.hlsl:3: error"), std::string::npos) << error;  // the missing ';' before line 3
  // The returned error is the very text that was logged under the heading, not a summary of it.
  EXPECT_EQ(log_.count_containing("[Slang] loadModule 'broken':\n" + error), 1u);
  EXPECT_EQ(log_.count_containing("Slang failed to load module: broken"), 1u);
  EXPECT_EQ(log_.count_containing("no diagnostics from compiler"), 0u);
}

TEST_F(Shader_Test, MissingSourceFileFailsWithoutDiagnostics) {
  // Writing an unrelated source makes data/shaders exist, so it is the file that is missing here
  // and not the folder.
  write_source("other.hlsl", PLAIN_SOURCE);
  Shader shader;
  shader.module_name = "absent";
  std::string error;
  EXPECT_FALSE(compile_shader(&shader, &error));
  // With no compiler messages to return, the error text is the failing step's own line.
  EXPECT_EQ(error, "Slang failed to load module: absent");
  const std::vector<std::string> texts = log_.texts();
  // Stops the test before the indexing below if a line is missing. The order matters too: the
  // diagnostics line comes before the failure line.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("[Slang] loadModule 'absent': no diagnostics from compiler"), std::string::npos);
  EXPECT_NE(texts[1].find("Slang failed to load module: absent"), std::string::npos);
}

TEST_F(Shader_Test, IncludesResolveBelowTheShaderFolder) {
  write_source("common/colour.hlsl", "float4 tint() { return float4(0, 1, 0, 1); }\n");
  write_source("tinted.hlsl",
               "#include \"common/colour.hlsl\"\n"
               "float4 vertex_main(float3 p : POSITION) : SV_Position { return float4(p, 1); }\n"
               "float4 fragment_main() : SV_Target { return tint(); }\n");
  // Both entry points are valid, so the unresolved include is the one reason for this shader to
  // fail.
  write_source("dangling.hlsl", "#include \"common/missing.hlsl\"\n" + PLAIN_SOURCE);
  EXPECT_NE(get_or_init_shader("tinted"), nullptr);
  EXPECT_EQ(get_or_init_shader("dangling"), nullptr);
  EXPECT_EQ(log_.count_containing("common/missing.hlsl"), 1u) << "named in the loadModule diagnostics";
}

TEST_F(Shader_Test, FailedNameIsCompiledAgainButAChangedFileIsReadOnlyAfterANewSession) {
  write_source("panel.hlsl", "this is not HLSL");
  EXPECT_EQ(get_or_init_shader("panel"), nullptr);
  write_source("panel.hlsl", PLAIN_SOURCE);
  log_.clear();
  EXPECT_EQ(get_or_init_shader("panel"), nullptr) << "compiled again from the text this session read";
  EXPECT_EQ(log_.count_containing("Slang failed to load module: panel"), 1u);
  // A new session reads the files from disk again, which the retry above did not.
  ASSERT_TRUE(shader_manager_recreate_session());
  Shader* shader = get_or_init_shader("panel");
  ASSERT_NE(shader, nullptr);
  EXPECT_TRUE(shader->compiled);
  // One session was made on demand by the first request and one by the call above; the failed
  // retry reused the first.
  EXPECT_EQ(shader_manager_sessions_created(), 2u);
}

TEST_F(Shader_Test, RecordThatFailedToRecompileIsReturnedAsIsWithoutCompiling) {
  write_source("panel.hlsl", PLAIN_SOURCE);
  Shader* shader = get_or_init_shader("panel");
  ASSERT_NE(shader, nullptr);
  // A hot reload with a broken file: the session is re-created and the record recompiled in place.
  write_source("panel.hlsl", "broken");
  // The new session also brings a new source revision. Under the old one the lookup could be
  // answered by the code cached from the first compile, and the broken file would go unnoticed.
  ASSERT_TRUE(shader_manager_recreate_session());
  std::string error;
  EXPECT_FALSE(compile_shader(shader, &error)) << "the changed revision misses the cache";
  EXPECT_FALSE(shader->compiled);
  EXPECT_TRUE(shader->vertex_code.empty());
  log_.clear();
  // A record already in the table is returned whatever its state. A name that has never compiled
  // has no record, so it gives null and is tried again on the next request.
  EXPECT_EQ(get_or_init_shader("panel"), shader);
  EXPECT_FALSE(shader->compiled);
  EXPECT_TRUE(log_.texts().empty()) << "nothing compiled";
}

TEST_F(Shader_Test, WithoutShaderFolderNothingIsCompiledFromFilesButBuiltInsCompile) {
  EXPECT_FALSE(shader_sources_available());
  EXPECT_EQ(get_or_init_shader("textured_quad"), nullptr);
  // The missing folder is noticed before a session is made, and it is not logged as an error.
  EXPECT_EQ(shader_manager_sessions_created(), 0u);
  EXPECT_TRUE(log_.texts().empty());

  Shader fallback;
  ASSERT_TRUE(init_fallback_shader(&fallback, "_fallback_textured_quad", TEXTURED_SOURCE));
  EXPECT_EQ(fallback.vertex_entry, "vertex_main");
  EXPECT_EQ(fallback.fragment_entry, "fragment_main");
  EXPECT_TRUE(fallback.compiled);
  EXPECT_EQ(fallback.target, SHADER_TARGET_SPIRV);
  EXPECT_EQ(read_spirv(fallback.vertex_code).col_major_members, 1) << "built-ins get the prologue too";
  EXPECT_EQ(shader_manager_sessions_created(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root_.path("cache"))) << "built-ins are never cached";
  // The built-in lives in the caller's record and is not entered in the table under its name.
  EXPECT_EQ(get_shader("_fallback_textured_quad"), nullptr);
}

TEST_F(Shader_Test, BuiltInSourceFailuresUseTheirOwnLinesAndNoErrorText) {
  struct Case {
    const char* source;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"not HLSL", "Slang failed to compile from embedded source: _fallback_panel"},
      {"float4 vertex_main(float3 p : POSITION) : SV_Position { return float4(p, 1); }\n",
       "Slang failed to find fragment entry point 'fragment_main' in '_fallback_panel' (result: -2147467259)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_.clear();
    Shader fallback;
    // Both cases use the same name. The second gets past the compile step to the entry point
    // lookup, so the text passed in decides the result and not the earlier failure.
    EXPECT_FALSE(init_fallback_shader(&fallback, "_fallback_panel", c.source));
    EXPECT_FALSE(fallback.compiled);
    EXPECT_EQ(log_.count_containing(c.line), 1u);
  }
}

TEST_F(Shader_Test, TableAliasesAndDeinitKeepRecordsWithoutCode) {
  write_source("render_target_quad_d3d12.hlsl", PLAIN_SOURCE);
  Shader* shader = get_or_init_shader("render_target_quad_d3d12");
  ASSERT_NE(shader, nullptr);
  // Puts a second name on the same record. No render_target_quad.hlsl is written, so the lookup
  // below can succeed through the alias alone.
  set_shader_table_alias("render_target_quad", shader);
  EXPECT_EQ(get_or_init_shader("render_target_quad"), shader);
  // Drops the compiled code but keeps the records at their addresses, so pointers held elsewhere
  // can still be read.
  deinit_shader_manager();
  EXPECT_EQ(get_shader("render_target_quad_d3d12"), shader);
  EXPECT_FALSE(shader->compiled);
  EXPECT_TRUE(shader->vertex_code.empty());
  EXPECT_TRUE(shader->fragment_code.empty());
}

TEST_F(Shader_Test, SingleStageShadersAreCachedAsArtifacts) {
  const std::string vertex_source = "float4 vs(float3 p : POSITION) : SV_Position { return float4(p, 1); }\n";
  const std::string fragment_source = "float4 fs() : SV_Target { return 1; }\n";
  const std::vector<u8> vertex = compile_single_stage_shader("_text_vert", vertex_source, "vs", SHADER_STAGE_VERTEX);
  const std::vector<u8> fragment =
      compile_single_stage_shader("_text_frag", fragment_source, "fs", SHADER_STAGE_FRAGMENT);
  ASSERT_FALSE(vertex.empty());
  ASSERT_FALSE(fragment.empty());
  EXPECT_EQ(read_spirv(vertex).entry_points, 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(cache_file("_text_vert.6.1.artifact")));
  EXPECT_TRUE(std::filesystem::is_regular_file(cache_file("_text_frag.6.5.artifact")));

  restart();
  // The same bytes come back from the artifact files with no session made, although the source is
  // passed in again.
  EXPECT_EQ(compile_single_stage_shader("_text_vert", vertex_source, "vs", SHADER_STAGE_VERTEX), vertex);
  EXPECT_EQ(compile_single_stage_shader("_text_frag", fragment_source, "fs", SHADER_STAGE_FRAGMENT), fragment);
  EXPECT_EQ(shader_manager_sessions_created(), 0u);
}

TEST_F(Shader_Test, SingleStageFailuresLogTheirLineAndReturnNothing) {
  struct Case {
    const char* source;
    const char* entry;
    u32 stage;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"float4 fs() : SV_Target { return 1 }\n", "fs", SHADER_STAGE_FRAGMENT, "Slang failed to compile from source: m"},
      {"float4 fs() : SV_Target { return 1; }\n", "other", SHADER_STAGE_FRAGMENT,
       "Slang: entry point 'other' not found in 'm'."},
      {"float4 fs() : SV_Target { return 1; }\n", "fs", 3, "Slang: entry point 'fs' not found in 'm'."},
  };
  // The last case names an entry point that exists but passes a stage it cannot be compiled for,
  // and gets the same line as an unknown name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_.clear();
    EXPECT_TRUE(compile_single_stage_shader("m", c.source, c.entry, c.stage).empty());
    EXPECT_EQ(log_.count_containing(c.line), 1u);
    EXPECT_EQ(log_.count_containing("no diagnostics"), 0u);
  }
  // Checked once after all the cases: none of the failures even created the cache folder.
  EXPECT_FALSE(std::filesystem::exists(root_.path("cache")));
}

// Tells apart no diagnostics, which log nothing, from empty diagnostics, which are logged and
// count as present.
TEST_F(Shader_Test, DiagnosticsLines) {
  struct Case {
    std::optional<std::string> diagnostics;
    bool had;
    const char* line;  // null: nothing logged
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, nullptr},
      {std::string(), true, "[Slang] link 'm': (empty diagnostics)"},
      {std::string("m.hlsl:1: warning: x\n"), true, "[Slang] link 'm':\nm.hlsl:1: warning: x\n"},
  };
  for (const Case& c : cases) {
    log_.clear();
    // Filled beforehand to show that the text is overwritten in every case, and emptied when there
    // are no diagnostics.
    std::string text = "stale";
    EXPECT_EQ(log_shader_diagnostics("link", "m", c.diagnostics, &text), c.had);
    EXPECT_EQ(text, c.diagnostics.value_or(""));
    const std::vector<std::string> texts = log_.texts();
    if (c.line) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NE(texts[0].find(c.line), std::string::npos) << texts[0];
    } else {
      EXPECT_TRUE(texts.empty());
    }
  }
}

TEST_F(Shader_Test, EditingAnySourceMissesTheCacheAfterANewSession) {
  write_source("panel.hlsl", PLAIN_SOURCE);
  write_source("fog.hlsl", PLAIN_SOURCE);
  Shader* panel = get_or_init_shader("panel");
  ASSERT_NE(panel, nullptr);
  const std::string entry_before = read_bytes(cache_file("panel.6.bin"));
  // The panel shader does not include fog.hlsl, so a miss shows that the key depends on other
  // sources in the folder too. The edit is a comment in that other file, so the panel's code
  // itself should not change.
  write_source("fog.hlsl", PLAIN_SOURCE + "// edited\n");
  ASSERT_TRUE(shader_manager_recreate_session());
  std::string error;
  ASSERT_TRUE(compile_shader(panel, &error)) << error;
  const std::string entry_after = read_bytes(cache_file("panel.6.bin"));
  // Compares bytes 8 to 15, where the entry keeps its key; the next check compares everything from
  // byte 16 on.
  EXPECT_NE(entry_after.substr(8, 8), entry_before.substr(8, 8)) << "compiled again and stored under the new key";
  EXPECT_EQ(entry_after.substr(16), entry_before.substr(16)) << "same code";
}

}  // namespace shader_test
