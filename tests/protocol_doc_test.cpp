// The protocol reference for add-on authors, docs/protocol.md, cannot drift from the helper: every
// `session` block in it is sent to the real executable, one host process per block, and every
// reply must be the one the page shows, byte for byte. The host runs as the page says: the test
// printer on, saving below /home/ann (a scratch home here, named back in the replies), and a CUPS
// of two queues played by fake tools, the only programs on PATH. Every reply that quotes a CUPS
// tool is also asked of the real tools and the tests' private scheduler, so that the fakes (and
// the page) cannot drift from what CUPS says.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "caller.h"
#include "cups_testutil.h"
#include "platform.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

const std::string kOrigin = "chrome-extension://" + std::string(allowedExtensionIDs[0]) + "/";
const std::string kPageHome = "/home/ann";

struct Block {
  std::string kind;  // "session" or "frame"
  int line = 0;      // where the block starts in the page
  std::vector<std::string> lines;
};

std::vector<Block> blocks(const std::string& page) {
  std::vector<Block> found;
  std::istringstream in(page);
  std::string line;
  int n = 0;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    ++n;
    if (open) {
      if (line == "```") {
        open = nullptr;
      } else {
        open->lines.push_back(line);
      }
    } else if (line == "```session" || line == "```frame") {
      found.push_back({line.substr(3), n, {}});
      open = &found.back();
    }
  }
  return found;
}

// Replaces every occurrence of from in s.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The CUPS of the page: Zebra paused with one job waiting and one completed, Brother_QL the
// default and out of labels, with two jobs waiting: one of the user's, held, and one of another
// user's, which CUPS names "unknown" to the user; lp takes jobs for Zebra only, and CUPS lets the
// user cancel their own jobs of Brother_QL only one by one.
void fakeCups(const TempDir& tools) {
  testutil::writeScript(
      tools / "lpstat",
      "zebra='printer Zebra disabled since Mon 02 Mar 2026 09:00:00 AM UTC -\n"
      "\tPaused\n"
      "\tAlerts: none'\n"
      "brother='printer Brother_QL is idle.  enabled since Mon 02 Mar 2026 09:00:00 AM UTC\n"
      "\tAlerts: media-empty-error'\n"
      "case \"$*\" in\n"
      "  '-e') printf 'Zebra\\nBrother_QL\\n';;\n"
      "  '-d') printf 'system default destination: Brother_QL\\n';;\n"
      "  '-l -p') printf '%s\\n%s\\n' \"$zebra\" \"$brother\";;\n"
      "  '-l -p Zebra') printf '%s\\n' \"$zebra\";;\n"
      "  '-l -p Brother_QL') printf '%s\\n' \"$brother\";;\n"
      "  '-l -p '*) printf 'lpstat: Invalid destination name in list \"%s\".\\n' \"$3\"; exit 1;;\n"
      "  '-W not-completed -o Zebra') printf 'Zebra-42 ann 1024 Mon 02 Mar 2026 10:00:00 AM "
      "UTC\\n';;\n"
      "  '-l -W not-completed -o Zebra') printf 'Zebra-42 ann 1024 Mon 02 Mar 2026 10:00:00 AM "
      "UTC\\n\\tAlerts: none\\n\\tqueued for Zebra\\n';;\n"
      "  '-W not-completed -o Brother_QL') printf 'Brother_QL-45 %s 1024 Mon 02 Mar 2026 10:00:00 "
      "AM UTC\\nBrother_QL-46 unknown 1024 Mon 02 Mar 2026 10:05:00 AM UTC\\n' \"$(/usr/bin/id "
      "-un)\";;\n"
      "  '-l -W not-completed -o Brother_QL') printf 'Brother_QL-45 %s 1024 Mon 02 Mar 2026 "
      "10:00:00 AM UTC\\n\\tAlerts: job-hold-until-specified\\n\\tqueued for Brother_QL\\n"
      "Brother_QL-46 unknown 1024 Mon 02 Mar 2026 10:05:00 AM UTC\\n\\tAlerts: none\\n\\tqueued "
      "for Brother_QL\\n' \"$(/usr/bin/id -un)\";;\n"
      "  '-W completed -o Zebra') printf 'Zebra-41 ann 1024 Mon 02 Mar 2026 09:30:00 AM UTC\\n';;\n"
      "  '-W '*) ;;\n"
      "  *) echo \"lpstat: unexpected arguments $*\"; exit 2;;\n"
      "esac");
  testutil::writeScript(tools / "lp",
                        "case \"$2\" in\n"
                        "  Zebra) echo 'request id is Zebra-43 (1 file(s))';;\n"
                        "  *) echo 'lp: Error - The printer or class does not exist.'; exit 1;;\n"
                        "esac");
  testutil::writeScript(
      tools / "cancel",
      "case \"$*\" in\n"
      "  '-a Brother_QL') echo 'cancel: cancel-job failed: Forbidden' >&2; exit 1;;\n"
      "esac");
}

enum class Cups { kFake, kReal };

