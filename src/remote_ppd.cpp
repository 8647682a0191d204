#include "remote_ppd.h"

#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "files.h"
#include "platform.h"

namespace {

// The CUPS library is opened with dlopen rather than linked: it brings some thirty libraries
// (TLS, Kerberos, DNS-SD, ...) whose loading and relocation every start of the host would pay
// for, while only a media lookup on a queue whose PPD lives elsewhere needs it. For the same
// reason its headers are not included; these are the three functions used, as libcups.so.2 has
// exported them unchanged since CUPS 1.4:
//   http_status_t cupsGetPPD3(http_t *http, const char *name, time_t *modtime,
//                             char *buffer, size_t bufsize);
//   void cupsSetPasswordCB2(cups_password_cb2_t cb, void *user_data);
//   const char *cupsLastErrorString(void);
// http_t is opaque (a null pointer stands for the default connection, the one the tools would
// make) and http_status_t is an enumeration of int.
using PasswordFunc = const char* (*)(const char* prompt, void* http, const char* method,
                                     const char* resource, void* userData);
using GetPPD3Func = int (*)(void* http, const char* name, time_t* modtime, char* buffer,
                            size_t bufsize);
using SetPasswordCB2Func = void (*)(PasswordFunc cb, void* userData);
using LastErrorStringFunc = const char* (*)();
constexpr int kHttpStatusOK = 200;

struct CupsLibrary {
  GetPPD3Func getPPD3 = nullptr;
  SetPasswordCB2Func setPasswordCB2 = nullptr;
  LastErrorStringFunc lastErrorString = nullptr;
};

#ifdef HELPER_NO_DLOPEN
constexpr bool kBuilt = false;

Result<CupsLibrary> loadCups() { return fail("libcups: not available in this build"); }
#else
constexpr bool kBuilt = true;

Result<CupsLibrary> loadCups() {
  void* lib = ::dlopen(cupsLibraryName(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(std::string("libcups: ") + ::dlerror());
  CupsLibrary cups{
      .getPPD3 = reinterpret_cast<GetPPD3Func>(::dlsym(lib, "cupsGetPPD3")),
      .setPasswordCB2 = reinterpret_cast<SetPasswordCB2Func>(::dlsym(lib, "cupsSetPasswordCB2")),
      .lastErrorString = reinterpret_cast<LastErrorStringFunc>(::dlsym(lib, "cupsLastErrorString")),
  };
  if (!cups.getPPD3 || !cups.setPasswordCB2 || !cups.lastErrorString) {
    return fail(std::string("libcups: ") + cupsLibraryName() + " lacks cupsGetPPD3");
  }
  return cups;
}
#endif

// Loaded once and never closed: the library keeps state per thread and cannot be unloaded safely.
const Result<CupsLibrary>& cupsLibrary() {
  static const Result<CupsLibrary> loaded = loadCups();
  return loaded;
}

// Without a callback of its own, the library asks for a password on the terminal, or, where the
// process has none (a browser's host), on standard input, which carries the host's messages.
const char* noPassword(const char*, void*, const char*, const char*, void*) { return nullptr; }

// One fetch, shared between the caller, who may stop waiting, and the thread doing it.
struct Fetch {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  Result<std::string> ppd = fail("get ppd: not done");
};

// Asks the scheduler for the PPD, reads the copy the library writes into a temporary file and
// removes that file. Runs on a thread of its own, on which the library's settings (the password
// callback, the default connection) are its own too.
void fetch(CupsLibrary cups, std::string printer, std::shared_ptr<Fetch> state) {
  cups.setPasswordCB2(noPassword, nullptr);
  char path[4096] = "";  // empty: the library makes the temporary file and names it here
  time_t modtime = 0;
  Result<std::string> ppd;
  if (int status = cups.getPPD3(nullptr, printer.c_str(), &modtime, path, sizeof path);
      status == kHttpStatusOK) {
    ppd = readText(path);
    ::unlink(path);
  } else {
    const char* why = cups.lastErrorString();
    ppd = fail("get ppd: " + std::string(why && *why ? why : "status " + std::to_string(status)));
  }
  std::lock_guard lock(state->mutex);
  state->ppd = std::move(ppd);
  state->done = true;
  state->finished.notify_all();
}

}  // namespace

bool remotePPDBuilt() { return kBuilt; }

Result<std::string> remotePPD(const std::string& printer, std::chrono::milliseconds timeout) {
  const Result<CupsLibrary>& cups = cupsLibrary();
  if (!cups) return std::unexpected(cups.error());
  // The library's own time limits (30 s to connect, 30 s for each read) are longer than a media
  // lookup may take, so the fetch runs on a thread that the caller stops waiting for when the
  // time is up. That thread then finishes on its own, removes its temporary file and ends.
  auto state = std::make_shared<Fetch>();
  try {
    std::thread(fetch, *cups, printer, state).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("get ppd: ") + e.what());
  }
  std::unique_lock lock(state->mutex);
  if (!state->finished.wait_for(lock, timeout, [&] { return state->done; })) {
    return fail("get ppd: timed out");
  }
  return std::move(state->ppd);
}
