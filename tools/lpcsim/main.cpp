// lpcsim: a simulated LPC17xx ROM boot loader on a pseudo-terminal, for
// testing recovery without hardware.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "lpcsim/options.h"
#include "lpcsim/simulator.h"

// Parses the arguments and prints the usage for --help. It then blocks SIGINT and SIGTERM so that
// they arrive only through a signalfd, which Run polls as its stop descriptor; a signal therefore
// ends Run through its normal exit, which saves the state file. It prints the terminal's path and
// "ready" for the host. It returns 2 on any exception and 1 when signalfd fails.
int main(int argc, char** argv) {
    try {
        bool help = false;
        lpcsim::Options options =
            lpcsim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &help);
        if (help) {
            std::fputs(lpcsim::kUsage, stdout);
            return 0;
        }
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigprocmask(SIG_BLOCK, &signals, nullptr);
        const int stop = signalfd(-1, &signals, SFD_CLOEXEC);
        if (stop < 0) {
            std::perror("lpcsim: signalfd");
            return 1;
        }
        lpcsim::Simulator simulator(std::move(options));
        simulator.Open();
        std::printf("pty %s\nready\n", simulator.path().c_str());
        std::fflush(stdout);
        simulator.Run(stop);
        close(stop);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lpcsim: %s\n", e.what());
        std::fputs("Try lpcsim --help\n", stderr);
        return 2;
    }
}
