// How the CUPS library reaches the system's libcups: cups_library_dlopen.cpp loads it with dlopen;
// cups_library_none.cpp, which CMake picks for the static executable (it cannot load a shared
// library), refuses every load. Internal to cups_library.cpp.
#pragma once

#include "error.h"

// Whether this build can load the library at all.
bool cupsLibraryLoadable();

// Loads the library once, never to unload it; fails with "libcups: ..." (in the build without
// loading, "libcups: not available in this build").
Result<void*> openCupsLibrary();

// The function of that name in the loaded library, or null; lookupError then tells why.
void* cupsLibrarySymbol(void* lib, const char* name);
const char* cupsLibraryLookupError();
