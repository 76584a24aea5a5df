#pragma once
// A temporary game root: a fresh directory with data/ and logs/, set as the game root while the
// object lives; the previous root is restored and the directory removed afterwards.
#include <string>

class Temporary_Game_Root {
 public:
  Temporary_Game_Root();
  ~Temporary_Game_Root();
  Temporary_Game_Root(const Temporary_Game_Root&) = delete;
  Temporary_Game_Root& operator=(const Temporary_Game_Root&) = delete;

  const std::string& root() const { return root_; }
  // Copies the repository's default game data (data/ at the repository root) into this root's
  // data folder, as the run scripts give it to the programs.
  void add_default_data() const;
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

 private:
  std::string root_;
  std::string saved_root_;  // empty: the paths were not initialised before
};

// The repository's default game data folder.
std::string default_data_directory();
// Copies every entry of the default data into `game_root`/data; false (and a test failure) when a
// copy fails. A copy, not a link, so that nothing a program writes reaches the repository.
bool copy_default_data(const std::string& game_root);
