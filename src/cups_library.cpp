#include "cups_library.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "cups_library_loading.h"
#include "mutex.h"
#include "platform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The library's headers are not included, so that building needs nothing of CUPS; these are the
// functions used, as libcups.so.2 has exported them unchanged since CUPS 2.0. http_t, ipp_t,
// ipp_attribute_t and http_addrlist_t are opaque (void here); the enumerations are ints, with the
// values below.
using Http = void;
using Ipp = void;
using Attr = void;
using AddrList = void;
using PasswordFunc = const char* (*)(const char* prompt, Http* http, const char* method,
                                     const char* resource, void* userData);
using TimeoutFunc = int (*)(Http* http, void* userData);
using IoFunc = ssize_t (*)(void* context, unsigned char* buffer, size_t bytes);

struct Api {
  Http* (*httpConnect2)(const char* host, int port, AddrList* addrlist, int family, int encryption,
                        int blocking, int msec, int* cancel);
  int (*httpReconnect2)(Http*, int msec, int* cancel);
  AddrList* (*httpAddrGetList)(const char* hostname, int family, const char* service);
  void (*httpAddrFreeList)(AddrList*);
  void (*httpClose)(Http*);
  int (*httpGetFd)(Http*);
  int (*httpError)(Http*);
  void (*httpSetTimeout)(Http*, double timeout, TimeoutFunc cb, void* userData);
  void (*httpClearFields)(Http*);
  void (*httpSetField)(Http*, int field, const char* value);
  void (*httpSetLength)(Http*, size_t length);
  int (*httpGet)(Http*, const char* uri);
  int (*httpPost)(Http*, const char* uri);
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
  const char* (*cupsLastErrorString)();
  Ipp* (*ippNew)();
  Ipp* (*ippNewRequest)(int op);
  Attr* (*ippAddString)(Ipp*, int group, int valueTag, const char* name, const char* language,
                        const char* value);
  Attr* (*ippAddStrings)(Ipp*, int group, int valueTag, const char* name, int count,
                         const char* language, const char* const* values);
  size_t (*ippLength)(Ipp*);
  int (*ippWrite)(Http*, Ipp*);
  int (*ippReadIO)(void* src, IoFunc cb, int blocking, Ipp* parent, Ipp* ipp);
  int (*ippGetStatusCode)(Ipp*);
  const char* (*ippErrorString)(int status);
  Attr* (*ippFindAttribute)(Ipp*, const char* name, int valueTag);
  int (*ippGetCount)(Attr*);
  int (*ippGetInteger)(Attr*, int element);
  const char* (*ippGetString)(Attr*, int element, const char** language);
  void (*ippDelete)(Ipp*);
};

constexpr int kHttpContinue = 100;
constexpr int kHttpOK = 200;
constexpr int kFieldContentType = 10;
constexpr int kIppStateError = -1;
constexpr int kIppStateData = 3;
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
      bind(lib, "httpConnect2", a.httpConnect2) && bind(lib, "httpReconnect2", a.httpReconnect2) &&
      bind(lib, "httpAddrGetList", a.httpAddrGetList) &&
      bind(lib, "httpAddrFreeList", a.httpAddrFreeList) && bind(lib, "httpClose", a.httpClose) &&
      bind(lib, "httpGetFd", a.httpGetFd) && bind(lib, "httpError", a.httpError) &&
      bind(lib, "httpSetTimeout", a.httpSetTimeout) &&
      bind(lib, "httpClearFields", a.httpClearFields) &&
      bind(lib, "httpSetField", a.httpSetField) && bind(lib, "httpSetLength", a.httpSetLength) &&
      bind(lib, "httpGet", a.httpGet) && bind(lib, "httpPost", a.httpPost) &&
      bind(lib, "httpUpdate", a.httpUpdate) && bind(lib, "httpGetLength2", a.httpGetLength2) &&
      bind(lib, "httpRead2", a.httpRead2) && bind(lib, "httpStatus", a.httpStatus) &&
      bind(lib, "httpSeparateURI", a.httpSeparateURI) &&
      bind(lib, "cupsSetServer", a.cupsSetServer) && bind(lib, "cupsServer", a.cupsServer) &&
      bind(lib, "ippPort", a.ippPort) && bind(lib, "cupsEncryption", a.cupsEncryption) &&
      bind(lib, "cupsSetPasswordCB2", a.cupsSetPasswordCB2) &&
      bind(lib, "cupsLastErrorString", a.cupsLastErrorString) && bind(lib, "ippNew", a.ippNew) &&
      bind(lib, "ippNewRequest", a.ippNewRequest) && bind(lib, "ippAddString", a.ippAddString) &&
      bind(lib, "ippAddStrings", a.ippAddStrings) && bind(lib, "ippLength", a.ippLength) &&
      bind(lib, "ippWrite", a.ippWrite) && bind(lib, "ippReadIO", a.ippReadIO) &&
      bind(lib, "ippGetStatusCode", a.ippGetStatusCode) &&
      bind(lib, "ippErrorString", a.ippErrorString) &&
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

