#include "cups_library.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "cups_library_loading.h"
#include "platform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The library's headers are not included, so that building needs nothing of CUPS; these are the
// functions used, as libcups.so.2 has exported them unchanged since CUPS 2.0. http_t, ipp_t and
// ipp_attribute_t are opaque (void here); the enumerations are ints, with the values below.
using Http = void;
using Ipp = void;
using Attr = void;
using PasswordFunc = const char* (*)(const char* prompt, Http* http, const char* method,
                                     const char* resource, void* userData);
using TimeoutFunc = int (*)(Http* http, void* userData);

struct Api {
  Http* (*httpConnect2)(const char* host, int port, void* addrlist, int family, int encryption,
                        int blocking, int msec, int* cancel);
  void (*httpClose)(Http*);
  void (*httpSetTimeout)(Http*, double timeout, TimeoutFunc cb, void* userData);
  void (*httpClearFields)(Http*);
  int (*httpGet)(Http*, const char* uri);
  int (*httpUpdate)(Http*);
  off_t (*httpGetLength2)(Http*);
  ssize_t (*httpRead2)(Http*, char* buffer, size_t length);
  const char* (*httpStatus)(int status);
  int (*httpSeparateURI)(int decoding, const char* uri, char* scheme, int slen, char* user,
                         int ulen, char* host, int hlen, int* port, char* resource, int rlen);
  void (*cupsSetServer)(const char* server);
  const char* (*cupsServer)();
  int (*ippPort)();
  int (*cupsEncryption)();
  void (*cupsSetPasswordCB2)(PasswordFunc cb, void* userData);
  int (*cupsLastError)();
  const char* (*cupsLastErrorString)();
  Ipp* (*ippNewRequest)(int op);
  Attr* (*ippAddString)(Ipp*, int group, int valueTag, const char* name, const char* language,
                        const char* value);
  Attr* (*ippAddStrings)(Ipp*, int group, int valueTag, const char* name, int count,
                         const char* language, const char* const* values);
  Ipp* (*cupsDoRequest)(Http*, Ipp* request, const char* resource);
  Attr* (*ippFindAttribute)(Ipp*, const char* name, int valueTag);
  int (*ippGetCount)(Attr*);
  int (*ippGetInteger)(Attr*, int element);
  const char* (*ippGetString)(Attr*, int element, const char** language);
  void (*ippDelete)(Ipp*);
};

constexpr int kHttpContinue = 100;
constexpr int kHttpOK = 200;
constexpr int kEncryptionAlways = 3;
constexpr int kUriCodingAll = 0x0f;
constexpr int kOpGetPrinterAttributes = 0x000B;
constexpr int kOpGetJobAttributes = 0x0009;
constexpr int kTagZero = 0x00;
constexpr int kTagOperation = 0x01;
constexpr int kTagEnum = 0x23;
constexpr int kTagKeyword = 0x44;
constexpr int kTagUri = 0x45;
constexpr int kIppStatusLastSuccess = 0xff;

template <typename F>
bool bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(cupsLibrarySymbol(lib, name));
  return f != nullptr;
}

Result<Api> loadApi() {
  // Never closed: the library keeps state per thread and cannot be unloaded safely. Each object
  // opens it for itself; the loader maps it once and counts the openings.
  Result<void*> opened = openCupsLibrary();
  if (!opened) return std::unexpected(opened.error());
  void* lib = *opened;
  Api a{};
  bool ok =
      bind(lib, "httpConnect2", a.httpConnect2) && bind(lib, "httpClose", a.httpClose) &&
      bind(lib, "httpSetTimeout", a.httpSetTimeout) &&
      bind(lib, "httpClearFields", a.httpClearFields) && bind(lib, "httpGet", a.httpGet) &&
      bind(lib, "httpUpdate", a.httpUpdate) && bind(lib, "httpGetLength2", a.httpGetLength2) &&
      bind(lib, "httpRead2", a.httpRead2) && bind(lib, "httpStatus", a.httpStatus) &&
      bind(lib, "httpSeparateURI", a.httpSeparateURI) &&
      bind(lib, "cupsSetServer", a.cupsSetServer) && bind(lib, "cupsServer", a.cupsServer) &&
      bind(lib, "ippPort", a.ippPort) && bind(lib, "cupsEncryption", a.cupsEncryption) &&
      bind(lib, "cupsSetPasswordCB2", a.cupsSetPasswordCB2) &&
      bind(lib, "cupsLastError", a.cupsLastError) &&
      bind(lib, "cupsLastErrorString", a.cupsLastErrorString) &&
      bind(lib, "ippNewRequest", a.ippNewRequest) && bind(lib, "ippAddString", a.ippAddString) &&
      bind(lib, "ippAddStrings", a.ippAddStrings) && bind(lib, "cupsDoRequest", a.cupsDoRequest) &&
      bind(lib, "ippFindAttribute", a.ippFindAttribute) &&
      bind(lib, "ippGetCount", a.ippGetCount) && bind(lib, "ippGetInteger", a.ippGetInteger) &&
      bind(lib, "ippGetString", a.ippGetString) && bind(lib, "ippDelete", a.ippDelete);
  if (!ok)
    return fail(std::string("libcups: ") + cupsLibraryName() + " lacks " +
                cupsLibraryLookupError());
  return a;
}

