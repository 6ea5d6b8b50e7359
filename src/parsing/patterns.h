#pragma once
// The program's fixed regular expressions, each compiled once on first use and
// shared by every thread. Matching keeps its working state per call.
//
// Semantics every user relies on: `\d` and `\s` are Unicode classes, `.` is
// anything but a line feed, `^` is the start of the whole text and `$` its end
// or just before a final line feed. Text that is not valid UTF-8 never makes a
// match fail with an error: the invalid bytes simply match nothing.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace Halvorn::Client::Parsing::Patterns {

enum class PatternId {
  DurationRegex,
  MacArpRegex,
  WindowsArpHeaderRegex,
  NetshHeaderRegex,
  ReplyLineRegex,
  ReplyRegex,
  SummaryRegex,
  BandRegex,
  PercentRegex,
  NumberRegex,
  MacChannelRegex,
  DbmRegex,
};

inline constexpr std::size_t PatternCount = 12;

// Short aliases so callers can write Patterns::MacArpRegex.
inline constexpr PatternId DurationRegex = PatternId::DurationRegex;
inline constexpr PatternId MacArpRegex = PatternId::MacArpRegex;
inline constexpr PatternId WindowsArpHeaderRegex = PatternId::WindowsArpHeaderRegex;
inline constexpr PatternId NetshHeaderRegex = PatternId::NetshHeaderRegex;
inline constexpr PatternId ReplyLineRegex = PatternId::ReplyLineRegex;
inline constexpr PatternId ReplyRegex = PatternId::ReplyRegex;
inline constexpr PatternId SummaryRegex = PatternId::SummaryRegex;
inline constexpr PatternId BandRegex = PatternId::BandRegex;
inline constexpr PatternId PercentRegex = PatternId::PercentRegex;
inline constexpr PatternId NumberRegex = PatternId::NumberRegex;
inline constexpr PatternId MacChannelRegex = PatternId::MacChannelRegex;
inline constexpr PatternId DbmRegex = PatternId::DbmRegex;

// The pattern's source text, exactly as compiled.
std::string_view Source(PatternId id);

// One successful match. Group texts are views into the subject text, so the
// subject must outlive the match.
class MatchResult {
 public:
  MatchResult(PatternId id, std::string_view subject,
              std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans);

  // The whole match.
  std::string_view Value() const;
  // Byte offset of the match in the subject, and one past its end.
  std::size_t Position() const;
  std::size_t End() const;

  // Number of capture groups of the pattern (not counting the whole match).
  std::size_t GroupCount() const;

  // A group by number (0 is the whole match) or by name. A group that took
  // no part in the match, or that does not exist, is absent.
  std::optional<std::string_view> Group(std::size_t number) const;
  std::optional<std::string_view> Group(std::string_view name) const;

  // The group's text, or empty when it took no part.
  std::string_view GroupOrEmpty(std::size_t number) const;
  std::string_view GroupOrEmpty(std::string_view name) const;

 private:
  PatternId id_;
  std::string_view subject_;
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans_;
};

// The first (leftmost) match at or after byte offset `start`. A match that
// runs into the engine's backtracking limits counts as no match.
std::optional<MatchResult> Match(PatternId id, std::string_view text, std::size_t start = 0);

// All successive non-overlapping matches, in order. After an empty match the
// search moves on by one character.
std::vector<MatchResult> MatchAll(PatternId id, std::string_view text);

// Whether the text contains a match at all.
bool IsMatch(PatternId id, std::string_view text);

// Whether a match starts at the beginning of the text and covers all of it.
bool FullMatch(PatternId id, std::string_view text);

}  // namespace Halvorn::Client::Parsing::Patterns