// Hands an answer held in memory (a string_view, advanced as it is read) to the library's IPP
// reader.
ssize_t readMemory(void* src, unsigned char* buffer, size_t bytes) {
  auto* rest = static_cast<std::string_view*>(src);
  size_t n = std::min(bytes, rest->size());
  std::memcpy(buffer, rest->data(), n);
  rest->remove_prefix(n);
  return static_cast<ssize_t>(n);
}

// A host name's addresses as the library looks them up, shared by the request that waits for
// them and the thread that looks them up (below).
struct LookUp {
  Mutex mu;
  CondVar cv{&mu};
  bool done GUARDED_BY(mu) = false;
  bool left GUARDED_BY(mu) = false;         // the request went on without the addresses
  AddrList* list GUARDED_BY(mu) = nullptr;  // null when the name has no address
};

using Addresses = std::unique_ptr<AddrList, void (*)(AddrList*)>;

// Name look-ups whose threads may run at once, those that requests went on without included.
constexpr int kMaxLookUps = 4;

class SystemCupsLibrary : public CupsLibrary {
 public:
  bool Built() const override { return cupsLibraryLoadable(); }

  Result<std::string> QueuePPD(const std::string& queue,
                               std::chrono::milliseconds timeout) override {
    MutexLock lock(&mu_);
    Result<std::string> ppd =
        watched("get ppd", timeout, [&]() REQUIRES(mu_) -> Result<std::string> {
          Result<Http*> http = scheduler("get ppd");
          if (!http) return std::unexpected(http.error());
          return readPPD(*http, "/printers/" + pathSegment(queue) + ".ppd");
        });
    if (!ppd) dropScheduler();  // a transfer left halfway leaves the connection unusable
    return ppd;
  }

