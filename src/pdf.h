// A PNG label turned into a one-page grey PDF of the label's size, upright or turned a
// quarter turn when the printer lists the matching media the other way round.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

[[nodiscard]] Result<std::string> imageToPDF(std::string_view png, const std::string& title,
                                             bool rotated, double wMm, double hMm);
