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
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

 private:
  std::string root_;
  std::string saved_root_;  // empty: the paths were not initialised before
};