// Without a callback of its own, the library asks for a password on the terminal, or, where the
// process has none (a browser's host), on standard input, which carries the host's messages.
const char* noPassword(const char*, Http*, const char*, const char*, void*) { return nullptr; }

// A queue name as one path segment of a URL: every byte but the unreserved ones percent-encoded.
std::string pathSegment(const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class SystemCupsLibrary : public CupsLibrary {
 public:
  bool Built() const override { return cupsLibraryLoadable(); }

  Result<std::string> QueuePPD(const std::string& queue,
                               std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mu_);
    Result<Http*> http = begin("get ppd", timeout);
    if (!http) return std::unexpected(http.error());
    Result<std::string> ppd = readPPD(*http, "/printers/" + pathSegment(queue) + ".ppd");
    if (!ppd) dropScheduler();  // a transfer left halfway leaves the connection unusable
    return ppd;
  }

  Result<CupsJob> Job(int64_t id, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mu_);
    Result<Http*> http = begin("get job", timeout);
    if (!http) return std::unexpected(http.error());
    const Api& a = *api_;
    Ipp* request = a.ippNewRequest(kOpGetJobAttributes);
    std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
    a.ippAddString(request, kTagOperation, kTagUri, "job-uri", nullptr, uri.c_str());
    static const char* const kWanted[] = {"job-state", "job-state-reasons",
                                          "job-printer-state-message"};
    a.ippAddStrings(request, kTagOperation, kTagKeyword, "requested-attributes", 3, nullptr,
                    kWanted);
    Result<Ipp*> response = ask("get job", *http, request, "/");
    if (!response) {
      dropScheduler();
      return std::unexpected(response.error());
    }
    CupsJob job;
    if (Attr* state = a.ippFindAttribute(*response, "job-state", kTagEnum)) {
      job.state = a.ippGetInteger(state, 0);
    }
    job.reasons = strings(*response, "job-state-reasons");
    job.message = strings(*response, "job-printer-state-message");
    a.ippDelete(*response);
    return job;
  }

  Result<std::vector<std::string>> PrinterMedia(const std::string& uri,
                                                std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mu_);
    Result<bool> ready = start("get media", timeout);
    if (!ready) return std::unexpected(ready.error());
    const Api& a = *api_;
    char scheme[32] = "", user[256] = "", host[256] = "", resource[1024] = "";
    int port = 0;
    if (a.httpSeparateURI(kUriCodingAll, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                          host, sizeof host, &port, resource, sizeof resource) < 0 ||
        (std::string_view(scheme) != "ipp" && std::string_view(scheme) != "ipps")) {
      return fail("get media: not an IPP printer");
    }
    int encryption = std::string_view(scheme) == "ipps" ? kEncryptionAlways : 0;
    Result<Http*> http = connect("get media", host, port, encryption);
    if (!http) return std::unexpected(http.error());
    Ipp* request = a.ippNewRequest(kOpGetPrinterAttributes);
    a.ippAddString(request, kTagOperation, kTagUri, "printer-uri", nullptr, uri.c_str());
    static const char* const kWanted[] = {"media-supported"};
    a.ippAddStrings(request, kTagOperation, kTagKeyword, "requested-attributes", 1, nullptr,
                    kWanted);
    Result<Ipp*> response = ask("get media", *http, request, resource);
    a.httpClose(*http);
    if (!response) return std::unexpected(response.error());
    std::vector<std::string> media;
    if (Attr* supported = a.ippFindAttribute(*response, "media-supported", kTagZero)) {
      for (int i = 0, n = a.ippGetCount(supported); i < n; ++i) {
        if (const char* s = a.ippGetString(supported, i, nullptr)) media.emplace_back(s);
      }
    }
    a.ippDelete(*response);
    return media;
  }

  void Stop() override { stopped_ = true; }
  ~SystemCupsLibrary() override { dropScheduler(); }

 private:
  bool stopping() const { return stopped_; }

  // Loads the library on first use and sets the deadline of the request about to start.
  Result<bool> start(const std::string& what, std::chrono::milliseconds timeout) {
    if (!loaded_) loaded_ = loadApi();
    if (!*loaded_) return std::unexpected(loaded_->error());
    api_ = &**loaded_;
    if (stopping()) return fail(what + ": stopped");
    deadline_ = Clock::now() + timeout;
    api_->cupsSetPasswordCB2(noPassword, nullptr);
    return true;
  }

  // The connection to the scheduler the tools use, made once and kept.
  Result<Http*> begin(const std::string& what, std::chrono::milliseconds timeout) {
    Result<bool> ready = start(what, timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!scheduler_) {
      const Api& a = *api_;
      a.cupsSetServer(nullptr);  // the server and port as the environment names them now
      Result<Http*> http = connect(what, a.cupsServer(), a.ippPort(), a.cupsEncryption());
      if (!http) return http;
      scheduler_ = *http;
    }
    return scheduler_;
  }

  void dropScheduler() {
    if (scheduler_) api_->httpClose(scheduler_);
    scheduler_ = nullptr;
  }

  // A connection within what is left of the deadline. While the library waits for an answer it
  // asks onWait every quarter second whether to go on: only while time is left and no stop came.
  Result<Http*> connect(const std::string& what, const char* host, int port, int encryption) {
    const Api& a = *api_;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= 0ms) return fail(what + ": timed out");
    Http* http = a.httpConnect2(host, port, nullptr, AF_UNSPEC, encryption, 1,
                                static_cast<int>(left.count()), nullptr);
    if (!http) return fail(what + ": " + lastError());
    a.httpSetTimeout(http, 0.25, onWait, this);
    return http;
  }

  static int onWait(Http*, void* self) {
    auto* me = static_cast<SystemCupsLibrary*>(self);
    return !me->stopping() && Clock::now() < me->deadline_;
  }

  // Why the request under way failed: stopped, out of time, or the library's words.
  std::string why() {
    if (stopping()) return "stopped";
    if (Clock::now() >= deadline_) return "timed out";
    return lastError();
  }

  std::string lastError() {
    const char* s = api_->cupsLastErrorString();
    return s && *s ? s : "failed";
  }

  Result<Ipp*> ask(const std::string& what, Http* http, Ipp* request, const char* resource) {
    const Api& a = *api_;
    Ipp* response = a.cupsDoRequest(http, request, resource);  // frees the request
    if (!response || a.cupsLastError() > kIppStatusLastSuccess) {
      if (response) a.ippDelete(response);
      return fail(what + ": " + why());
    }
    return response;
  }

  // The answer to a GET, read into memory up to kMaxPPDBytes: no file is written, and a larger
  // answer is refused as soon as its length or its bytes pass the bound.
  Result<std::string> readPPD(Http* http, const std::string& resource) {
    const Api& a = *api_;
    a.httpClearFields(http);
    if (a.httpGet(http, resource.c_str()) != 0) return fail("get ppd: " + why());
    int status = kHttpContinue;
    while (status == kHttpContinue) status = a.httpUpdate(http);
    if (status != kHttpOK) {
      if (status < 0 || stopping() || Clock::now() >= deadline_) return fail("get ppd: " + why());
      const char* words = a.httpStatus(status);
      return fail("get ppd: " + std::string(words && *words ? words : std::to_string(status)));
    }
    if (a.httpGetLength2(http) > static_cast<off_t>(kMaxPPDBytes)) return tooLarge();
    std::string ppd;
    char buffer[32768];
    for (;;) {
      ssize_t n = a.httpRead2(http, buffer, sizeof buffer);
      if (n == 0) break;
      // A server that drips its answer never lets the library's wait run out: the deadline and
      // a stop are checked between reads too.
      if (n < 0 || stopping() || Clock::now() >= deadline_) return fail("get ppd: " + why());
      if (ppd.size() + static_cast<size_t>(n) > kMaxPPDBytes) return tooLarge();
      ppd.append(buffer, static_cast<size_t>(n));
    }
    return ppd;
  }

  static std::unexpected<Error> tooLarge() {
    return fail("get ppd: larger than " + std::to_string(kMaxPPDBytes >> 20) + " MiB");
  }

  // The values of a text or keyword attribute, space-separated; empty when it is absent.
  std::string strings(Ipp* response, const char* name) {
    const Api& a = *api_;
    std::string out;
    if (Attr* attr = a.ippFindAttribute(response, name, kTagZero)) {
      for (int i = 0, n = a.ippGetCount(attr); i < n; ++i) {
        const char* s = a.ippGetString(attr, i, nullptr);
        if (!s || !*s) continue;
        if (!out.empty()) out += ' ';
        out += s;
      }
    }
    return out;
  }

  std::mutex mu_;                      // one request at a time
  std::optional<Result<Api>> loaded_;  // the library's functions, bound on first use
  const Api* api_ = nullptr;           // loaded_'s functions once bound
  Http* scheduler_ = nullptr;
  Clock::time_point deadline_{};
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<CupsLibrary> newSystemCupsLibrary() {
  return std::make_shared<SystemCupsLibrary>();
}
