// The variables file over a temporary game root: the fog-of-war settings written with their
// built-in values and read back bit for bit, the loader's line rules (headers, comments, CRLF,
// unbound variables) with their two error lines, the value conversions of every variable kind,
// and a write that cannot replace the file.
#include "presentation/developer_tools/tuning_vars.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "engine/file_io.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace tuning_vars_test {

// A record with one variable of every kind and width class, and a member that is not one.
struct Sample {
  bool flag = false;
  s8 small = 0;
  u16 word = 0;
  s32 count = 0;
  u64 big = 0;
  f64 wide = 0;
  f32 narrow = 0;
  // The start values are not zero, so a reader that wrongly touches this member shows up:
  // OtherMembersAreNeitherReadNorWritten still expects x to be 3 afterwards.
  vec2 p = {3, 4};
};
// The name is taken from the member itself and its place from offsetof, so a row cannot drift from
// the struct when fields are moved. The type still has to be matched by hand.
#define SAMPLE_MEMBER(name, type) {#name, &type, offsetof(Sample, name), 0, nullptr, 0}
// The writer lists members in the order of this table; OtherMembersAreNeitherReadNorWritten
// expects flag, small, word, count and big one after another, so reordering the rows breaks that
// test.
const Member_Info sample_members[] = {
    SAMPLE_MEMBER(flag, type_info_bool), SAMPLE_MEMBER(small, type_info_s8),  SAMPLE_MEMBER(word, type_info_u16),
    SAMPLE_MEMBER(count, type_info_s32), SAMPLE_MEMBER(big, type_info_u64),   SAMPLE_MEMBER(wide, type_info_f64),
    SAMPLE_MEMBER(narrow, type_info_f32), SAMPLE_MEMBER(p, type_info_vec2),
};
#undef SAMPLE_MEMBER
// The result only points at sample_members, which lives as long as the program. The count comes
// from the table, so a new row is picked up without another edit here.
Type_Info make_sample_info() {
  Type_Info info{};
  info.name = "Sample";
  info.kind = Type_Kind::RECORD;
  info.size = sizeof(Sample);
  info.alignment = alignof(Sample);
  info.members = sample_members;
  info.member_count = static_cast<s64>(std::size(sample_members));
  return info;
}
const Type_Info sample_info = make_sample_info();

// ADD_FAILURE marks the test as failed but does not stop it, and a reference has to be returned,
// so an unknown name yields member 0. The record must therefore have at least one member.
const Member_Info& member_named(const Type_Info& info, std::string_view name) {
  for (s64 i = 0; i < info.member_count; i++) {
    if (name == info.members[i].name) return info.members[i];
  }
  ADD_FAILURE() << "no member " << name;
  return info.members[0];
}

// Every value has nine decimals, so a float that is not exact shows its rounding: 0.045f becomes
// 0.045000002. Header, ten scalars and the closing blank line make the twelve lines; the three
// colours in the folder's record get none.
const char* const BUILT_IN_FILE =
    "/FogOfWar\n"
    "scale 0.045000002\n"
    "coverage 0.280000001\n"
    "opacity 0.939999998\n"
    "edge_softness 0.340000004\n"
    "chunk_reveal_inset 128.000000000\n"
    "light_strength 0.319999993\n"
    "drift_speed 0.012000000\n"
    "perspective 1.000000000\n"
    "cloud_depth 0.439999998\n"
    "camera_height 0.980000019\n"
    "\n";

// The ten scalars as raw bits, for comparisons that must hold bit for bit.
std::vector<u32> scalar_bits(const FogOfWar& fog) {
  // Walks from scale through the next nine floats, so the ten scalars must stay adjacent in
  // FogOfWar with scale first. A field inserted between them would shift what is compared.
  const f32* first = &fog.scale;
  std::vector<u32> bits;
  // Comparing bits is stricter than comparing floats, where 0 and -0 would count as equal.
  for (s32 i = 0; i < 10; i++) bits.push_back(std::bit_cast<u32>(first[i]));
  return bits;
}

// The folder list is global, so each test swaps in an empty one, registers its own fog_ as folder
// 0 and puts the earlier list back at the end. Tests that add a folder of their own find it at the
// last index.
class Tuning_Vars : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = registered_folders;
    registered_folders = {};
    asset_fallback_reset();
    add_folder(&fog_);
  }
  void TearDown() override {
    // The list built by the test is freed before the saved one returns; the other way round, the
    // saved list would be the one freed.
    array_free(registered_folders);
    registered_folders = saved_;
    asset_fallback_reset();
  }
  // The ASSERT leaves only this helper; the calling test goes on, already marked as failed.
  void write_file(std::string_view text) { ASSERT_TRUE(write_entire_file(root_.path("data/variables.vars"), text)); }
  // ASSERT macros need a function returning void, so a failed read is reported with EXPECT and
  // whatever text was read is still returned.
  std::string read_file() {
    std::string text;
    EXPECT_TRUE(read_entire_file(root_.path("data/variables.vars"), &text));
    return text;
  }

  Temporary_Game_Root root_;
  FogOfWar fog_;
  Array<VariableFolder> saved_;
};