  Result<CupsJob> Job(int64_t id, std::chrono::milliseconds timeout) override {
    MutexLock lock(&mu_);
    Result<Ipp*> response = watched("get job", timeout, [&]() REQUIRES(mu_) -> Result<Ipp*> {
      Result<Http*> http = scheduler("get job");
      if (!http) return std::unexpected(http.error());
      const Api& a = *api_;
      Ipp* request = a.ippNewRequest(kOpGetJobAttributes);
      std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
      a.ippAddString(request, kTagOperation, kTagUri, "job-uri", nullptr, uri.c_str());
      static const char* const kWanted[] = {"job-state", "job-state-reasons",
                                            "job-printer-state-message"};
      a.ippAddStrings(request, kTagOperation, kTagKeyword, "requested-attributes", 3, nullptr,
                      kWanted);
      return ask("get job", "the server", *http, request, "/");
    });
    if (!response) {
      dropScheduler();
      return std::unexpected(response.error());
    }
    const Api& a = *api_;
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
    MutexLock lock(&mu_);
    Http* http = nullptr;
    Result<Ipp*> response = watched("get media", timeout, [&]() REQUIRES(mu_) -> Result<Ipp*> {
      const Api& a = *api_;
      char scheme[32] = "", user[256] = "", host[256] = "", resource[1024] = "";
      int port = 0;
      if (a.httpSeparateURI(kUriCodingAll, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                            host, sizeof host, &port, resource, sizeof resource) < 0 ||
          (std::string_view(scheme) != "ipp" && std::string_view(scheme) != "ipps")) {
        return fail("get media: not an IPP printer");
      }
      int encryption = std::string_view(scheme) == "ipps" ? kEncryptionAlways : 0;
      Result<Http*> connected = connect("get media", host, port, encryption);
      if (!connected) return std::unexpected(connected.error());
      http = *connected;
      Ipp* request = a.ippNewRequest(kOpGetPrinterAttributes);
      a.ippAddString(request, kTagOperation, kTagUri, "printer-uri", nullptr, uri.c_str());
      static const char* const kWanted[] = {"media-supported"};
      a.ippAddStrings(request, kTagOperation, kTagKeyword, "requested-attributes", 1, nullptr,
                      kWanted);
      return ask("get media", "the printer", http, request, resource);
    });
    if (http) api_->httpClose(http);
    if (!response) return std::unexpected(response.error());
    const Api& a = *api_;
    std::vector<std::string> media;
    if (Attr* supported = a.ippFindAttribute(*response, "media-supported", kTagZero)) {
      for (int i = 0, n = a.ippGetCount(supported); i < n && media.size() < kMaxMediaNames; ++i) {
        if (const char* s = a.ippGetString(supported, i, nullptr)) media.emplace_back(s);
      }
    }
    a.ippDelete(*response);
    return media;
  }

  void Stop() override {
    stopped_ = 1;
    { MutexLock lock(&watchMu_); }  // a watch between its check and its wait sees the stop
    watchCv_.signalAll();
  }
  ~SystemCupsLibrary() override { dropScheduler(); }

 private:
  bool stopping() const { return stopped_ != 0; }

  // The stop flag as the library's connect reads it, through a pointer to int, every quarter
  // second while it waits.
  int* cancelFlag() {
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    return reinterpret_cast<int*>(&stopped_);
  }

  // While a request runs, a thread waits for the request's end, its deadline or a stop,
  // whichever comes first, and at the deadline or the stop shuts the request's connection down.
  // That ends at once whatever the library is doing on it: the library's own wait (onWait) ends
  // only after a quarter second of silence, and a server that drips its answer, head included,
  // is never silent. Before the connection is handed to the watch, the library bounds the connect
  // itself (cancelFlag, the time left); a TLS handshake (ipps) is bounded by onWait alone, which
  // a server dripping its part of the handshake would outlast.
  class Watch {
   public:
    Watch(SystemCupsLibrary& lib, Clock::time_point deadline) : lib_(lib) {
      {
        MutexLock lock(&lib_.watchMu_);
        lib_.watching_ = true;
        lib_.cut_ = false;
        lib_.watchedFd_ = -1;
      }
      try {
        thread_ = std::thread([this, deadline] { lib_.watch(deadline); });
      } catch (const std::system_error&) {
      }
    }
    ~Watch() {
      {
        MutexLock lock(&lib_.watchMu_);
        lib_.watching_ = false;
        lib_.watchedFd_ = -1;
      }
      lib_.watchCv_.signalAll();
      if (thread_.joinable()) thread_.join();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool started() const { return thread_.joinable(); }

   private:
    SystemCupsLibrary& lib_;
    std::thread thread_;
  };

  // The watch's thread, until the request's end or its deadline (the request's own, which does
  // not change while it runs) or a stop.
  void watch(Clock::time_point deadline) {
    MutexLock lock(&watchMu_);
    while (watching_ && !stopping() && watchCv_.waitUntil(deadline)) {
    }
    if (!watching_) return;
    cut_ = true;
    if (watchedFd_ >= 0) ::shutdown(watchedFd_, SHUT_RDWR);
  }

  // The connection the request under way uses from now on, for its watch to cut. It must be
  // given up (the watch ended) before the connection is closed, so that the watch never shuts
  // down a descriptor that has since been reused.
  void watchConnection(Http* http) REQUIRES(mu_) {
    MutexLock lock(&watchMu_);
    watchedFd_ = api_->httpGetFd(http);
    if (cut_ && watchedFd_ >= 0) ::shutdown(watchedFd_, SHUT_RDWR);
  }

