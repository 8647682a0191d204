// The host's request loop over any byte stream: frames read by FrameReader, bodies decoded by
// the request decoder, requests answered by the dispatcher (with a backend that answers every
// call at once) and replies written by the frame writer. The loop must end only at the end of
// the input or on an oversized frame, and every reply must be a whole frame of at most 1 MiB
// whose body is a JSON object.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "backend.h"
#include "framing.h"
#include "fuzz_util.h"
#include "json_read.h"
#include "log.h"
#include "server.h"

namespace {

class AnsweringBackend : public Backend {
 public:
  Result<CancelledJobs> CancelAll(const std::string&) override { return CancelledJobs{2, 1}; }
  Result<bool> CancelJob(const std::string&, const std::string& jobId) override {
    return !jobId.empty();
  }
  Result<JobState> JobStatus(const std::string&, const std::string& jobId) override {
    if (jobId.empty()) return fail("no job");
    return JobState{"pending", ""};
  }
  Result<PrinterList> List() override {
    return PrinterList{{{"Zebra", true, "idle", ""}, {"Office", false, "offline", "paper out"}}};
  }
  Result<MediaList> Media(const std::string& printer) override {
    if (printer.size() % 2) return MediaList{};
    return MediaList{{{"w175h82", 61.7, 28.9}}};
  }
  Result<std::string> PrintImage(const std::string& printer, std::string_view, double, double,
                                 int64_t, const std::string&) override {
    return printer + "-1";
  }
  Result<std::string> PrintRaw(const std::string&, std::string_view,
                               const std::string& title) override {
    if (title == "Label") return fail("lp: no such printer");
    return std::string("raw-1");
  }
  Result<std::string> PrintPages(const std::string& printer, const LabelPages& pages, double,
                                 double, int64_t, const std::string&) override {
    for (size_t i = 0; i < pages.count; ++i) {
      if (Result<std::string> png = pages.png(i); !png) return std::unexpected(png.error());
    }
    return printer + "-2";
  }
  Result<std::string> PrintDocument(const std::string& printer, std::string_view,
                                    const std::vector<PageSize>& pages, int64_t,
                                    const std::string&) override {
    if (pages.empty()) return fail("no pages");
    return printer + "-3";
  }
  Result<PrinterInfo> Status(const std::string& printer) override {
    return PrinterInfo{printer, false, "unknown", ""};
  }
};

int memoryFile(std::string_view content) {
  int fd = memfd_create("fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    FUZZ_CHECK(n > 0, "write");
    content.remove_prefix(static_cast<size_t>(n));
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int in = memoryFile(fuzz::view(data, size));
  int out = memoryFile("");
  AnsweringBackend backend;
  Logger log;
  Done served = serve(in, out, backend, log);
  FUZZ_CHECK(served || served.error().message == "message too large",
             served.error().message.c_str());

  // Every reply is one whole frame with a JSON object as its body.
  lseek(out, 0, SEEK_SET);
  size_t replies = 0;
  FrameReader reader(out);
  for (;;) {
    Result<Frame> frame = reader.readMessage();
    FUZZ_CHECK(frame.has_value(), "reply frame");
    if (frame->outcome == ReadOutcome::kEnd) break;
    FUZZ_CHECK(frame->outcome == ReadOutcome::kBody, "reply frame cut short");
    FUZZ_CHECK(frame->body.size() <= kMaxReplyBody, "reply too large");
    FUZZ_CHECK(frame->body.starts_with("{") && frame->body.ends_with("}"), frame->body.c_str());
    // The decoder skips a member of an unknown name whatever its value, but only when that
    // value is well-formed JSON.
    FUZZ_CHECK(json::decodeRequest("{\"reply\":" + frame->body + "}").has_value(),
               frame->body.c_str());
    ++replies;
  }
  // At most one reply per frame of at least 4 bytes.
  FUZZ_CHECK(replies <= size / 4, "more replies than frames");
  close(in);
  close(out);
  return 0;
}
