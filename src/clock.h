// The time as the program's deadlines and timers read it: the steady clock, handed in as a
// function so that a test passes a clock of its own and moves it by hand instead of waiting for
// the time to pass (a print's 70 s total, a job file's 120 s life).
#pragma once

#include <chrono>
#include <functional>

using SteadyTime = std::chrono::steady_clock::time_point;
// The time now; std::chrono::steady_clock::now in the program. Called from any thread.
using SteadyClock = std::function<SteadyTime()>;
