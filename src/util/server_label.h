#pragma once
// The check server as a target name (ping and traceroute targets, the summary's message when
// the server cannot be reached): the default server's host, whatever --server says.
#include <string>

namespace Halvorn::Client::Util {

const std::string& ServerLabel();

}  // namespace Halvorn::Client::Util