  // Runs a request, f, with its deadline set and under its watch.
  template <typename F, typename R = std::invoke_result_t<F&>>
  R watched(const std::string& what, std::chrono::milliseconds timeout, F f) REQUIRES(mu_) {
    Result<bool> ready = start(what, timeout);
    if (!ready) return std::unexpected(ready.error());
    Watch watch(*this, deadline_);
    if (!watch.started()) return fail(what + ": no thread to watch the request");
    return f();
  }

  // Loads the library on first use and sets the deadline of the request about to start.
  Result<bool> start(const std::string& what, std::chrono::milliseconds timeout) REQUIRES(mu_) {
    if (!loaded_) loaded_ = loadApi();
    if (!*loaded_) return std::unexpected(loaded_->error());
    api_ = &**loaded_;
    if (stopping()) return fail(ErrorKind::kStopping, what + ": stopped");
    deadline_ = Clock::now() + timeout;
    api_->cupsSetPasswordCB2(noPassword, nullptr);
    return true;
  }

  // The connection to the scheduler the tools use, made once and kept while it stays usable.
  Result<Http*> scheduler(const std::string& what) REQUIRES(mu_) {
    if (scheduler_ && !reusable(scheduler_)) dropScheduler();
    if (!scheduler_) {
      const Api& a = *api_;
      a.cupsSetServer(nullptr);  // the server and port as the environment names them now
      Result<Http*> http = connect(what, a.cupsServer(), a.ippPort(), a.cupsEncryption());
      if (!http) return http;
      scheduler_ = *http;
    } else {
      watchConnection(scheduler_);
    }
    return scheduler_;
  }