TEST_F(Tuning_Vars, TheFogFolderIsDescribedByItsRecord) {
  ASSERT_EQ(registered_folders.count, 1);
  const VariableFolder& folder = registered_folders[0];
  EXPECT_STREQ(folder.info.name, "FogOfWar");
  EXPECT_EQ(folder.data, &fog_);
  // The ten scalars and the three colours; the noise volume is not described.
  ASSERT_EQ(folder.info.member_count, 13);
  // The size is that of the whole record, including the noise volume that no member describes.
  EXPECT_EQ(folder.info.size, s64(sizeof(FogOfWar)));
  EXPECT_EQ(member_named(folder.info, "camera_height").offset, offsetof(FogOfWar, camera_height));
  EXPECT_EQ(member_named(folder.info, "volcol").offset, offsetof(FogOfWar, volcol));
  // Registration does not look for an earlier folder of the same record.
  add_folder(&fog_);
  EXPECT_EQ(registered_folders.count, 2);
}

TEST_F(Tuning_Vars, BuiltInValuesWriteTwelveLinesReadBackBitForBitAndSaveIdentically) {
  const std::vector<u32> built_in = scalar_bits(fog_);
  ASSERT_TRUE(write_vars_file());
  const std::string first = read_file();
  EXPECT_EQ(first, BUILT_IN_FILE);

  fog_ = FogOfWar{};
  // The first and the last scalar in the file are spoiled, so equal bits afterwards prove that
  // loading really wrote both ends. The other eight already hold their built-in values.
  fog_.scale = 7;
  fog_.camera_height = -1;
  Captured_Log log(NORMAL, false);
  load_vars_file();
  EXPECT_EQ(scalar_bits(fog_), built_in);
  EXPECT_TRUE(log.texts().empty());

  ASSERT_TRUE(write_vars_file());
  EXPECT_EQ(read_file(), first);
}

// The tolerance has two parts: 1e-9 for the nine written decimals and a relative 1e-7 for float
// precision. 1e-12 is written as zero and passes by the first part; -98765.4321 is allowed about
// 0.0099 by the second, slightly more than the 0.0078 between neighbouring floats of that size.
TEST_F(Tuning_Vars, SavedValuesComeBackWithinOneUnitOfTheNinthDecimal) {
  const f32 values[] = {123.456789f, -0.000123457f, 1e-12f, -98765.4321f, 0.5f};
  for (f32 value : values) {
    fog_.opacity = value;
    ASSERT_TRUE(write_vars_file());
    // 42 is far from every value in the list, so a load that did nothing would fail the
    // comparison.
    fog_.opacity = 42;
    load_vars_file();
    EXPECT_NEAR(fog_.opacity, value, 1e-9 + std::abs(value) * 1e-7) << value << "\n" << read_file();
  }
}

TEST_F(Tuning_Vars, MissingFileKeepsTheBuiltInValuesAndWarnsOnce) {
  const std::vector<u32> built_in = scalar_bits(fog_);
  Captured_Log log(NORMAL, false);
  load_vars_file();
  EXPECT_EQ(scalar_bits(fog_), built_in);
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.count_containing("Missing variables file 'data/variables.vars'; using fallback '<built-in defaults>'."), 1u);
}

