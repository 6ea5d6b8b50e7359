#pragma once
// Builds the text form of small records: "Type { A = 1, B = x }", an absent
// member printing as nothing and a flag as "True" or "False".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/rtt_stats.h"

namespace Halvorn::Client::Parsing {

class RecordText {
 public:
  explicit RecordText(std::string_view type) : text_(type) { text_ += " { "; }

  RecordText& AddRaw(std::string_view name, std::string_view value) {
    if (!first_) text_ += ", ";
    first_ = false;
    text_ += name;
    text_ += " = ";
    text_ += value;
    return *this;
  }
  RecordText& Add(std::string_view name, const std::optional<std::string>& value) {
    return AddRaw(name, value ? std::string_view(*value) : std::string_view{});
  }
  RecordText& Add(std::string_view name, std::int64_t value) { return AddRaw(name, std::to_string(value)); }
  RecordText& Add(std::string_view name, const std::optional<std::int64_t>& value) {
    return AddRaw(name, value ? std::to_string(*value) : std::string{});
  }
  RecordText& AddDouble(std::string_view name, double value) { return AddRaw(name, Util::ShortestText(value)); }
  RecordText& AddFlag(std::string_view name, bool value) { return AddRaw(name, value ? "True" : "False"); }

  std::string Str() const { return text_ + " }"; }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace Halvorn::Client::Parsing
