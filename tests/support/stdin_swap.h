// Moves the process's standard input (descriptor 0) aside for the lifetime
// of the object, so that a test can point it at a fixture file, or close
// it, for the calls it makes, and gives the original back afterwards.
// Tests run one at a time, so no other test sees the swap.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace tavix::test {

class StdinSwap {
 public:
  StdinSwap() : saved_(dup(STDIN_FILENO)) {}
  ~StdinSwap() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  StdinSwap(const StdinSwap&) = delete;
  StdinSwap& operator=(const StdinSwap&) = delete;

  // Points descriptor 0 at the start of the file at `path`; false when it
  // cannot be opened.
  bool from(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool ok = dup2(fd, STDIN_FILENO) == STDIN_FILENO;
    close(fd);
    return ok;
  }

  // Leaves the process without a standard input.
  void detach() { close(STDIN_FILENO); }

 private:
  int saved_;
};

}  // namespace tavix::test
