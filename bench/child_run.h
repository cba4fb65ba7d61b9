// runChild: one measured child process for the benchmarks, so that each side of a comparison
// is timed and its peak memory taken on its own.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace measure {

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time together
  long maxRssKiB = 0;
  int status = 0;
};

// runChild starts `argv` in a child and waits for it, timing it and taking its peak memory.
inline Run runChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  Run r;
  rusage usage{};
  ::wait4(pid, &r.status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKiB = usage.ru_maxrss;
  for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
    r.cpuSeconds += double(t.tv_sec) + double(t.tv_usec) / 1e6;
  }
  return r;
}

}  // namespace measure
