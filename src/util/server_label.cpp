/*
 * Parses the built-in default URL on the first call and keeps its host, empty if parsing fails.
 */
#include "util/server_label.h"

#include "util/url.h"
#include "build_config.h"

namespace Halvorn::Client::Util {

const std::string& ServerLabel() {
  static const std::string label = [] {
    auto url = ParseOptionUrl(Build::DefaultServer);
    return url ? url->Host : std::string();
  }();
  return label;
}

}  // namespace Halvorn::Client::Util
