// Running a check in a forked child with a deadline, for the tests of the
// pool's behaviour across fork: a child that hangs is killed, so a
// regression fails instead of blocking the test run.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace native_test {

// Whether check returned true in a forked child before the deadline.
inline bool passes_in_child(bool (*check)(), std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const pid_t child = fork();
  if (child == 0) _exit(check() ? 0 : 1);
  if (child < 0) return false;
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace native_test
