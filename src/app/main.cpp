#include <fcntl.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "app/program.h"
#include "util/event_loop.h"
#include "util/process.h"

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
  // The run's Ctrl+C hook stays in force until the exit code is returned; ending the loop takes
  // its signal handling down, so from here a press waits, blocked, until the process has ended.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // Work that a cancellation or a time limit abandoned was cancelled as the run ended; here it
  // gets a moment to wind down (a killed tool being reaped, a socket closing), and what will not
  // end is destroyed, so that no coroutine runs while the statics are destroyed.
  Halvorn::Client::Util::EndLoop();
  // A tool whose run was destroyed before it could end it: its tree ends here.
  Halvorn::Client::Util::Proc::EndAllRuns();
  return code;
}
