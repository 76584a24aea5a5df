// Both built programs on the game's own data, as a fresh clone runs them: the server and the
// client each start from a copy of the repository's data folder, the client logs in to the
// server and draws the world around its camera, and neither names anything missing (a texture
// sheet, cell, animation, sound, default object or data file) nor writes a default object from
// the records' initialisers; the only file either adds to its data folder is the client's cloud
// noise cache.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/database_fixture.h"
#include "support/game_root_fixture.h"
#include "support/server_process/server_process.h"

namespace default_data_programs_test {
namespace {

namespace fs = std::filesystem;

constexpr double START_SECONDS = 120;  // a sanitizer build starts slowly
constexpr double DRAW_SECONDS = 120;
// Frames drawn after the first chunk around the camera became ready.
constexpr s64 FRAMES_AFTER_READY = 5;

// The lines of a program's output that report something missing or a default object written
// from the initialisers.
std::vector<std::string> missing_lines(const std::string& output) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(output)) {
    if (line.find("] Missing ") != std::string::npos || line.find("initializer defaults") != std::string::npos ||
        line.find("Invalid CDO") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Every file under a data folder, relative to it.
std::set<std::string> files_under(const std::string& folder) {
  std::set<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file()) files.insert(it->path().lexically_relative(folder).string());
  }
  return files;
}

// The highest frame number the client's log lines name (" frame=N"), from `from` on; -1 for none.
s64 last_frame(const std::string& output, size_t from = 0) {
  s64 last = -1;
  for (size_t at = output.find(" frame=", from); at != std::string::npos; at = output.find(" frame=", at + 1)) {
    size_t digits = at + 7;
    s64 n = 0;
    bool any = false;
    while (digits < output.size() && output[digits] >= '0' && output[digits] <= '9') {
      n = n * 10 + (output[digits++] - '0');
      any = true;
    }
    if (any && n > last) last = n;
  }
  return last;
}

class Default_Data_Programs : public Database_Test {};

TEST_F(Default_Data_Programs, ServerAndClientStartLogInAndDrawWithNothingMissing) {
  if (IsSkipped()) return;
  const std::set<std::string> repository_files = files_under(default_data_directory());
  ASSERT_FALSE(repository_files.empty());

  std::vector<std::string> server_environment = server_env(database_url());
  const int port = server_game_port(server_environment);
  Server_Process server(server_environment, {"--allow-empty-passwords"},
                        [](const std::string& root) { ASSERT_TRUE(copy_default_data(root)); });
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();

  Temporary_Game_Root preferences;
  const char* runtime_dir = getenv("XDG_RUNTIME_DIR");
  const char* display = getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "the client needs the test display";
  std::vector<std::string> client_environment = {
      std::string("DISPLAY=") + display, "HOME=" + preferences.root(), "XDG_DATA_HOME=" + preferences.root(),
      std::string("XDG_RUNTIME_DIR=") + (runtime_dir ? runtime_dir : "/tmp"),
      "QUORLS_LOCAL_SERVER_PORT=" + std::to_string(port),
      // The Vulkan loader unloads the driver before a sanitizer's leak check could name what it
      // left; the client program tests check leaks in their own process.
      "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
      // The music plays (paused) to SDL's disk driver, written nowhere.
      "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null",
      // The readiness and drawing lines waited for below are verbose ones.
      "QUORLS_LOG_LEVEL=verbose"};
  Server_Process client(Program_Binary{QUORLS_CLIENT_BINARY, "quorls"}, client_environment, {"--login", "alice"},
                        [](const std::string& root) {
                          ASSERT_TRUE(copy_default_data(root));
                          // The UI font, as scripts/run-client links it from the system's fonts.
                          const std::string font = root + "/data/fonts/Vollkorn/static/Vollkorn-Regular.ttf";
                          fs::create_directories(fs::path(font).parent_path());
                          fs::create_symlink("/usr/share/fonts/truetype/vollkorn/Vollkorn-Regular.ttf", font);
                        });
  ASSERT_TRUE(client.wait_for_output("Login accepted", START_SECONDS)) << client.output();
  // The chunks around the camera arrive; a few frames later every picture near it was drawn.
  ASSERT_TRUE(client.wait_for_output("client_ready_received", DRAW_SECONDS)) << client.output();
  const std::string at_ready = client.output();
  const s64 ready_frame = last_frame(at_ready, at_ready.find("client_ready_received"));
  ASSERT_GE(ready_frame, 0) << at_ready;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(DRAW_SECONDS);
  bool drawn = false;
  for (int poll = 0; poll < 2400 && !drawn && client.running() && std::chrono::steady_clock::now() < deadline; poll++) {
    drawn = last_frame(client.output()) >= ready_frame + FRAMES_AFTER_READY;
    if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(drawn) << client.output();

  client.signal(SIGTERM);
  EXPECT_EQ(client.wait_exit(30), 0) << client.output();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(30), 0) << server.output();

  EXPECT_EQ(joined(missing_lines(server.output())), "");
  EXPECT_EQ(joined(missing_lines(client.output())), "");
  for (const Server_Process* program : {&server, &client}) {
    std::set<std::string> added;
    for (const std::string& file : files_under(program->path("data"))) {
      if (!repository_files.count(file)) added.insert(file);
    }
    added.erase("textures/noise/3d_cloud_noise_r8_v2.tex");
    added.erase("fonts/Vollkorn/static/Vollkorn-Regular.ttf");
    EXPECT_TRUE(added.empty()) << program->path("data") << " gained " << *added.begin();
  }
}

}  // namespace
}  // namespace default_data_programs_test
