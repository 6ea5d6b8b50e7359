#pragma once
// Checks of the header values the client sends.
#include <optional>
#include <string_view>
#include <vector>

namespace Halvorn::Client::Api {

// A character of an HTTP token (RFC 9110 tchar).
bool IsTokenChar(unsigned char c);

// A field value that is safe to send: no CR, LF, NUL or other control character (horizontal
// tab allowed), no leading or trailing white space.
bool IsSafeHeaderValue(std::string_view value);

// A User-Agent product list: product *( RWS ( product / comment ) ), where a product is
// token ["/" token] and a comment is "(" ... ")" with nesting and quoted pairs.
bool IsProductList(std::string_view value);

// The products and comments of a product list ("nginx/1.22", "(Debian)"), in order; empty when
// the text is no product list.
std::optional<std::vector<std::string_view>> ProductTokens(std::string_view value);

}  // namespace Halvorn::Client::Api
