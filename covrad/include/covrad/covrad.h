// covrad: the control-plane daemon's command line, start-up with its
// data-plane child, signals and exit.
#pragma once

#include <csignal>
#include <cstdint>

#define COVRAD_VERSION "0.1.0"

// The last signal delivered (0 = none) and whether the daemon must stop;
// written by the signal handler only.
extern volatile sig_atomic_t covrad_last_signal;
extern volatile sig_atomic_t covrad_stopping;

int covrad_main(int argc, char **argv);
void covrad_atexit();
void covrad_signal_handler(int signum);
