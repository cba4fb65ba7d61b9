// Writing a served tree: one writer at a time, and the staging folders that writers make their
// files in, on the tree's file system, before moving them into it.
#pragma once

#include <string>
#include <utility>

#include "agent/base/error.h"
#include "tools/tarnel-release/shared.h"

namespace release {

// HeldLock is an open file on which this process holds a lock; closing it lets the lock go.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& other) noexcept;
  HeldLock& operator=(HeldLock&&) = delete;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();

 private:
  int fd_;
};

// lockTree takes the lock of the tree `out`, the file .NAME.tarnel-lock beside it, which
// publish, promote and prune hold while they check the tree and change it, so that each sees
// the tree as the writer before it left it. While another writer holds it, lockTree says so
// and waits, or, when `wait` is false, fails at once. A killed writer's lock goes with it.
base::Result<HeldLock> lockTree(const std::string& out, bool wait, const Lines& say);

// stagingParent is the folder that staging folders for `out` are made in: `staging` when
// given, else the folder that holds OUT. It refuses a folder inside OUT, which the server
// serves, and one on another file system, from which nothing can be renamed into OUT.
base::Result<std::string> stagingParent(const std::string& out, const std::string& staging);

// Staging is a new folder in which a release is made before it moves into OUT. It is marked
// as a writer's of OUT, with a lock that lasts as long as the writer runs, and goes with
// everything in it when it goes.
class Staging {
 public:
  Staging(std::string path, HeldLock mark) : path_(std::move(path)), mark_(std::move(mark)) {}
  Staging(Staging&& other) noexcept
      : path_(std::exchange(other.path_, {})), mark_(std::move(other.mark_)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  HeldLock mark_;
};

// makeStaging makes a staging folder for `out` in `parent` (from stagingParent).
base::Result<Staging> makeStaging(const std::string& out, const std::string& parent);

// removeStaleStaging removes the staging folders in `parent` that writers of `out` left when
// they were killed, and says so in one line. It is called holding the tree's lock.
void removeStaleStaging(const std::string& out, const std::string& parent, const Lines& say);

}  // namespace release
