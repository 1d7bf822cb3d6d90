/*
 * Runs the simulated chip behind a pseudo-terminal on its own thread. Start opens the pty and
 * launches Run, which loops: bytes read from the master are queued in the inbound LineClock, bytes
 * whose line time has passed go to the ISP handler, and its answers are queued in the outbound
 * LineClock and written back when due. A flash change is saved by writing a temporary file and
 * renaming it over the state file. Stop signals the loop through an eventfd and joins it.
 */
#include "lpcsim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace lpcsim {

namespace {

// Output and input are moved in steps of at least this long when paced.
constexpr int64_t kGranularityNs = 1'000'000;

// exists reports whether the file opened. A missing file gives false and an empty vector, which
// the constructor treats as no saved state.
std::vector<uint8_t> ReadFile(const std::string& path, bool* exists) {
    std::ifstream in(path, std::ios::binary);
    *exists = static_cast<bool>(in);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Maps a termios speed constant to bits per second. Any speed not listed, B0 included, gives 0,
// which leaves the line unpaced.
unsigned RateOf(speed_t speed) {
    static const std::pair<speed_t, unsigned> kRates[] = {
        {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
        {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
        {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const auto& r : kRates) {
        if (r.first == speed) {
            return r.second;
        }
    }
    return 0;
}

}  // namespace

Simulator::Simulator(Options options)
    : options_(std::move(options)),
      chip_(options_.faults.stuckBits),
      isp_(chip_, options_, [this](const std::string& line) {
          // The ISP handler calls this for each command it logs. Flushing every line keeps the
          // transcript current while the simulator runs.
          if (transcript_.is_open()) {
              transcript_ << line << '\n' << std::flush;
          }
      }) {
    if (!options_.stateFile.empty()) {
        bool exists = false;
        const std::vector<uint8_t> image = ReadFile(options_.stateFile, &exists);
        // An existing file that LoadFlash rejects stops construction. An absent file leaves the
        // flash as the chip starts it.
        if (exists && !chip_.LoadFlash(image)) {
            throw std::runtime_error("state file " + options_.stateFile +
                                     " is not a 512 KiB flash image");
        }
    }
    if (!options_.logFile.empty()) {
        // Append mode keeps the lines of earlier runs.
        transcript_.open(options_.logFile, std::ios::app);
        if (!transcript_) {
            throw std::runtime_error("cannot open " + options_.logFile);
        }
    }
    if (!options_.wireFile.empty()) {
        wire_.open(options_.wireFile, std::ios::binary | std::ios::app);
        if (!wire_) {
            throw std::runtime_error("cannot open " + options_.wireFile);
        }
    }
}

Simulator::~Simulator() {
    Stop();
    if (master_ >= 0) {
        close(master_);
    }
    if (heldSlave_ >= 0) {
        close(heldSlave_);
    }
}

void Simulator::Open() {
    char name[128] = {0};
    if (openpty(&master_, &heldSlave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") +
                                 std::strerror(errno));
    }
    // Makes the terminal raw before the host opens it. The host may still change these settings,
    // and Rate reads the speed from this same slave.
    termios tio{};
    tcgetattr(heldSlave_, &tio);
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(heldSlave_, TCSANOW, &tio);
    // A non-blocking master lets Receive drain until read returns nothing, and lets Flush stop
    // when the pty buffer is full instead of stalling the loop.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(heldSlave_, F_SETFD, FD_CLOEXEC);
    // The held slave keeps the master from reporting a hang-up (and poll()
    // from waking endlessly) while the host has the port closed; the chip
    // goes on as a real one does.
    path_ = name;
}

unsigned Simulator::Rate() const {
    if (options_.pace != Options::kPaceTerminal) {
        return options_.pace;
    }
    // The attributes are read on every call, so a speed the host sets later applies to the next
    // bytes queued.
    termios tio{};
    if (tcgetattr(heldSlave_, &tio) != 0) {
        return 0;
    }
    return RateOf(cfgetospeed(&tio));
}

void Simulator::SaveState() {
    if (options_.stateFile.empty()) {
        return;
    }
    // Writing FILE.tmp and renaming it means the state file holds either the old image or the
    // whole new one.
    const std::string temporary = options_.stateFile + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        const auto& image = chip_.flash();
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "lpcsim: cannot write %s\n", temporary.c_str());
            // On a failed write the old state file stays in place.
            return;
        }
    }
    if (std::rename(temporary.c_str(), options_.stateFile.c_str()) != 0) {
        std::fprintf(stderr, "lpcsim: cannot replace %s: %s\n", options_.stateFile.c_str(),
                     std::strerror(errno));
    }
}

void Simulator::Receive(int64_t now) {
    uint8_t buffer[4096];
    for (;;) {
        // Reads until the master has nothing left or fails. Every chunk gets the same arrival
        // time, and the line clock spaces the bytes out from there.
        const ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n <= 0) {
            return;
        }
        if (wire_.is_open()) {
            wire_.write(reinterpret_cast<const char*>(buffer), n);
            wire_.flush();
        }
        inbound_.Push(buffer, static_cast<size_t>(n), now, Rate());
    }
}

