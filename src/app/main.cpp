#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/program.h"
#include "util/process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A closed standard descriptor would be taken by the next descriptor opened (the event loop's
// own eventfd, epoll and timer), and console output would go there. Each closed one is opened
// on /dev/null instead, before anything else opens a descriptor.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free number is this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  const int code = Halvorn::Client::Program::Main(argc, argv);
  // A tool of abandoned work may not have been killed yet (its run ends it on a pool thread,
  // which the process does not wait for): its tree ends here, and no further tool starts.
  Halvorn::Client::Util::Proc::EndAllRuns();
  // Work that a cancellation or a time limit abandoned may still be running on the pools
  // (a killed tool being reaped, a handshake winding down). exit() would destroy the
  // static objects that work reads (compiled patterns, OpenSSL's tables, built-in lists)
  // under its feet, so the process ends here without destructors once everything the
  // user sees is written. Only the two output streams are flushed: a reader thread may
  // still hold standard input's lock, blocked at a question that Ctrl+C left unanswered.
  std::cout.flush();  // the C++ streams write through to stdio's own
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that would run at exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}