  // Whether a kept connection can carry the next request: one that the server has closed while
  // it was kept (or that holds bytes nobody asked for) reads as ready while idle.
  bool reusable(Http* http) REQUIRES(mu_) {
    pollfd p{api_->httpGetFd(http), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
  }

  void dropScheduler() REQUIRES(mu_) {
    if (scheduler_) api_->httpClose(scheduler_);
    scheduler_ = nullptr;
  }

  // A connection within what is left of the deadline, ended by a stop too, the look-up of the
  // host's name included. While the library waits for an answer it asks onWait every quarter
  // second whether to go on: only while time is left and no stop came.
  Result<Http*> connect(const std::string& what, const char* host, int port, int encryption)
      REQUIRES(mu_) {
    const Api& a = *api_;
    Result<Addresses> addresses = lookUp(what, host, port);
    if (!addresses) return std::unexpected(addresses.error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= 0ms) return fail(ErrorKind::kTimedOut, what + ": timed out");
    // With no time the library only makes the object, with the addresses given: the callback is
    // then in place before it connects, for the whole connect, TLS included.
    Http* http = a.httpConnect2(host, port, addresses->get(), AF_UNSPEC, encryption, 1, 0, nullptr);
    if (!http) return failure(what);
    a.httpSetTimeout(http, 0.25, onWait, this);
    if (a.httpReconnect2(http, static_cast<int>(left.count()), cancelFlag()) != 0) {
      std::unexpected<Error> failed = failure(what, http);
      a.httpClose(http);
      return failed;
    }
    watchConnection(http);
    return http;
  }

  // The addresses of a host (or the scheduler's socket), looked up by the library as its connect
  // would, but on a thread of its own: the system's look-up has no time limit and cannot be
  // cancelled (a .local name asked by mDNS, a name server that does not answer), and the
  // library's connect does it before its own time limit starts. The request waits for it only
  // while time is left and no stop came, then goes on without it; the thread holds everything it
  // uses, frees the addresses when its look-up ends and ends with it, so it never outlives its
  // work. (glibc's getaddrinfo_a runs such a thread of its own and cannot end a look-up either;
  // it is glibc's alone.) kMaxLookUps bounds the threads still looking.
  Result<Addresses> lookUp(const std::string& what, const char* host, int port) REQUIRES(mu_) {
    const Api& a = *api_;
    if (lookUps_->load() >= kMaxLookUps) return fail(what + ": too many name look-ups under way");
    auto pending = std::make_shared<LookUp>();
    ++*lookUps_;
    try {
      std::thread([pending, running = lookUps_, name = std::string(host),
                   service = std::to_string(port), get = a.httpAddrGetList,
                   drop = a.httpAddrFreeList] {
        AddrList* list = get(name.c_str(), AF_UNSPEC, service.c_str());
        {
          MutexLock lock(&pending->mu);
          if (!pending->left) {
            pending->list = std::exchange(list, nullptr);
            pending->done = true;
          }
        }
        pending->cv.signalAll();
        if (list) drop(list);
        --*running;
      }).detach();
    } catch (const std::system_error&) {
      --*lookUps_;
      return fail(what + ": no thread for the name look-up");
    }
    MutexLock lock(&pending->mu);
    while (!pending->done) {
      if (stopping() || Clock::now() >= deadline_) {
        pending->left = true;
        return failure(what);
      }
      pending->cv.waitFor(50ms);
    }
    if (!pending->list) return fail(what + ": no address for " + std::string(host));
    return Addresses(pending->list, a.httpAddrFreeList);
  }

  // The library calls it on the request's own thread, from within a call made under mu_.
  static int onWait(Http*, void* self) {
    auto* me = static_cast<SystemCupsLibrary*>(self);
    me->mu_.assertHeld();
    return !me->stopping() && Clock::now() < me->deadline_;
  }

  // The request under way failed: stopped, out of time, or in the connection's or the library's
  // words.
  std::unexpected<Error> failure(const std::string& what, Http* http = nullptr) REQUIRES(mu_) {
    if (stopping()) return fail(ErrorKind::kStopping, what + ": stopped");
    if (Clock::now() >= deadline_) return fail(ErrorKind::kTimedOut, what + ": timed out");
    if (int e = http ? api_->httpError(http) : 0; e != 0) {
      return fail(what + ": " + std::error_code(e, std::generic_category()).message());
    }
    return fail(what + ": " + lastError());
  }

  std::string lastError() REQUIRES(mu_) {
    const char* s = api_->cupsLastErrorString();
    return s && *s ? s : "failed";
  }

  // One IPP request and its answer. The request is sent once: the library's own request
  // function sends it again, without end, after a redirect, an empty answer or a demand for a
  // password, so here every answer but HTTP 200 fails the request, with the status and who
  // (`peer`) gave it. The answer is read into memory up to kMaxIppBytes and parsed there.
  Result<Ipp*> ask(const std::string& what, const std::string& peer, Http* http, Ipp* request,
                   const char* resource) REQUIRES(mu_) {
    const Api& a = *api_;
    a.httpClearFields(http);
    a.httpSetField(http, kFieldContentType, "application/ipp");
    a.httpSetLength(http, a.ippLength(request));
    bool sent = a.httpPost(http, resource) == 0;
    while (sent) {  // one call writes it all on a blocking connection
      int state = a.ippWrite(http, request);
      if (state == kIppStateData) break;
      sent = state != kIppStateError && !stopping() && Clock::now() < deadline_;
    }
    a.ippDelete(request);
    if (!sent) return failure(what, http);
    Result<int> status = answerStatus(what, http);
    if (!status) return std::unexpected(status.error());
    if (*status != kHttpOK) {
      return fail(ErrorKind::kRefused,
                  what + ": " + peer + " answered HTTP " + std::to_string(*status));
    }
    Result<std::string> body = readBody(what, http, kMaxIppBytes);
    if (!body) return std::unexpected(body.error());
    std::string_view rest = *body;
    Ipp* response = a.ippNew();
    if (!response || a.ippReadIO(&rest, readMemory, 1, nullptr, response) != kIppStateData) {
      if (response) a.ippDelete(response);
      return fail(what + ": not an IPP answer");
    }
    if (int code = a.ippGetStatusCode(response); code > kIppStatusLastSuccess) {
      std::string words;
      if (Attr* message = a.ippFindAttribute(response, "status-message", kTagZero)) {
        if (const char* s = a.ippGetString(message, 0, nullptr)) words = s;
      }
      if (words.empty()) {
        const char* s = a.ippErrorString(code);
        words = s && *s ? s : std::to_string(code);
      }
      a.ippDelete(response);
      return fail(ErrorKind::kRefused, what + ": " + words);
    }
    return response;
  }

  // The HTTP status of the answer to the request just sent, past any 100 Continue, within the
  // deadline and until a stop.
  Result<int> answerStatus(const std::string& what, Http* http) REQUIRES(mu_) {
    int status = kHttpContinue;
    while (status == kHttpContinue) {
      if (stopping() || Clock::now() >= deadline_) return failure(what);
      status = api_->httpUpdate(http);
    }
    if (status < 0 || stopping() || Clock::now() >= deadline_) {
      return failure(what, http);
    }
    return status;
  }

  // The body of an answer, read into memory up to `limit` bytes: no file is written, and a
  // larger answer is refused as soon as its bytes pass the bound. A server that drips its answer
  // never lets the library's wait run out: the deadline and a stop are checked between reads
  // too.
  Result<std::string> readBody(const std::string& what, Http* http, size_t limit) REQUIRES(mu_) {
    std::string body;
    char buffer[32768];
    for (;;) {
      ssize_t n = api_->httpRead2(http, buffer, sizeof buffer);
      // A connection that the watch shut down reads as ended too.
      if (n < 0 || stopping() || Clock::now() >= deadline_) return failure(what, http);
      if (n == 0) return body;
      if (body.size() + static_cast<size_t>(n) > limit) return tooLarge(what, limit);
      body.append(buffer, static_cast<size_t>(n));
    }
  }

  static std::unexpected<Error> tooLarge(const std::string& what, size_t limit) {
    return fail(what + ": larger than " + std::to_string(limit >> 20) + " MiB");
  }

  // The answer to a GET, read into memory up to kMaxPPDBytes; a larger answer is refused as soon
  // as its length or its bytes pass the bound.
  Result<std::string> readPPD(Http* http, const std::string& resource) REQUIRES(mu_) {
    const Api& a = *api_;
    a.httpClearFields(http);
    if (a.httpGet(http, resource.c_str()) != 0) return failure("get ppd");
    Result<int> status = answerStatus("get ppd", http);
    if (!status) return std::unexpected(status.error());
    if (*status != kHttpOK) {
      const char* words = a.httpStatus(*status);
      return fail(ErrorKind::kRefused,
                  "get ppd: " + std::string(words && *words ? words : std::to_string(*status)));
    }
    if (a.httpGetLength2(http) > static_cast<off_t>(kMaxPPDBytes)) {
      return tooLarge("get ppd", kMaxPPDBytes);
    }
    return readBody("get ppd", http, kMaxPPDBytes);
  }

  // The values of a text or keyword attribute, space-separated; empty when it is absent.
  std::string strings(Ipp* response, const char* name) REQUIRES(mu_) {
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

  Mutex mu_;  // one request at a time
  // The library's functions, bound on first use.
  std::optional<Result<Api>> loaded_ GUARDED_BY(mu_);
  const Api* api_ GUARDED_BY(mu_) = nullptr;  // loaded_'s functions once bound
  Http* scheduler_ GUARDED_BY(mu_) = nullptr;
  Clock::time_point deadline_ GUARDED_BY(mu_);
  std::atomic<int> stopped_{0};  // set by Stop; an int, as the library's connect reads it
  // The watch of the request under way (Watch): whether a request runs, whether the watch cut it
  // off, and the descriptor of its connection (-1 while it has none).
  Mutex watchMu_;
  CondVar watchCv_{&watchMu_};
  bool watching_ GUARDED_BY(watchMu_) = false;
  bool cut_ GUARDED_BY(watchMu_) = false;
  int watchedFd_ GUARDED_BY(watchMu_) = -1;
  // The look-up threads still running, this object's; shared with them, as they may outlive it.
  std::shared_ptr<std::atomic<int>> lookUps_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

std::shared_ptr<CupsLibrary> newSystemCupsLibrary() {
  return std::make_shared<SystemCupsLibrary>();
}