void Simulator::Deliver(int64_t now) {
    const size_t due = inbound_.Due(now);
    std::string out;
    for (size_t i = 0; i < due; ++i) {
        // Bytes are fed in arrival order and all answers are gathered first, so a reply's bytes
        // are paced back to back from now.
        isp_.Receive(inbound_.At(i), out);
    }
    inbound_.Pop(due);
    if (!out.empty()) {
        outbound_.Push(reinterpret_cast<const uint8_t*>(out.data()), out.size(), now, Rate());
        // Clearing the flag makes the loop try writing again and count the outbound wake time.
        outputBlocked_ = false;
    }
    // The flag is checked once per batch, so several writes in one batch cause a single save.
    if (isp_.TakeFlashChanged()) {
        SaveState();
    }
}

// Due bytes are copied into a chunk through At. A short write advances done by what the kernel
// took, and Pop removes only those bytes.
void Simulator::Flush(int64_t now) {
    const size_t due = outbound_.Due(now);
    if (due == 0) {
        return;
    }
    uint8_t buffer[4096];
    size_t done = 0;
    while (done < due) {
        const size_t n = std::min(due - done, sizeof(buffer));
        for (size_t i = 0; i < n; ++i) {
            buffer[i] = outbound_.At(done + i);
        }
        const ssize_t written = write(master_, buffer, n);
        if (written <= 0) {
            outputBlocked_ = true;  // wait for room
            break;
        }
        done += static_cast<size_t>(written);
    }
    outbound_.Pop(done);
}

void Simulator::Run(int stopFd) {
    for (;;) {
        int64_t now = NowNs();
        Deliver(now);
        Flush(now);
        // Takes the earlier wake time of the two queues, where -1 means nothing is pending. While
        // output is blocked, the outbound time is ignored and POLLOUT wakes the loop instead.
        int64_t wake = inbound_.NextWake(now, kGranularityNs);
        if (!outputBlocked_) {
            const int64_t out = outbound_.NextWake(now, kGranularityNs);
            if (out >= 0 && (wake < 0 || out < wake)) {
                wake = out;
            }
        }
        pollfd fds[2] = {{stopFd, POLLIN, 0},
                         {master_, static_cast<short>(POLLIN | (outputBlocked_ ? POLLOUT : 0)), 0}};
        timespec timeout{};
        timespec* limit = nullptr;
        if (wake >= 0) {
            // A wake time already past gives a zero timeout. For example, 1500000000 ns splits
            // into 1 s and 500000000 ns.
            const int64_t wait = std::max<int64_t>(0, wake - now);
            timeout.tv_sec = wait / 1'000'000'000;
            timeout.tv_nsec = wait % 1'000'000'000;
            limit = &timeout;
        }
        const int ready = ppoll(fds, 2, limit, nullptr);
        // EINTR just restarts the loop. Any other failure ends Run, which still saves the state.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            break;
        }
        if ((fds[1].revents & POLLOUT) != 0) {
            outputBlocked_ = false;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // The clock is read again because ppoll may have slept, and the arrival time sets when
            // these bytes become due.
            Receive(NowNs());
        }
    }
    SaveState();
}

void Simulator::Start() {
    if (master_ < 0) {
        Open();
    }
    // Each Start makes a new eventfd, and Stop closes it after the join.
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        throw std::runtime_error("cannot make an eventfd");
    }
    thread_ = std::thread([this] { Run(stopFd_); });
}

void Simulator::Stop() {
    // When no thread runs, Stop returns at once, as it does from the destructor when Start never
    // ran.
    if (!thread_.joinable()) {
        return;
    }
    const uint64_t one = 1;
    if (write(stopFd_, &one, sizeof(one)) != sizeof(one)) {
        std::perror("lpcsim: eventfd");
    }
    thread_.join();
    close(stopFd_);
    stopFd_ = -1;
}

}  // namespace lpcsim