TEST_F(Tuning_Vars, LineRules) {
  // The common tail of the unbound-variable error; each case puts "At line N" before it, which
  // also pins the line number.
  const std::string NO_FOLDER = " of the variables file. We saw a variable/value, but there's no bound folder.";
  struct Case {
    const char* name;
    std::string text;
    f32 scale;     // expected afterwards (built-in 0.045)
    f32 coverage;  // expected afterwards (built-in 0.28)
    std::vector<std::string> errors;  // each must appear in exactly one line; no other line
  };
  const Case cases[] = {
      {"empty file", "", 0.045f, 0.28f, {}},
      {"LF", "/FogOfWar\nscale 0.5\ncoverage 0.25\n", 0.5f, 0.25f, {}},
      {"CRLF", "/FogOfWar\r\nscale 0.5\r\ncoverage 0.25\r\n", 0.5f, 0.25f, {}},
      {"last line without LF", "/FogOfWar\r\nscale 0.5\r\ncoverage 0.25", 0.5f, 0.25f, {}},
      {"space before the name binds", "/ FogOfWar\nscale 0.5\n", 0.5f, 0.28f, {}},
      {"tab before the name binds", "/\tFogOfWar\nscale 0.5\n", 0.5f, 0.28f, {}},
      {"space after the name is another folder", "/FogOfWar \nscale 0.5\n", 0.045f, 0.28f,
       {"[Content] Could not find the folder FogOfWar  among the registered folders.", "At line 2" + NO_FOLDER}},
      {"names are case-sensitive", "/fogofwar\nscale 0.5\n", 0.045f, 0.28f,
       {"Could not find the folder fogofwar among", "At line 2" + NO_FOLDER}},
      {"slash alone is an empty name", "/\nscale 0.5\n", 0.045f, 0.28f,
       {"Could not find the folder  among the registered folders.", "At line 2" + NO_FOLDER}},
      {"variable before any header", "\n// note\nscale 0.5\n/FogOfWar\ncoverage 0.25\n", 0.045f, 0.25f,
       {"[Content] At line 3" + NO_FOLDER}},
      {"known header after an unknown one binds again", "/Nope\nscale 0.5\n/FogOfWar\ncoverage 0.25\n", 0.045f, 0.25f,
       {"Could not find the folder Nope among", "At line 2" + NO_FOLDER}},
      {"comment keeps the folder bound", "/FogOfWar\nscale 0.5\n// note\ncoverage 0.25\n", 0.5f, 0.25f, {}},
      {"several spaces before the value", "/FogOfWar\nscale     0.5\n", 0.5f, 0.28f, {}},
      {"text after the number", "/FogOfWar\nscale 0.5 was 0.045\n", 0.5f, 0.28f, {}},
      {"later line wins", "/FogOfWar\nscale 0.5\nscale 0.75\n", 0.75f, 0.28f, {}},
      {"spaces line before the header", "   \n/FogOfWar\n   \nscale 0.5\n", 0.5f, 0.28f, {"At line 1" + NO_FOLDER}},
      {"unknown variable", "/FogOfWar\nfog_colour 0.5\nscale 0.5\n", 0.5f, 0.28f, {}},
      {"non-variable member", "/FogOfWar\nlightcol 1 2 3 4\nnoise 1\n", 0.045f, 0.28f, {}},
      {"no space: name without value, tab separator", "/FogOfWar\nscale\nscale\t0.5\ncoverage 0.25\n", 0.045f, 0.25f,
       {}},
      {"not a number", "/FogOfWar\nscale abc\n", 0.0f, 0.28f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the built-in values, so that no case sees what the one before it loaded.
    fog_ = FogOfWar{};
    write_file(c.text);
    Captured_Log log(NORMAL, false);
    load_vars_file();
    EXPECT_EQ(fog_.scale, c.scale);
    EXPECT_EQ(fog_.coverage, c.coverage);
    // No case names opacity, and lightcol is named only as a member that is not a variable, so
    // both must keep their built-in values whatever the text.
    EXPECT_EQ(fog_.opacity, 0.94f);
    EXPECT_EQ(fog_.lightcol.x, 0.0f);
    const std::vector<std::string> texts = log.texts();
    // The total is checked as well as each expected error, so an extra log line fails the case
    // too.
    EXPECT_EQ(texts.size(), c.errors.size());
    for (const std::string& error : c.errors) EXPECT_EQ(log.count_containing(error), 1u) << error;
  }
}

// Both folders share sample_info and so the name "Sample"; the header picks the later one, and the
// first record stays untouched.
TEST_F(Tuning_Vars, DuplicateFolderNamesBindTheLastRegistered) {
  Sample first, second;
  add_folder(sample_info, &first);
  add_folder(sample_info, &second);
  write_file("/Sample\ncount 5\n");
  load_vars_file();
  EXPECT_EQ(first.count, 0);
  EXPECT_EQ(second.count, 5);
}

TEST_F(Tuning_Vars, ValueConversionsRoundTripThroughTheWriter) {
  struct Case {
    const char* member;
    const char* value;
    const char* written;  // write_variable's line afterwards
  };
  // Integers are read up to the first character that does not fit and then cut to the member's
  // width: 300 in 8 bits is 300 - 256 = 44, and 99999999999 less 23 times 2^32 is 1215752191. For
  // a bool, the rows give true only for exactly "1" or "true"; a trailing space or CR makes it
  // false. Floats are written with nine decimals, doubles with seventeen.
  const Case cases[] = {
      {"flag", "1", "flag true\n"},
      {"flag", "true", "flag true\n"},
      {"flag", "True", "flag false\n"},
      {"flag", "true ", "flag false\n"},
      {"flag", "true\r", "flag false\n"},
      {"flag", "0", "flag false\n"},
      {"count", "-42xyz", "count -42\n"},
      {"count", " \t+7", "count 7\n"},
      {"count", "abc", "count 0\n"},
      {"count", "-", "count 0\n"},
      {"count", "99999999999", "count 1215752191\n"},  // truncated to 32 bits
      {"small", "300", "small 44\n"},
      {"small", "-1", "small -1\n"},
      {"word", "-1", "word 65535\n"},
      {"big", "-1", "big 18446744073709551615\n"},
      {"big", "99999999999999999999999", "big 200376420520689663\n"},  // wraps, no overflow
      {"narrow", "1.5e2", "narrow 150.000000000\n"},
      {"narrow", "-.25", "narrow -0.250000000\n"},
      {"narrow", "2.5e", "narrow 2.500000000\n"},
      {"narrow", "3.e1x", "narrow 30.000000000\n"},
      {"narrow", ".", "narrow 0.000000000\n"},
      {"narrow", "1e-999", "narrow 0.000000000\n"},
      {"narrow", "-1e999", "narrow -inf\n"},
      {"wide", "0.1", "wide 0.10000000149011612\n"},  // rounded to float, then widened
      {"wide", "-2", "wide -2.00000000000000000\n"},
  };
  Sample sample;
  add_folder(sample_info, &sample);
  // Fetched only after the folder is added, since the reference points into the list; nothing is
  // registered while it is in use.
  const VariableFolder& folder = registered_folders[registered_folders.count - 1];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " <- '" + c.value + "'");
    sample = Sample{};
    // Starts as true, so a row expecting "flag false" proves that the text was read as false and
    // not merely ignored.
    sample.flag = true;
    const Member_Info& member = member_named(sample_info, c.member);
    read_variables(folder, member, c.value);
    std::string line;
    ASSERT_TRUE(write_variable(&line, folder, member));
    EXPECT_EQ(line, c.written);
  }
}

