// The CUPS library's loading where the executable can load shared libraries (every build but the
// static one).
#include <dlfcn.h>

#include <string>

#include "cups_library_loading.h"
#include "platform.h"

bool cupsLibraryLoadable() { return true; }

Result<void*> openCupsLibrary() {
  void* lib = ::dlopen(cupsLibraryName(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(std::string("libcups: ") + ::dlerror());
  return lib;
}

void* cupsLibrarySymbol(void* lib, const char* name) { return ::dlsym(lib, name); }

const char* cupsLibraryLookupError() {
  const char* e = ::dlerror();
  return e ? e : "a function";
}
