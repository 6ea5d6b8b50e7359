/*
 * Turns texts, step results and findings into sanitised, optionally coloured lines and hands them
 * to the terminal. Text is cleaned before the lock is taken, and the lock covers one write; a
 * finding or box takes it once per line, so another writer can come between its lines. The mutex
 * is not recursive, so WriteLine must not be called while it is held. Colour and interactivity are
 * settled in the constructor, but the width is read again for each layout.
 */
#include "console/ui.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace Halvorn::Client::ConsoleUi {
namespace {

constexpr std::string_view Esc = "\x1B[";
constexpr std::string_view Reset = "\x1B[0m";

// The presenter's own colour sequences, which WriteLine lets through.
constexpr std::array<std::string_view, 7> OwnSequences = {"\x1B[0m",  "\x1B[1m",  "\x1B[2m", "\x1B[31m",
                                                          "\x1B[32m", "\x1B[33m", "\x1B[36m"};

// Sanitises text but keeps the presenter's own colour sequences as they are.
std::string SanitizeKeepingColour(std::string_view text) {
  std::string out;
  std::size_t segment = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1B') {
      auto own = std::find_if(OwnSequences.begin(), OwnSequences.end(),
                              [&](std::string_view seq) { return text.substr(i).starts_with(seq); });
      if (own != OwnSequences.end()) {
        // The text before the sequence goes through Sanitize, the sequence itself is copied
        // untouched. An ESC that starts no known sequence stays in the segment and comes out as
        // U+FFFD.
        out += Sanitize(text.substr(segment, i - segment));
        out += *own;
        i += own->size();
        segment = i;
        continue;
      }
    }
    ++i;
  }
  out += Sanitize(text.substr(segment));
  return out;
}

std::string PadRight(std::string text, std::size_t columns) {
  std::size_t length = CodePoints(text);
  if (length < columns) text.append(columns - length, ' ');
  return text;
}

bool IsBlank(std::string_view text) { return Util::TrimAscii(text).empty(); }

}  // namespace

Ui::Ui(bool toStderr, bool interactive) : Ui(SystemTerminal(), toStderr, interactive) {}

Ui::Ui(std::shared_ptr<Terminal> terminal, bool toStderr, bool interactive)
    : terminal_(std::move(terminal)), toStderr_(toStderr) {
  // UTF-8 is the console's encoding on this platform already; nothing to switch.
  color_ = !toStderr_ && !terminal_->StdoutRedirected() && !terminal_->NoColor();
  interactive_ = interactive && !terminal_->StdinRedirected();
}

bool Ui::StdoutRedirected() const { return terminal_->StdoutRedirected(); }

std::string Ui::Color(std::string_view text, std::string_view code) const {
  // Cleaning comes before the codes are added, and happens without colour too. Text that is
  // already coloured would lose its ESC characters here, so coloured parts are joined side by
  // side, not nested.
  std::string clean = Sanitize(text);
  if (!color_) return clean;
  std::string out;
  out.reserve(clean.size() + code.size() + 8);
  out += Esc;
  out += code;
  out += 'm';
  out += clean;
  out += Reset;
  return out;
}

std::string Ui::Glyph(StepStatus status) const {
  switch (status) {
    case StepStatus::Ok: return Color("\u2713", GreenCode);
    case StepStatus::Warn: return Color("!", YellowCode);
    case StepStatus::Fail: return Color("\u2717", RedCode);
    default: return Color("-", DimCode);
  }
}

void Ui::WriteLocked(std::string_view text) { terminal_->Write(toStderr_, text); }

void Ui::WriteLine(std::string_view text) {
  std::string line = SanitizeKeepingColour(text);
  line += '\n';
  std::lock_guard lock(mutex_);
  WriteLocked(line);
}

void Ui::Banner(std::string_view version) {
  WriteLine();
  WriteLine(Bold("  ZelvraCheck") + Dim(std::string("  v") + std::string(version)));
  WriteLine(Dim("  Linevane by Zelvra"));
  WriteLine();
}

void Ui::Section(std::string_view title) {
  WriteLine();
  WriteLine(Bold(title));
}

std::vector<std::string> Ui::Wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  std::size_t limit = width > 0 ? static_cast<std::size_t>(width) : 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string line;
    std::size_t lineLength = 0;
    std::size_t pos = 0;
    while (pos <= part.size()) {
      std::size_t space = part.find(' ', pos);
      std::string_view word = part.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
      if (!word.empty()) {
        std::size_t wordLength = CodePoints(word);
        // The 1 is the joining space: at limit 10, "hello" and "world" need 5 + 1 + 5 = 11, so
        // "world" starts a new line. An empty line takes any word, however long.
        if (!line.empty() && lineLength + 1 + wordLength > limit) {
          lines.push_back(std::move(line));
          line.clear();
          lineLength = 0;
        }
        if (!line.empty()) {
          line += ' ';
          ++lineLength;
        }
        line += word;
        lineLength += wordLength;
      }
      if (space == std::string_view::npos) break;
      pos = space + 1;
    }
    // Pushed even when empty, so blank lines survive and the result has at least one element,
    // which WriteStep relies on when it calls front().
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Ui::WrapLines(std::string_view detail, int width) {
  if (detail.empty()) return {std::string()};
  // Detail lines are indented by 26, so a width of 80 wraps at 53 and a full line ends at 79, one
  // column short of the edge.
  return Wrap(detail, std::max(width - 27, 20));
}

