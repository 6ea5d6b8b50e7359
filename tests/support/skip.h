#pragma once
// CTest counts a skipped case as a pass, so a case may skip only for a condition that the
// project's machines never have: not being root. That skip prints ZC_NOT_ROOT_MARK, which the
// tests' CMake hands CTest as SKIP_REGULAR_EXPRESSION, so CTest shows the case as skipped.
// Whatever the setup or the harness provides (the namespace harness and its peers, unbound,
// miniupnpd, strace, unshare, the packaged roots, ::1) is required: a case without it fails.
#include <unistd.h>

#include <gtest/gtest.h>

// Keep in step with ZC_NOT_ROOT_MARK in cmake/ZelvraTargets.cmake.
#define ZC_NOT_ROOT_MARK "zc-skipped-not-root"

#define ZC_SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (" ZC_NOT_ROOT_MARK ")"
