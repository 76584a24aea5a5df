#pragma once
// A real Subversion repository served by svnserve on 127.0.0.1 for the data stage's tests: a
// small data tree imported under "/quorls/run_tree/data", one account with a password, anonymous
// reading allowed or not. HOME points into the fixture's folder while it lives, so the client's
// own configuration folder is made there and never in the user's home.
#include <string>

#include "engine/base.h"
#include "pre_flight/child_process.h"

class Svn_Repository_Fixture {
 public:
  static constexpr const char* USER = "ann";
  static constexpr const char* PASSWORD = "correct horse \"battery\"";

  // anonymous_read: whether a check without credentials may read the repository.
  explicit Svn_Repository_Fixture(bool anonymous_read = true);
  ~Svn_Repository_Fixture();
  Svn_Repository_Fixture(const Svn_Repository_Fixture&) = delete;
  Svn_Repository_Fixture& operator=(const Svn_Repository_Fixture&) = delete;

  // False when svnadmin, the import or svnserve failed (the reason is in `error`).
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // "svn://127.0.0.1:<port>/quorls/run_tree/data"
  const std::string& url() const { return url_; }
  // The same folder through the file system (no server, no password): for the test's own setup.
  const std::string& file_url() const { return file_url_; }
  // A scratch folder of the fixture's own.
  const std::string& folder() const { return folder_; }
  // Commits one more revision (a new file) so existing working copies fall behind.
  bool commit_new_revision(const std::string& file_name);
  // Checks out the data into `target` through file_url (no password involved).
  bool checkout_directly(const std::string& target);

 private:
  bool run(std::initializer_list<std::string> arguments);

  bool ok_ = false;
  std::string error_;
  std::string folder_;
  std::string url_;
  std::string file_url_;
  std::string saved_home_;
  bool had_home_ = false;
  Child_Process server_;
};
