/*
 * Runs the console presenter against an in-memory terminal and compares what it writes, often byte
 * for byte. Most tests build a Console, whose optional setup function changes the fake terminal
 * before the presenter is made; they then call the presenter and read the fake's Out, Err or
 * Input. Expected texts spell out escape sequences and UTF-8 bytes, so a change to spacing,
 * padding or colour shows up here. The wrapping rules are checked directly through static
 * functions, and the NO_COLOR rule through the real system terminal.
 */
#include "console/ui.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "console/fake_terminal.h"

namespace Halvorn::Client::ConsoleUi {
namespace {

using Testing::FakeTerminal;

// getline drops each newline and adds no entry after a final one, so "a\n\nb\n" gives "a", "" and
// "b". The line counts asserted below rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The terminal is shared with the presenter, so a test can still read what was written. It is
// declared first because the constructor body needs it in order to build the presenter.
struct Console {
  std::shared_ptr<FakeTerminal> Terminal = std::make_shared<FakeTerminal>();
  std::unique_ptr<Ui> Presenter;

  explicit Console(std::function<void(FakeTerminal&)> setup = nullptr, bool toStderr = false, bool interactive = true) {
    // Setup must run before the Ui exists, so that anything the Ui reads while being constructed
    // already has the row's values.
    if (setup) setup(*Terminal);
    Presenter = std::make_unique<Ui>(Terminal, toStderr, interactive);
  }
  Ui& operator*() { return *Presenter; }
  Ui* operator->() { return Presenter.get(); }
};

TEST(UiTest, BannerWithColourOnATerminal) {
  Console c;
  EXPECT_TRUE(c->ColorEnabled());
  c->Banner("1.2.3");
  // Each styled piece carries its own reset, and its leading spaces lie inside the styling.
  EXPECT_EQ(c.Terminal->Out,
            "\n\x1b[1m  ZelvraCheck\x1b[0m\x1b[2m  v1.2.3\x1b[0m\n\x1b[2m  Linevane by Zelvra\x1b[0m\n\n");
}

TEST(UiTest, ColourDecision) {
  struct Row {
    std::string Label;
    bool Redirected;
    bool NoColor;
    bool ToStderr;
    bool Colour;
  };
  // Each row after the first changes a single input, so each of the three is shown to turn colour
  // off by itself.
  const std::vector<Row> rows = {
      {"terminal", false, false, false, true},
      {"redirected", true, false, false, false},
      {"NO_COLOR", false, true, false, false},
      {"json on standard error", false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    Console c(
        [&](FakeTerminal& t) {
          t.OutRedirected = row.Redirected;
          t.NoColorSet = row.NoColor;
        },
        row.ToStderr);
    EXPECT_EQ(c->ColorEnabled(), row.Colour);
    c->WriteStep("DNS", StepStatus::Ok, "fine");
    const std::string& written = row.ToStderr ? c.Terminal->Err : c.Terminal->Out;
    // An Ok step has a coloured glyph and a dimmed detail, so an escape byte must appear exactly
    // when colour is on.
    EXPECT_EQ(written.find('\x1b') != std::string::npos, row.Colour);
    // Output goes to one stream only: with toStderr set, standard output has to stay empty for the
    // data written there.
    EXPECT_TRUE((row.ToStderr ? c.Terminal->Out : c.Terminal->Err).empty());
  }
}

TEST(UiTest, NoColorPresentButEmptyCountsAsSet) {
  ::setenv("NO_COLOR", "", 1);
  // Presence decides, not content. The terminal is fetched anew for both checks, so the second one
  // sees the variable gone.
  EXPECT_TRUE(SystemTerminal()->NoColor());
  ::unsetenv("NO_COLOR");
  EXPECT_FALSE(SystemTerminal()->NoColor());
}

TEST(UiTest, WidthIsClampedOrFixedWhenRedirected) {
  struct Row {
    std::optional<int> Columns;
    bool Redirected;
    bool ToStderr;
    int Width;
  };
  // Known widths are held between 60 and 120, so 40 becomes 60 and 200 becomes 120; an unknown
  // width counts as 100. Redirected output is 100 wide even where 40 columns are reported, also
  // when writing to standard error.
  const std::vector<Row> rows = {
      {40, false, false, 60}, {200, false, false, 120}, {80, false, false, 80}, {std::nullopt, false, false, 100},
      {40, true, false, 100}, {40, true, true, 100},    {70, false, true, 70}};
  for (const Row& row : rows) {
    Console c(
        [&](FakeTerminal& t) {
          t.Columns = row.Columns;
          t.OutRedirected = row.Redirected;
        },
        row.ToStderr);
    EXPECT_EQ(c->Width(), row.Width);
  }
}

TEST(UiTest, StepDetailsWrapAtWidthLessTwentySeven) {
  // 20 words of 4 letters: 99 characters in all.
  std::string detail;
  for (int i = 0; i < 20; ++i) detail += (i ? " " : "") + std::string("w") + std::to_string(100 + i);
  struct Row {
    std::optional<int> Columns;
    std::size_t WrapAt;
  };
  // The clamped width is what counts: 40 and 60 both give 60 - 27 = 33, 200 gives 120 - 27 = 93,
  // and an unknown width gives 100 - 27 = 73.
  for (const Row& row : {Row{40, 33}, Row{60, 33}, Row{200, 93}, Row{std::nullopt, 73}}) {
    SCOPED_TRACE(row.WrapAt);
    Console c([&](FakeTerminal& t) {
      t.Columns = row.Columns;
      t.OutRedirected = false;
      // Without colour there are no escape bytes, so the byte offsets used below equal screen
      // columns.
      t.NoColorSet = true;
    });
    c->WriteStep("Ping", StepStatus::Warn, detail);
    auto lines = Lines(c.Terminal->Out);
    // The 99 characters exceed even the widest limit of 93, so at least one wrap must happen.
    ASSERT_GE(lines.size(), 2u);
    // The detail starts at column 26: two spaces, the glyph, a space and the name padded to 22.
    // Wrapping at width less 27 therefore leaves one column free at the right edge.
    EXPECT_EQ(lines[0].substr(0, 26), "  ! Ping                  ");
    std::string rejoined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string body = lines[i].substr(i == 0 ? 26 : 0);
      if (i > 0) {
        EXPECT_EQ(body.substr(0, 26), std::string(26, ' '));
        body = body.substr(26);
      }
      EXPECT_LE(body.size(), row.WrapAt);
      // Each line is as full as it can be: the next word would not have fitted.
      if (i + 1 < lines.size()) {
        EXPECT_GT(body.size() + 1 + 4, row.WrapAt);
      }
      rejoined += (i ? " " : "") + body;
    }
    // Joining the pieces with single spaces must restore the input, which shows that wrapping
    // loses, repeats and reorders no word.
    EXPECT_EQ(rejoined, detail);
  }
}

TEST(UiTest, StepNamePaddingCountsCharacters) {
  struct Row {
    std::string Name;
    std::string Expected;
  };
  // Names are padded to 22 characters, and longer ones keep a single space before the detail. The
  // accented name has 17 characters in 19 bytes and gets 5 spaces; counting bytes would give 3.
  // Its literal is split because a following "b" or "e" would be read as part of the hex escape.
  const std::vector<Row> rows = {
      {std::string(22, 'n'), "  \xE2\x9C\x93 " + std::string(22, 'n') + " ok\n"},
      {std::string(21, 'n'), "  \xE2\x9C\x93 " + std::string(21, 'n') + " ok\n"},
      {std::string(30, 'n'), "  \xE2\x9C\x93 " + std::string(30, 'n') + " ok\n"},
      {"Wi-Fi \xC3\xBC"
       "ber Stra\xC3\x9F"
       "e",
       "  \xE2\x9C\x93 Wi-Fi \xC3\xBC"
       "ber Stra\xC3\x9F"
       "e     ok\n"},
      {"\xE2\x9C\x93\xE2\x9C\x93", "  \xE2\x9C\x93 \xE2\x9C\x93\xE2\x9C\x93" + std::string(20, ' ') + "ok\n"},
      {"", "  \xE2\x9C\x93 " + std::string(22, ' ') + "ok\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    Console c([](FakeTerminal& t) { t.OutRedirected = true; });
    c->WriteStep(StepLine{row.Name, StepStatus::Ok, "ok"});
    EXPECT_EQ(c.Terminal->Out, row.Expected);
  }
}

TEST(UiTest, StepGlyphsAndColours) {
  Console c;
  EXPECT_EQ(c->Glyph(StepStatus::Ok), "\x1b[32m\xE2\x9C\x93\x1b[0m");
  EXPECT_EQ(c->Glyph(StepStatus::Warn), "\x1b[33m!\x1b[0m");
  EXPECT_EQ(c->Glyph(StepStatus::Fail), "\x1b[31m\xE2\x9C\x97\x1b[0m");
  EXPECT_EQ(c->Glyph(StepStatus::Skipped), "\x1b[2m-\x1b[0m");
  // A value outside the enumeration falls back to the glyph of a skipped step.
  EXPECT_EQ(c->Glyph(static_cast<StepStatus>(9)), "\x1b[2m-\x1b[0m");
  c->WriteStep("Hosts file", StepStatus::Fail, "");
  // An empty detail still produces its dim and reset pair, and the name is still padded to 22.
  EXPECT_EQ(c.Terminal->Out, "  \x1b[31m\xE2\x9C\x97\x1b[0m Hosts file            \x1b[2m\x1b[0m\n");
}

TEST(UiTest, WrapRules) {
  EXPECT_EQ(Ui::Wrap("one\n\ntwo", 33), (std::vector<std::string>{"one", "", "two"}));
  // Empty text gives one empty line rather than no lines, so a caller can rely on a first line.
  EXPECT_EQ(Ui::Wrap("", 33), (std::vector<std::string>{""}));
  EXPECT_EQ(Ui::Wrap("  a   b  ", 33), (std::vector<std::string>{"a b"}));
  // Only the space separates words within a line. The tab and the carriage return count as
  // characters, so the first word is 5 long, exceeds the width of 3 and stands whole on its own
  // line.
  EXPECT_EQ(Ui::Wrap("a\tb\rc d", 3), (std::vector<std::string>{"a\tb\rc", "d"}));
  const std::string longWord(50, 'x');
  // A word longer than the width is never split; it overflows on a line of its own.
  EXPECT_EQ(Ui::Wrap("short " + longWord + " tail", 33), (std::vector<std::string>{"short", longWord, "tail"}));
  // Widths count characters: eleven two-byte letters fit a width of 11.
  std::string umlauts;
  for (int i = 0; i < 11; ++i) umlauts += "\xC3\xA4";
  // 11 letters, a space and "a" make exactly 13 and fit; "ab" makes 14 and wraps. Counted in
  // bytes, the first case would already be too long.
  EXPECT_EQ(Ui::Wrap(umlauts + " a", 13), (std::vector<std::string>{umlauts + " a"}));
  EXPECT_EQ(Ui::Wrap(umlauts + " ab", 13), (std::vector<std::string>{umlauts, "ab"}));
  EXPECT_EQ(Ui::WrapLines("", 100), (std::vector<std::string>{""}));
  EXPECT_EQ(Ui::WrapLines("aaaaaaaaaa bbbbbbbbb", 30),
            (std::vector<std::string>{"aaaaaaaaaa bbbbbbbbb"}));  // at least 20 wide
  // The pair above is 10 + 1 + 9 = 20 characters and stays whole; one more letter makes 21 and
  // wraps, so 20 is the exact limit here.
  EXPECT_EQ(Ui::WrapLines("aaaaaaaaaa bbbbbbbbbb", 30), (std::vector<std::string>{"aaaaaaaaaa", "bbbbbbbbbb"}));
}

TEST(UiTest, StepDetailWithBlankLineAndLongWord) {
  Console c([](FakeTerminal& t) { t.OutRedirected = true; });
  c->WriteStep("Websites", StepStatus::Ok, "first\n\nsecond");
  // A blank line inside the detail is kept and still gets the 26-space indent.
  EXPECT_EQ(c.Terminal->Out, "  \xE2\x9C\x93 Websites              first\n" + std::string(26, ' ') + "\n" +
                                 std::string(26, ' ') + "second\n");
}

TEST(UiTest, FindingsLabelsAndWrapping) {
  struct Row {
    std::optional<std::string> Severity;
    std::string Label;
  };
  // Severity is matched exactly, so "Problem" with a capital is treated like a missing one and
  // shown as Info. Each label fills ten characters, which keeps the titles in one column.
  const std::vector<Row> rows = {{"problem", "\xE2\x9C\x97 Problem "},
                                 {"warn", "! Check   "},
                                 {"ok", "\xE2\x9C\x93 OK      "},
                                 {"info", "i Info    "},
                                 {"Problem", "i Info    "},
                                 {std::nullopt, "i Info    "}};
  for (const Row& row : rows) {
    Console c([](FakeTerminal& t) { t.OutRedirected = true; });
    // A detail made only of spaces counts as absent: the title line is all that is written.
    c->WriteFinding(row.Severity, "Title", "   ");
    EXPECT_EQ(c.Terminal->Out, "  " + row.Label + " Title\n");
  }
  // Width 60 gives 46, but finding details wrap at no less than 40; 100 gives 86.
  std::string detail;
  for (int i = 0; i < 30; ++i) detail += (i ? " " : "") + std::string("abcd");
  for (auto [columns, wrapAt] : {std::pair<int, std::size_t>{60, 46}, {100, 86}}) {
    Console c([&](FakeTerminal& t) {
      t.Columns = columns;
      t.NoColorSet = true;
    });
    c->WriteFinding("warn", "T", detail);
    auto lines = Lines(c.Terminal->Out);
    // The 30 words make 149 characters, so even at 86 there are two detail lines below the title.
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // Details line up under the title: two spaces, the ten-character label and one space make
      // 13.
      EXPECT_EQ(lines[i].substr(0, 13), std::string(13, ' '));
      EXPECT_LE(lines[i].size() - 13, wrapAt);
      if (i + 1 < lines.size()) {
        // The 5 is a space plus the next four-letter word, which must not have fitted on this
        // line.
        EXPECT_GT(lines[i].size() - 13 + 5, wrapAt);
      }
    }
  }
  Console coloured;
  coloured->WriteFinding("problem", "Loss", "");
  // The red covers the label's padding as well, and the reset comes before the space that precedes
  // the title.
  EXPECT_EQ(coloured.Terminal->Out, "  \x1b[31m\xE2\x9C\x97 Problem \x1b[0m \x1b[1mLoss\x1b[0m\n");
}

TEST(UiTest, BoxSpacesTheReference) {
  Console c([](FakeTerminal& t) { t.OutRedirected = true; });
  c->Box("AB12");
  std::string bar;
  for (int i = 0; i < 15; ++i) bar += "\xE2\x95\x90";
  // Four characters "AB12" spread to "A B 1 2", which is 7 wide; with 4 spaces on either side the
  // bar is 7 + 8 = 15. Both bar and text are indented by two more.
  EXPECT_EQ(c.Terminal->Out, "\n  " + bar + "\n      A B 1 2    \n  " + bar + "\n\n");
}

TEST(UiTest, BoxOfTheLongestShownReferenceIsOneBarWide) {
  Console c([](FakeTerminal& t) { t.OutRedirected = true; });
  const std::string reference(LongTextLimit, 'R');
  c->Box(reference);
  const auto lines = Lines(c.Terminal->Out);
  // A blank line, bar, text, bar and another blank line. A reference that was wrapped would add
  // lines.
  ASSERT_EQ(lines.size(), 5u);
  // The spaced text has 2 * 2000 - 1 characters, the bar 8 more.
  EXPECT_EQ(CodePoints(lines[1]), 2u + 2 * LongTextLimit - 1 + 8);
  // Characters are counted, since each bar character takes three bytes.
  EXPECT_EQ(CodePoints(lines[2]), 2u + 4 + 2 * LongTextLimit - 1 + 4);
  EXPECT_EQ(lines[1], lines[3]);
}

TEST(UiTest, StatusLineOverwritesAndEnds) {
  Console c;
  c->EndStatus();
  EXPECT_EQ(c.Terminal->Out, "");
  c->Status("abcdef");
  c->Status("abc");
  c->Status("\xC3\xA4\xC3\xA4");
  c->EndStatus();
  c->EndStatus();
  // Each status is padded to cover the previous text: "abc" gets 3 spaces over "abcdef", and two
  // umlauts get 1 over "abc", counted in characters. Only an open status line is ended with a
  // newline, so the EndStatus calls before the first status and after the end write nothing.
  EXPECT_EQ(c.Terminal->Out, "\rabcdef\rabc   \r\xC3\xA4\xC3\xA4 \n");
}

TEST(UiTest, PromptConfirmAndWait) {
  struct Row {
    std::optional<std::string> Answer;  // nothing: end of input
    bool DefaultYes;
    bool Expected;
  };
  // A blank answer or the end of input takes the default. Case and outer spaces do not matter, and
  // "sure" counts as no even where the default is yes.
  const std::vector<Row> rows = {{"", true, true},     {"  ", false, false},       {"Yes", true, true},
                                 {"y", false, true},   {"n", true, false},         {"sure", true, false},
                                 {" Y ", false, true}, {std::nullopt, true, true}, {std::nullopt, false, false}};
  for (const Row& row : rows) {
    Console c([&](FakeTerminal& t) {
      if (row.Answer) t.Input.push_back(*row.Answer);
      t.NoColorSet = true;
    });
    EXPECT_EQ(c->Confirm("Upload?", row.DefaultYes), row.Expected);
    EXPECT_EQ(c.Terminal->Out, row.DefaultYes ? "Upload? [Y/n] " : "Upload? [y/N] ");
  }

  Console answered([](FakeTerminal& t) { t.Input = {"  a.com, b.com \r"}; });
  // Outer spaces and the carriage return are trimmed; the space inside the answer stays.
  EXPECT_EQ(answered->Prompt("Sites:"), "a.com, b.com");

  Console waiting([](FakeTerminal& t) { t.Input = {"anything"}; });
  waiting->WaitForEnter();
  EXPECT_EQ(waiting.Terminal->Out, "\n\x1b[2mPress Enter to close.\x1b[0m ");
  // One line of input is used up, whatever it says.
  EXPECT_TRUE(waiting.Terminal->Input.empty());
}

TEST(UiTest, NotInteractiveAsksNothing) {
  // Either cause is enough: the caller's flag is off while input is a terminal, or the flag is on
  // while input is redirected.
  for (auto [flag, redirected] : {std::pair{false, false}, {true, true}}) {
    Console c(
        [&](FakeTerminal& t) {
          t.InRedirected = redirected;
          t.Input = {"y"};
        },
        false, flag);
    EXPECT_FALSE(c->Interactive());
    EXPECT_EQ(c->Prompt("Question?"), std::nullopt);
    EXPECT_FALSE(c->Confirm("Upload?", false));
    c->WaitForEnter();
    EXPECT_EQ(c.Terminal->Out, "");
    // The waiting "y" must still be there, so input meant for something else is not consumed.
    EXPECT_EQ(c.Terminal->Input.size(), 1u);
  }
}

TEST(UiTest, OutsideTextCannotControlTheTerminal) {
  Console c;
  // Holds a hyperlink sequence, a bell, a clear-screen, a carriage return and the single-byte form
  // of the sequence introducer. The literal is split so that "31" does not extend the last hex
  // escape.
  const std::string hostile =
      "evil\x1b]8;;http://x\x07link\x1b[2J\r\x9b"
      "31m";
  c->WriteStep(hostile, StepStatus::Warn, hostile + "\nline two");
  c->WriteFinding(hostile, hostile, hostile);
  c->Box(hostile);
  c->Status(hostile);
  c->EndStatus();
  // Here styled and foreign text arrive in one string, so the presenter has to keep its own
  // sequences while removing the others.
  c->WriteLine("  " + c->Red("own colour") + " " + hostile);
  c->Section(hostile);
  // Only the presenter's own colour sequences remain, and no carriage return but the status line's.
  std::string out = c.Terminal->Out;
  // The first carriage return is taken to be the one that starts the status line; once it is
  // removed, no other may be left.
  std::size_t cr = out.find('\r');
  ASSERT_NE(cr, std::string::npos);
  out.erase(cr, 1);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  for (std::size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
    std::string_view rest = std::string_view(out).substr(i);
    bool own = false;
    for (std::string_view seq : {"\x1b[0m", "\x1b[1m", "\x1b[2m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[36m"})
      own = own || rest.starts_with(seq);
    EXPECT_TRUE(own) << "at " << i;
  }
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  // C2 9B is the UTF-8 form of the one-byte sequence introducer, which a terminal may treat like
  // escape and bracket.
  EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos);
  EXPECT_NE(out.find("\x1b[31mown colour\x1b[0m"), std::string::npos);
}

TEST(UiTest, ConcurrentStepsNeverInterleave) {
  Console c([](FakeTerminal& t) { t.OutRedirected = true; });
  // Redirected output wraps at 100 - 27 = 73, so each run of 70 letters fits but two do not, and
  // each step takes exactly three lines.
  const std::string detail = std::string(70, 'a') + " " + std::string(70, 'b') + " " + std::string(70, 'c');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) c->WriteStep("Step " + std::to_string(t), StepStatus::Ok, detail);
    });
  // All writers must have finished before Out is read, as the test itself takes no lock.
  for (auto& thread : threads) thread.join();
  auto lines = Lines(c.Terminal->Out);
  ASSERT_EQ(lines.size(), 8u * 50u * 3u);
  // Lines are taken in threes: a line from another thread between them would put the wrong letters
  // in a slot.
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    EXPECT_NE(lines[i].find(std::string(70, 'a')), std::string::npos);
    EXPECT_EQ(lines[i + 1], std::string(26, ' ') + std::string(70, 'b'));
    EXPECT_EQ(lines[i + 2], std::string(26, ' ') + std::string(70, 'c'));
  }
}

}  // namespace
}  // namespace Halvorn::Client::ConsoleUi
