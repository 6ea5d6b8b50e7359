// Fuzz target for the strict JSON reader: any input either reads or fails with JsonError, and
// whatever reads is written back and read again to the same value and the same text (after
// the first round, which may fill in defaults for fields that null made absent).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contract/json.h"
#include "contract/report.h"

namespace {

using namespace Halvorn::Contracts;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

template <class T>
void CheckTyped(std::string_view text) {
  std::optional<T> first;
  try {
    first = Read<T>(text);
  } catch (const JsonError&) {
    return;
  }
  if (!first) return;
  // A field made absent by null is left out on write and reads back as its default, so
  // the first round trip may fill defaults in; from then on the value and text are stable.
  const auto value = Read<T>(WriteCompact(*first));
  if (!value) Broken("typed compact output does not read back");
  const std::string compact = WriteCompact(*value);
  const auto again = Read<T>(compact);
  if (!again || !(*again == *value)) Broken("typed compact round trip");
  if (WriteCompact(*again) != compact) Broken("typed compact text is not stable");
  const auto fromIndented = Read<T>(WriteIndented(*value));
  if (!fromIndented || !(*fromIndented == *value)) Broken("typed indented round trip");
}

void CheckDocument(std::string_view text) {
  JsonValue value;
  try {
    value = ParseJson(text);
  } catch (const JsonError&) {
    return;
  }
  const std::string compact = WriteCompact(value);
  if (!(ParseJson(compact) == value)) Broken("document compact round trip");
  if (!(ParseJson(WriteIndented(value)) == value)) Broken("document indented round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDocument(text);
  CheckTyped<DiagnosticReport>(text);
  CheckTyped<ShareResponse>(text);
  CheckTyped<SiteCheckResponse>(text);
  CheckTyped<DnsProbeResult>(text);
  CheckTyped<ApiError>(text);
  if (size <= 64) {
    if (const auto t = Instant::Parse(text)) {
      if (Instant::Parse(t->Format()) != t) Broken("instant round trip");
    }
  }
  return 0;
}
