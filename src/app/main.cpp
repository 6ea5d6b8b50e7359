#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/program.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  const int code = Halvorn::Client::Program::Main(argc, argv);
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
