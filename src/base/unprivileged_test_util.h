// Test support: runs a piece of a test as an unprivileged user, for the permission rules that
// root bypasses. Tests only; single-threaded callers (it forks).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace base::testing_support {

// Runs `body` (returning an exit code; no test assertions inside) in a forked child, as uid and
// gid 65534 when the caller is root, else as the caller. Returns the child's exit code; 98 when
// it did not exit normally, 99 when it could not drop root.
template <typename Body>
int RunUnprivileged(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

}  // namespace base::testing_support
