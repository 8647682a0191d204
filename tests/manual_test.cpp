// The manual page (debian/label-helper.1) covers what the program offers: every subcommand and
// option of the usage text that the executable itself prints appears in its synopsis and is
// described under COMMANDS, so that a subcommand added to the table without its manual fails here.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testutil.h"

namespace {

// The roff source with "\-" read as "-".
std::string manualText() {
  std::string text = testutil::readFile(HELPER_SOURCE_DIR "/debian/label-helper.1");
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;
    out += text[i];
  }
  return out;
}

TEST(Manual, CoversEverySubcommandAndOptionOfTheUsage) {
  const std::string manual = manualText();
  ASSERT_FALSE(manual.empty()) << "debian/label-helper.1 is missing";
  testutil::RunOptions o;
  o.args = {};
  testutil::RunResult usage = testutil::run(o);
  ASSERT_EQ(2, usage.status);

  std::set<std::string> subcommands, options;
  std::istringstream lines(usage.err);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("  helper ")) continue;
    std::istringstream words(line);
    std::string word;
    words >> word >> word;
    subcommands.insert(word);
    while (words >> word) {
      if (word.starts_with("[")) word.erase(0, 1);
      if (word.starts_with("--")) options.insert(word);
    }
  }
  EXPECT_GE(subcommands.size(), 6u) << usage.err;
  EXPECT_GE(options.size(), 2u) << usage.err;

  const size_t commands = manual.find("\n.SH COMMANDS\n");
  ASSERT_NE(std::string::npos, commands);
  const std::string described =
      manual.substr(commands, manual.find("\n.SH ", commands + 1) - commands);
  for (const std::string& sub : subcommands) {
    EXPECT_NE(std::string::npos, manual.find("\n.B label-helper " + sub))
        << sub << " is not in the manual's synopsis";
    EXPECT_TRUE(described.find("\n.TP\n.B " + sub) != std::string::npos ||
                described.find("\n.TP\n.BR \"" + sub) != std::string::npos)
        << sub << " is not described under COMMANDS";
  }
  for (const std::string& option : options) {
    EXPECT_NE(std::string::npos, manual.find(".RB [ " + option))
        << option << " is not in the manual's synopsis";
    EXPECT_NE(std::string::npos, manual.find("\n.BI " + option))
        << option << " is not described under OPTIONS";
  }
}

}  // namespace
