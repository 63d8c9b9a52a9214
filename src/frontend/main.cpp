/*
 * Hands the dialog function and the start-up description to the platform's run_main.
 */
#include "frontend/modules.hpp"
#include "frontend/tapsift.hpp"
#include "processes/startup.hpp"

int main(int argc, char** argv) {
  return tapsift::platform::run_main(argc, argv, tapsift::tapsift, tapsift::startup_description());
}
