#include "parsing/patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Halvorn::Client::Parsing::Patterns {

namespace {

struct PatternDef {
  std::string_view source;
  bool ignoreCase;
};

// Every backslash belongs to the pattern: these are raw strings.
constexpr std::array<PatternDef, PatternCount> Definitions{{
    {R"(^(?:(?<h>\d+)h)?(?:(?<m>\d+)m)?(?:(?<s>\d+)s)?$)", false},
    {R"(\((?<ip>[0-9a-fA-F:.]+)\) at (?<mac>\S+) on (?<if>\S+))", false},
    {R"(^\S.*\s---\s0x([0-9a-fA-F]+)\s*$)", false},
    {R"(^\S+\s+(\d+):\s)", false},
    {R"(bytes from .*?icmp_seq=(\d+).*?time[=<]([\d.]+) ?ms)", false},
    {R"(bytes from .*?time[=<]([\d.]+) ?ms)", false},
    {R"((\d+)\s+packets?\s+transmitted,\s+(\d+)\s+(?:packets?\s+)?received)", false},
    {R"(^\d+(?:[.,]\d+)?\s*GHz$)", true},
    {R"(^\d{1,3}\s*%$)", false},
    {R"(^\d+(?:[.,]\d+)?$)", false},
    {R"(^(?<ch>\d+)(?:\s*\((?<band>[\d.]+\s*GHz)?)?)", true},
    {R"((-?\d+)\s*dBm)", false},
}};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* ctx) const { pcre2_compile_context_free(ctx); }
};

struct Compiled {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  bool jit = false;
};

std::unique_ptr<pcre2_code, CodeDeleter> CompileOne(const PatternDef& def) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> ctx(pcre2_compile_context_create(nullptr));
  if (!ctx) throw std::bad_alloc();
  // `.` must stop only at a line feed and `$` may sit before a final line
  // feed, whatever newline convention the library was built with.
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (def.ignoreCase) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(def.source.data()), def.source.size(), options, &error,
                                   &offset, ctx.get());
  if (code == nullptr) {
    // Only a broken build gets here: the patterns are fixed.
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error, message.data(), message.size());
    throw std::logic_error("pattern failed to compile: " + std::string(reinterpret_cast<char*>(message.data())));
  }
  return std::unique_ptr<pcre2_code, CodeDeleter>(code);
}

const Compiled& Get(PatternId id) {
  static std::array<std::once_flag, PatternCount> once;
  static std::array<Compiled, PatternCount> compiled;
  const auto index = static_cast<std::size_t>(id);
  std::call_once(once.at(index), [index] {
    Compiled c;
    c.code = CompileOne(Definitions[index]);
    // The interpreter gives the same results, so a JIT failure (no JIT in
    // this build, or executable memory refused) is not an error.
    c.jit = pcre2_jit_compile(c.code.get(), PCRE2_JIT_COMPLETE) == 0;
    compiled[index] = std::move(c);
  });
  return compiled[index];
}

// The limits a match may run into; each one means "no match" to our users.
bool IsLimitError(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

struct RawMatch {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
  int rc = PCRE2_ERROR_NOMATCH;
};

RawMatch Run(const Compiled& c, std::string_view text, std::size_t start, uint32_t options) {
  RawMatch m;
  m.data.reset(pcre2_match_data_create_from_pattern(c.code.get(), nullptr));
  if (!m.data) throw std::bad_alloc();
  if (start > text.size()) return m;
  // The JIT fast path cannot take the anchoring options; pcre2_match then
  // falls back to the interpreter by itself.
  m.rc = pcre2_match(c.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options, m.data.get(),
                     nullptr);
  if (m.rc < 0 && m.rc != PCRE2_ERROR_NOMATCH && !IsLimitError(m.rc) && m.rc != PCRE2_ERROR_PARTIAL) {
    // Any other failure (for example no memory) is still not a match for
    // a tool-output parser; it has no better answer to give.
    m.rc = PCRE2_ERROR_NOMATCH;
  }
  if (m.rc < 0) m.rc = PCRE2_ERROR_NOMATCH;
  return m;
}

std::optional<MatchResult> ToResult(PatternId id, const Compiled& c, std::string_view text, const RawMatch& m) {
  if (m.rc < 0) return std::nullopt;
  uint32_t captures = 0;
  pcre2_pattern_info(c.code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data.get());
  const uint32_t pairs = pcre2_get_ovector_count(m.data.get());
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans(captures + 1);
  for (uint32_t i = 0; i <= captures && i < pairs; ++i) {
    // Groups beyond the returned count, and unset ones, did not take part.
    if (static_cast<int>(i) >= m.rc && i != 0) break;
    if (ov[2 * i] == PCRE2_UNSET) continue;
    spans[i] = std::make_pair(static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1]));
  }
  return MatchResult(id, text, std::move(spans));
}

std::size_t NextCharacter(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::string_view Source(PatternId id) { return Definitions.at(static_cast<std::size_t>(id)).source; }

MatchResult::MatchResult(PatternId id, std::string_view subject,
                         std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans)
    : id_(id), subject_(subject), spans_(std::move(spans)) {}

std::string_view MatchResult::Value() const { return GroupOrEmpty(std::size_t{0}); }

std::size_t MatchResult::Position() const { return spans_.empty() || !spans_[0] ? 0 : spans_[0]->first; }

std::size_t MatchResult::End() const { return spans_.empty() || !spans_[0] ? 0 : spans_[0]->second; }

std::size_t MatchResult::GroupCount() const { return spans_.empty() ? 0 : spans_.size() - 1; }

std::optional<std::string_view> MatchResult::Group(std::size_t number) const {
  if (number >= spans_.size() || !spans_[number]) return std::nullopt;
  const auto [begin, end] = *spans_[number];
  return subject_.substr(begin, end - begin);
}

std::optional<std::string_view> MatchResult::Group(std::string_view name) const {
  const std::string key(name);  // pcre2 wants a terminated name
  const int number = pcre2_substring_number_from_name(Get(id_).code.get(), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) return std::nullopt;
  return Group(static_cast<std::size_t>(number));
}

std::string_view MatchResult::GroupOrEmpty(std::size_t number) const {
  return Group(number).value_or(std::string_view{});
}

std::string_view MatchResult::GroupOrEmpty(std::string_view name) const {
  return Group(name).value_or(std::string_view{});
}

std::optional<MatchResult> Match(PatternId id, std::string_view text, std::size_t start) {
  const Compiled& c = Get(id);
  return ToResult(id, c, text, Run(c, text, start, 0));
}

std::vector<MatchResult> MatchAll(PatternId id, std::string_view text) {
  const Compiled& c = Get(id);
  std::vector<MatchResult> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto m = ToResult(id, c, text, Run(c, text, start, 0));
    if (!m) break;
    const std::size_t end = m->End();
    const bool empty = end == m->Position();
    out.push_back(std::move(*m));
    start = empty ? NextCharacter(text, end) : end;
  }
  return out;
}

bool IsMatch(PatternId id, std::string_view text) {
  const Compiled& c = Get(id);
  return Run(c, text, 0, 0).rc >= 0;
}

bool FullMatch(PatternId id, std::string_view text) {
  const Compiled& c = Get(id);
  return Run(c, text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED).rc >= 0;
}

}  // namespace Halvorn::Client::Parsing::Patterns
