// The memory a host spends on a label whose chunks would inflate to hundreds of megabytes: a
// whole host over real pipes, printing through a fake lp, measured by the kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_host.h"
#include "png_writer.h"
#include "testutil.h"

namespace {

using namespace pngtest;

struct Printed {
  long peakKiB = -1;
  std::string reply, pdf;
};

// VmHWM of a running process, in KiB.
long peakKiB(pid_t pid) {
  std::string status = testutil::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

Printed printThroughHost(const std::string& png) {
  testutil::TempDir home, tmp, tools;
  testutil::writeScript(tools / "lp", "for f; do :; done\ncp \"$f\" '" + tmp / "printed.pdf" +
                                          "'\necho 'request id is Q-1'");
  testutil::writeScript(tools / "lpoptions", "exit 1");
  livehost::LiveHost host(livehost::hostOptions(home, tmp, tools.path()), tmp / "stderr");
  std::vector<std::string> replies =
      host.exchange(testutil::frame(R"({"cmd":"print","wMm":62,"hMm":29,"printer":"Q","data":")" +
                                    testutil::base64(png) + R"("})"),
                    1);
  Printed p;
  p.peakKiB = peakKiB(host.pid());
  if (!replies.empty()) p.reply = replies[0];
  EXPECT_EQ(0, host.finish());
  p.pdf = testutil::readFile(tmp / "printed.pdf");
  return p;
}

// A label whose chunks would inflate to hundreds of megabytes costs the host no more memory than
// the same label without them, and prints the same.
TEST(ImageToPDF, ChunkBombsCostAHostNoMemory) {
  const std::string plain = encode(fixture(0, 8, false, false));
  Printed base = printThroughHost(plain);
  ASSERT_EQ(R"({"id":"","jobId":"Q-1","ok":true})", base.reply);
  ASSERT_GT(base.peakKiB, 0);
  testing::Test::RecordProperty("plain_peak_KiB", std::to_string(base.peakKiB));
  for (std::string kind : {"zTXt", "iTXt", "iCCP"}) {
    std::string png = withChunks(plain, bombChunks(kind), "");
    ASSERT_LT(png.size(), size_t{2} << 20);  // within the data limit of a print
    Printed p = printThroughHost(png);
    testing::Test::RecordProperty(kind + "_peak_KiB", std::to_string(p.peakKiB));
    EXPECT_EQ(base.reply, p.reply) << kind;
    EXPECT_EQ(base.pdf, p.pdf) << kind;
    // A few pages of noise, against the 256 MiB the chunks would take once inflated.
    EXPECT_LT(p.peakKiB, base.peakKiB + 8 * 1024) << kind;
  }
}

}  // namespace
