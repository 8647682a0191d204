// PDF labels and batches through the real executable into a queue of the private scheduler: the
// document that CUPS received from lp (its spool copy) holds the pages that were sent, each of the
// size that was asked for. The queue is paused, so the jobs wait where they can be read.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "cups_testutil.h"
#include "live_host.h"
#include "pdf_reader.h"
#include "pdf_writer.h"
#include "testutil.h"
#include "testutil_base64.h"

namespace {

// The pages of a document as "WxH" in whole millimetres, one after the other.
std::string pagesOf(const std::string& pdf) {
  Result<std::vector<PdfPage>> pages = readPdfPages(pdf);
  if (!pages) return "error: " + pages.error().message;
  std::string out;
  for (const PdfPage& p : *pages) {
    out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(p.wMm + 0.5)) + "x" +
           std::to_string(static_cast<int>(p.hMm + 0.5));
  }
  return out;
}

TEST(CupsDocuments, PdfLabelsAndBatchesReachTheQueueWhole) {
  SKIP_WITHOUT_CUPS();
  if (!pdfReadingBuilt()) GTEST_SKIP() << "this build reads no PDF";
  cupstest::Queue q;
  q.pause();
  testutil::TempDir home, tmp, tools;
  livehost::LiveHost host(livehost::hostOptions(home, tmp, tools.path()), tmp / "stderr");
  auto print = [&](const std::string& members) {
    std::vector<std::string> r =
        host.exchange(testutil::frame(R"({"id":"p","cmd":"print","printer":")" + q.name() +
                                      R"(",)" + members + "}"),
                      1);
    std::string job, pages;
    if (r.size() != 1 ||
        !RE2::FullMatch(r[0], R"re(\{"id":"p","jobId":"([^"]+)","ok":true,"pages":(\d+)\})re", &job,
                        &pages)) {
      ADD_FAILURE() << (r.empty() ? "no reply" : r[0]);
      return std::string();
    }
    return job;
  };

  // A carrier's shipment of two 4x6 in pages, the second turned: sent as it came.
  const std::string pdf = pdftest::label({"/MediaBox [0 0 288 432]", "/MediaBox [0 0 432 288]"});
  const std::string pdfJob =
      print(R"("mode":"pdf","title":"Shipment","data":")" + testutil::base64(pdf) + R"(")");
  ASSERT_FALSE(pdfJob.empty());
  EXPECT_EQ(pdf, cupstest::spooledDocument(pdfJob));
  EXPECT_EQ("102x152 152x102", pagesOf(cupstest::spooledDocument(pdfJob)));

  // A batch of three labels: one document of three pages of the labels' size.
  std::string labels;
  for (int i = 0; i < 3; ++i) {
    labels += std::string(i ? "," : "") + "\"" + testutil::base64(testutil::kSmallPng) + "\"";
  }
  const std::string batchJob =
      print(R"("wMm":101.6,"hMm":152.4,"title":"Batch","pages":[)" + labels + "]");
  ASSERT_FALSE(batchJob.empty());
  EXPECT_EQ("102x152 102x152 102x152", pagesOf(cupstest::spooledDocument(batchJob)));
  EXPECT_EQ(0, host.finish());
}

}  // namespace
