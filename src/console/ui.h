#pragma once
// The console presenter: the only console output path once a run has started.
// Every write is serialised under one lock: the loop writes during the run and main before and
// after it, but a question (Prompt) writes from the offload thread that reads the answer, and a
// Ctrl+C abandons that wait at once, so main's "Cancelled." can meet the question's text.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/step_line.h"
#include "console/sanitize.h"
#include "console/terminal.h"

namespace Halvorn::Client::ConsoleUi {

class Ui {
 public:
  // Colour codes (the text between ESC "[" and "m").
  static constexpr std::string_view BoldCode = "1";
  static constexpr std::string_view DimCode = "2";
  static constexpr std::string_view RedCode = "31";
  static constexpr std::string_view GreenCode = "32";
  static constexpr std::string_view YellowCode = "33";
  static constexpr std::string_view CyanCode = "36";

  static constexpr int NamePad = 22;        // step names are padded to this many columns
  static constexpr int StepIndent = 26;     // step detail continuation lines
  static constexpr int FindingIndent = 13;  // finding detail lines

  // On the process's console; toStderr is set for --json.
  Ui(bool toStderr, bool interactive);
  // On any terminal (tests pass a fake one).
  Ui(std::shared_ptr<Terminal> terminal, bool toStderr, bool interactive);

  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // Colour helpers: the text (sanitised) wrapped in the code and a reset when colour is on.
  std::string Color(std::string_view text, std::string_view code) const;
  std::string Red(std::string_view text) const { return Color(text, RedCode); }
  std::string Green(std::string_view text) const { return Color(text, GreenCode); }
  std::string Yellow(std::string_view text) const { return Color(text, YellowCode); }
  std::string Cyan(std::string_view text) const { return Color(text, CyanCode); }
  std::string Bold(std::string_view text) const { return Color(text, BoldCode); }
  std::string Dim(std::string_view text) const { return Color(text, DimCode); }
  // The coloured status glyph ("✓", "!", "✗", "-").
  std::string Glyph(StepStatus status) const;

  // One line. Text may hold this presenter's own colour codes (from Color and friends); every
  // other control character is replaced, so outside text can be passed straight in.
  void WriteLine(std::string_view text = {});
  void Banner(std::string_view version);
  void Section(std::string_view title);
  void WriteStep(std::string_view name, StepStatus status, std::string_view detail);
  void WriteStep(const StepLine& line) { WriteStep(line.Name, line.Status, line.Detail); }
  // Severity "problem", "warn", "ok"; anything else (or none) is shown as info.
  void WriteFinding(std::optional<std::string_view> severity, std::string_view title, std::string_view detail);
  // The upload reference between two bars.
  void Box(std::string_view text);

  // Text width: 100 when standard output is redirected, else the window width clamped to 60..120.
  int Width() const;
  // Word wrap at spaces; line feeds split; a word longer than the width stands alone.
  static std::vector<std::string> Wrap(std::string_view text, int width);
  // The lines of a step detail for a given text width (wrap at width - 27, at least 20).
  static std::vector<std::string> WrapLines(std::string_view detail, int width);

  // Asks and reads one line (trimmed); nothing when not interactive or at the end of input.
  // Blocks on standard input: call it from the offload pool, never on the loop.
  std::optional<std::string> Prompt(std::string_view question);
  bool Confirm(std::string_view question, bool defaultYes);
  // Interactive only: an empty line and "Press Enter to close.".
  void WaitForEnter();

  // The live status line (rewritten in place) and its end.
  void Status(std::string_view text);
  void EndStatus();

  bool Interactive() const { return interactive_; }
  bool ColorEnabled() const { return color_; }
  bool WritesToStderr() const { return toStderr_; }
  bool StdoutRedirected() const;

 private:
  void WriteLocked(std::string_view text);  // caller holds mutex_
  std::string FindingLabel(std::optional<std::string_view> severity) const;

  std::shared_ptr<Terminal> terminal_;
  mutable std::mutex mutex_;  // guards every write and statusLength_
  int statusLength_ = 0;
  bool toStderr_ = false;
  bool color_ = false;
  bool interactive_ = false;
};

}  // namespace Halvorn::Client::ConsoleUi