TEST_F(Tuning_Vars, OtherMembersAreNeitherReadNorWritten) {
  Sample sample;
  add_folder(sample_info, &sample);
  const VariableFolder& folder = registered_folders[registered_folders.count - 1];
  const Member_Info& p = member_named(sample_info, "p");
  read_variables(folder, p, "9");
  EXPECT_EQ(sample.p.x, 3.0f);
  // Text already in the buffer shows that a refused member leaves it exactly as it was.
  std::string text = "kept";
  EXPECT_FALSE(write_variable(&text, folder, p));
  EXPECT_EQ(text, "kept");

  sample.count = -3;
  sample.flag = true;
  ASSERT_TRUE(write_vars_file());
  const std::string written = read_file();
  // The two leading newlines are the end of the fog folder's last variable and its closing blank
  // line, so this also checks that folders are written in the order of registration.
  EXPECT_NE(written.find("\n\n/Sample\nflag true\nsmall 0\nword 0\ncount -3\nbig 0\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("p "), std::string::npos);
}

TEST_F(Tuning_Vars, WriteFailsWhenTheFileCannotBeReplaced) {
  namespace fs = std::filesystem;
  write_file("old\n");
  Captured_Log log(NORMAL, false);
  // A read-only data folder stops nobody with root's rights, so then a directory stands where
  // the file would go instead.
  if (geteuid() != 0) {
    // Without write permission on the folder no entry can be created or renamed in it, although
    // the old file itself stays writable.
    ASSERT_EQ(chmod(root_.path("data").c_str(), 0555), 0);
    // EXPECT and not ASSERT, so that the permission is restored below even when this check fails.
    EXPECT_FALSE(write_vars_file());
    ASSERT_EQ(chmod(root_.path("data").c_str(), 0755), 0);
    EXPECT_EQ(read_file(), "old\n") << "a failed write leaves the old file whole";
  }
  // The old file has to go first, because create_directories cannot make a directory where a file
  // stands. The inner directory keeps the target from being empty, so it cannot simply be
  // replaced.
  fs::remove(root_.path("data/variables.vars"));
  fs::create_directories(root_.path("data/variables.vars/inside"));
  EXPECT_FALSE(write_vars_file());
  // With the folder gone the write must fail as well: the writer does not create it.
  fs::remove_all(root_.path("data"));
  EXPECT_FALSE(write_vars_file()) << "no data folder";
}

}  // namespace tuning_vars_test
