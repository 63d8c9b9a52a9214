#pragma once

#include "processes/startup.hpp"

namespace tapsift {

// The program's functions and the nine initialisation/termination pairs, in start-up order:
// the file run-time, the graphics/HDF run-time, then one per function. Each module's constants
// are compile-time texts, so its pair has nothing to create or destroy.
const platform::StartupDescription& startup_description();

}  // namespace tapsift