void Ui::WriteStep(std::string_view name, StepStatus status, std::string_view detail) {
  std::vector<std::string> lines = WrapLines(Sanitize(detail), Width());
  std::string namePart = Sanitize(name, false);
  // A name of 22 or more columns is kept whole and gets one space, which shifts only the first
  // detail line to the right.
  if (CodePoints(namePart) < static_cast<std::size_t>(NamePad))
    namePart = PadRight(std::move(namePart), NamePad);
  else
    namePart += ' ';

  // The whole step is built first and goes out in one locked write, so its lines stay together.
  std::string text = "  " + Glyph(status) + " " + namePart + Dim(lines.front()) + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) text += std::string(StepIndent, ' ') + Dim(lines[i]) + "\n";
  std::lock_guard lock(mutex_);
  WriteLocked(text);
}

// Each label is 10 columns wide: with two spaces before and one after, the title starts after 13
// columns, in line with the details at FindingIndent. An absent severity equals none of the names
// and falls through to info.
std::string Ui::FindingLabel(std::optional<std::string_view> severity) const {
  if (severity == "problem") return Color("\u2717 Problem ", RedCode);
  if (severity == "warn") return Color("! Check   ", YellowCode);
  if (severity == "ok") return Color("\u2713 OK      ", GreenCode);
  return Color("i Info    ", CyanCode);
}

void Ui::WriteFinding(std::optional<std::string_view> severity, std::string_view title, std::string_view detail) {
  WriteLine("  " + FindingLabel(severity) + " " + Bold(Sanitize(title, false)));
  if (IsBlank(detail)) return;
  for (const std::string& line : Wrap(Sanitize(detail), std::max(Width() - 14, 40)))
    WriteLine(std::string(FindingIndent, ' ') + line);
}

void Ui::Box(std::string_view text) {
  std::string clean = Sanitize(text, false);
  std::string spaced;
  std::size_t i = 0;
  while (i < clean.size()) {
    std::size_t next = i + 1;
    while (next < clean.size() && (static_cast<unsigned char>(clean[next]) & 0xC0) == 0x80) ++next;
    if (!spaced.empty()) spaced += ' ';
    spaced.append(clean, i, next - i);
    i = next;
  }
  // Counted once: the bar is as long as the text, and the text may be long.
  const std::size_t columns = CodePoints(spaced) + 8;
  // For "AB12" the spaced text "A B 1 2" has 7 columns and the bar 15, which matches the 4 spaces
  // on either side of the text. Each bar character takes 3 bytes in UTF-8.
  std::string bar;
  bar.reserve(columns * 3);
  for (std::size_t k = 0; k < columns; ++k) bar += "\u2550";
  WriteLine();
  WriteLine("  " + Cyan(bar));
  WriteLine("  " + Cyan("    ") + Bold(spaced) + Cyan("    "));
  WriteLine("  " + Cyan(bar));
  WriteLine();
}

int Ui::Width() const {
  if (terminal_->StdoutRedirected()) return 100;
  auto columns = terminal_->WindowWidth();
  if (!columns || *columns <= 0) return 100;
  return std::clamp(*columns, 60, 120);
}

std::optional<std::string> Ui::Prompt(std::string_view question) {
  if (!interactive_) return std::nullopt;
  {
    std::string text = SanitizeKeepingColour(question);
    text += ' ';
    // The lock covers only the question; held during the read, it would block every other write
    // until the user answers.
    std::lock_guard lock(mutex_);
    WriteLocked(text);
  }
  // A Ctrl+C abandons the read while it blocks, and the program may then end and destroy the
  // Ui: the read keeps its own share of the terminal and touches nothing of the Ui after it.
  const std::shared_ptr<Terminal> terminal = terminal_;
  auto answer = terminal->ReadLine();
  if (!answer) return std::nullopt;
  return std::string(Util::TrimAscii(*answer));
}

bool Ui::Confirm(std::string_view question, bool defaultYes) {
  auto answer = Prompt(std::string(question) + (defaultYes ? " [Y/n]" : " [y/N]"));
  // No answer and an empty one both give the default. Otherwise only the first byte counts, so
  // "maybe" is a no even when the default is yes.
  if (!answer || answer->empty()) return defaultYes;
  return answer->front() == 'y' || answer->front() == 'Y';
}

void Ui::WaitForEnter() {
  if (!interactive_) return;
  WriteLine();
  Prompt(Dim("Press Enter to close."));
}

void Ui::Status(std::string_view text) {
  std::string clean = Sanitize(text, false);
  std::size_t length = CodePoints(clean);
  std::lock_guard lock(mutex_);
  // The carriage return goes back to the start of the line, and padding to the previous length
  // wipes the old tail: "abc" after "abcdef" is written with three trailing spaces.
  std::string line = "\r" + PadRight(clean, static_cast<std::size_t>(statusLength_));
  WriteLocked(line);
  statusLength_ = static_cast<int>(length);
}

void Ui::EndStatus() {
  std::lock_guard lock(mutex_);
  // Ends the line only when status text is standing on it, so a second call writes nothing.
  if (statusLength_ > 0) WriteLocked("\n");
  statusLength_ = 0;
}

}  // namespace Halvorn::Client::ConsoleUi
