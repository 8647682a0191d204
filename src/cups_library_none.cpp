// The CUPS library's loading in the static executable, which cannot load a shared library: every
// request says so. Such queues keep only the sizes that their names measure, and a job that left
// the queue reads "done" as the tools list it.
#include "cups_library_loading.h"

bool cupsLibraryLoadable() { return false; }

Result<void*> openCupsLibrary() { return fail("libcups: not available in this build"); }

void* cupsLibrarySymbol(void*, const char*) { return nullptr; }

const char* cupsLibraryLookupError() { return "a function"; }
