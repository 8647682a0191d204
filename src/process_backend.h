// The backend of host mode and `helper list`: the CUPS backend, behind the test printer when that
// is on.
#pragma once

#include <memory>

#include "backend.h"

// A CupsBackend passed through withTestPrinter (file_backend.h). Built afresh by each caller.
std::unique_ptr<Backend> processBackend();
