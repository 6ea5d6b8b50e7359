// The test programs' main: the tests, then the end of the event loop, so that work a test left
// behind is cancelled and destroyed before the statics it may use are.
#include <gmock/gmock.h>

#include "util/event_loop.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int code = RUN_ALL_TESTS();
  Halvorn::Client::Util::EndLoop();
  return code;
}