// The replies of one host process to these request bodies, in order: with the fake CUPS of the
// page, or with the real tools on this process's PATH and the scheduler its environment names.
std::vector<std::string> converse(const std::vector<std::string>& requests,
                                  Cups cups = Cups::kFake) {
  TempDir home, tmp, tools;
  fakeCups(tools);
  testutil::RunOptions o;
  o.args = {kOrigin};
  o.env = {{"HOME", home.path()},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"XDG_STATE_HOME", std::nullopt},
           {"TMPDIR", tmp.path()},
           {"LABEL_HELPER_TEST_DIR", home / "Desktop/Test labels"}};
  if (cups == Cups::kFake) o.env.push_back({"PATH", tools.path()});
  for (const std::string& r : requests) o.input += testutil::frame(r);
  testutil::RunResult r = testutil::run(o);
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> replies;
  for (const std::string& body : testutil::unframe(r.out)) {
    replies.push_back(replaced(body, home.path(), kPageHome));
  }
  return replies;
}

class ProtocolPage : public ::testing::Test {
 protected:
  const std::string page = testutil::readFile(HELPER_SOURCE_DIR "/docs/protocol.md");
};

TEST_F(ProtocolPage, EverySessionGetsTheRepliesShown) {
  ASSERT_FALSE(page.empty()) << "docs/protocol.md is missing";
  // The page shows the system it was made on; the helper under test answers for its own.
  const std::string platform = std::string("\"os\":\"") + std::string(osName()) + "\"";
  const std::string arch = std::string("\"arch\":\"") + std::string(archName()) + "\"";
  std::set<std::string> commands;
  int sessions = 0;
  for (const Block& b : blocks(page)) {
    if (b.kind != "session") continue;
    ++sessions;
    std::vector<std::string> requests, want;
    for (const std::string& line : b.lines) {
      if (line.starts_with("→ ")) {
        requests.push_back(line.substr(std::string("→ ").size()));
        for (const char* cmd : {"ping", "list_printers", "printer_status", "media", "print",
                                "job_status", "cancel_all", "cancel_job"}) {
          if (line.find("\"cmd\":\"" + std::string(cmd) + "\"") != std::string::npos) {
            commands.insert(cmd);
          }
        }
      } else if (line.starts_with("← ")) {
        std::string reply = line.substr(std::string("← ").size());
        reply = replaced(replaced(reply, "\"os\":\"linux\"", platform), "\"arch\":\"amd64\"", arch);
        want.push_back(reply);
      } else {
        ADD_FAILURE() << "docs/protocol.md:" << b.line
                      << ": a line that is no request or reply: " << line;
      }
    }
    std::vector<std::string> got = converse(requests);
    EXPECT_EQ(want, got) << "the session at docs/protocol.md:" << b.line;
  }
  EXPECT_GE(sessions, 10);
  EXPECT_EQ(8u, commands.size()) << "every command has an example";
}

// The words of CUPS that the page quotes are those of the real tools: each request whose reply
// shows a tool's message ("lp: ...", "lpstat: ...") gets that reply from the private scheduler too,
// where the queue it names does not exist either.
TEST_F(ProtocolPage, CupsAnswersAreTheRealSchedulers) {
  SKIP_WITHOUT_CUPS();
  int asked = 0;
  for (const Block& b : blocks(page)) {
    if (b.kind != "session") continue;
    std::string request;
    for (const std::string& line : b.lines) {
      if (line.starts_with("→ ")) request = line.substr(std::string("→ ").size());
      if (!line.starts_with("← ")) continue;
      std::string reply = line.substr(std::string("← ").size());
      bool quotesCups = false;
      for (const char* tool : {"lp", "lpstat", "lpoptions", "cancel"}) {
        quotesCups = quotesCups || reply.find("\"" + std::string(tool) + ": ") != std::string::npos;
      }
      if (!quotesCups) continue;
      ++asked;
      std::vector<std::string> got = converse({request}, Cups::kReal);
      EXPECT_EQ(std::vector<std::string>{reply}, got)
          << "docs/protocol.md:" << b.line << ": " << request;
    }
  }
  EXPECT_GE(asked, 2) << "the page quotes lp and lpstat";
}

TEST_F(ProtocolPage, FramesShowTheirLength) {
  int frames = 0;
  for (const Block& b : blocks(page)) {
    if (b.kind != "frame") continue;
    ++frames;
    for (const std::string& line : b.lines) {
      // "17 00 00 00 {...}": four bytes in hexadecimal, one space, the body.
      ASSERT_GT(line.size(), 12u) << line;
      std::string prefix;
      for (int i = 0; i < 4; ++i) {
        prefix += static_cast<char>(std::stoi(line.substr(i * 3, 2), nullptr, 16));
      }
      std::string body = line.substr(12);
      EXPECT_EQ(testutil::frame(body).substr(0, 4), prefix) << line;
      std::vector<std::string> replies = converse({body});
      ASSERT_EQ(1u, replies.size()) << line;
      EXPECT_TRUE(replies[0].find("\"ok\":true") != std::string::npos) << replies[0];
    }
  }
  EXPECT_GE(frames, 1);
}

}  // namespace
