/*
 * Connects one host's descriptors, watched by an EventLoop, to the endpoint's Module. onEvents
 * reads bytes, and onBytes turns them into packets through either a COBS frame decoder or a packet
 * parser. onPacket answers sync, route-forcing and heartbeat-reply packets itself and hands the
 * rest to the module or to a routed sub-module; apply then carries out the returned Outcome.
 * Output goes through send, which applies Corrupt and Delay faults, then emit, which appends wire
 * bytes to outBuf_, then flush, which writes without blocking. afterPacket re-arms the heartbeat
 * and stream timers. Each callback holds only a weak_ptr, so the Session must already be owned by
 * a shared_ptr when start is called.
 */
#include "modsim/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "modsim/endpoint.h"
#include "modsim/module.h"

namespace modsim {

namespace {
// Unsent output above 1 MiB is discarded by emit.
constexpr std::size_t kMaxBuffered = 1 << 20;
// Marker in the corrupt list, kept apart from -1, which means no corruption.
constexpr long kLastByte = -2;
}  // namespace

Session::Session(EventLoop& loop, Endpoint& endpoint, int inFd, int outFd, Framing framing,
                 bool persistent)
    : loop_(loop),
      endpoint_(endpoint),
      inFd_(inFd),
      outFd_(outFd),
      framing_(framing),
      persistent_(persistent) {
    link_.chunk = 24;  // a serial frame carries a full packet too
}

// Both steps can be repeated safely: timer ids are zeroed and descriptors set to -1.
Session::~Session() {
    cancelTimers();
    closeFds();
}

// Timers are armed right away, so heartbeats begin before the host sends anything.
void Session::start() {
    std::weak_ptr<Session> weak = shared_from_this();
    loop_.addFd(inFd_, POLLIN, [weak](short revents) {
        if (auto self = weak.lock())
            self->onEvents(revents);
    });
    endpoint_.module().counters().inc("connections");
    afterPacket();
}

// The output descriptor is closed separately only when it differs from the input one, so a shared
// descriptor is closed once.
void Session::closeFds() {
    if (inFd_ >= 0) {
        loop_.removeFd(inFd_);
        if (outFd_ != inFd_ && outFd_ >= 0) {
            loop_.removeFd(outFd_);
            close(outFd_);
        }
        close(inFd_);
    }
    inFd_ = outFd_ = -1;
}

// A timer id of 0 means no timer is armed.
void Session::cancelTimers() {
    for (uint64_t* t : {&heartbeatTimer_, &streamTimer_, &loadReplyTimer_}) {
        if (*t)
            loop_.cancelTimer(*t);
        *t = 0;
    }
    heartbeatPending_ = false;
}

// Clears the decoders, the link state (subscriptions and routing flags) and any pending output,
// but keeps the chunk size and the open descriptors.
void Session::resetLink() {
    cancelTimers();
    parser_.reset();
    frames_ = FrameDecoder();
    std::size_t chunk = link_.chunk;
    link_ = LinkState();
    link_.chunk = chunk;
    outBuf_.clear();
}

// A persistent session survives a drop with a fresh link; any other session closes and tells the
// endpoint.
void Session::drop() {
    if (closed())
        return;
    endpoint_.module().counters().inc("links_dropped");
    if (persistent_) {
        resetLink();
        return;
    }
    cancelTimers();
    closeFds();
    endpoint_.sessionEnded();
}

void Session::setMuted(bool muted) {
    muted_ = muted;
    if (muted) {
        resetLink();
    } else {
        afterPacket();
    }
}

// Pending output is flushed first, then at most 4096 bytes are read per event.
void Session::onEvents(short revents) {
    if (revents & POLLOUT)
        flush();
    if (closed())
        return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buffer[4096];
        ssize_t n = read(inFd_, buffer, sizeof buffer);
        if (n > 0) {
            // Holds a strong reference so the session outlives onBytes even if the endpoint
            // releases it along the way.
            auto keep = shared_from_this();
            onBytes(buffer, static_cast<std::size_t>(n));
            flush();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The host went away.
            cancelTimers();
            closeFds();
            endpoint_.sessionEnded();
        }
    }
}

void Session::onBytes(const uint8_t* bytes, std::size_t count) {
    if (muted_)
        return;
    // Once the session closes or mutes, the rest of the buffer is discarded.
    for (std::size_t i = 0; i < count && !closed() && !muted_; ++i) {
        if (framing_ == Framing::Cobs) {
            auto r = frames_.feed(bytes[i]);
            if (r == FrameDecoder::Result::Bad)
                endpoint_.module().counters().inc("bad_frames");
            if (r == FrameDecoder::Result::Complete)
                onPacket(frames_.packet());
            continue;
        }
        auto r = parser_.feed(bytes[i]);
        if (r == PacketParser::Result::Error) {
            endpoint_.module().counters().inc("framing_errors");
            // The byte that caused the error is consumed, not fed again to the fresh parser.
            parser_.reset();
        } else if (r == PacketParser::Result::Complete) {
            Packet packet = parser_.packet();
            onPacket(packet);
        }
    }
}

void Session::onPacket(const Packet& packet) {
    Module& module = endpoint_.module();
    module.counters().inc("link_packets_in");
    // DropAfter fires before any handling, so the packet gets no reply.
    if (module.faults().trigger(Fault::Kind::DropAfter)) {
        module.counters().inc("faults_fired");
        drop();
        return;
    }
    const auto& d = packet.data;
    if (packet.address == kSyncAddress && d.empty()) {
        module.counters().inc("sync_requests");
        send({Packet(module.address(), {})});
        // Each sync request restarts the quiet timer, so the {95, 2} announcement goes out only
        // after loadReplyQuietMs without syncs, and only once.
        if (module.bootLoader().pendingLoadReply) {
            // The loader announces its start once the host has settled on the
            // new link: after a quiet spell without synchronisation requests.
            if (loadReplyTimer_)
                loop_.cancelTimer(loadReplyTimer_);
            std::weak_ptr<Session> weak = shared_from_this();
            loadReplyTimer_ = loop_.addTimer(module.config().loadReplyQuietMs, [weak] {
                auto self = weak.lock();
                if (!self)
                    return;
                self->loadReplyTimer_ = 0;
                Module& m = self->endpoint_.module();
                if (!m.bootLoader().pendingLoadReply)
                    return;
                m.bootLoader().pendingLoadReply = false;
                m.counters().inc("late_load_replies");
                self->send({Packet(m.address(), {95, 2})});
                self->flush();
            });
        }
        return;
    }
    // A one-byte packet to the route address sets routeForced for this link only.
    if (packet.address == kRouteAddress && d.size() == 1) {
        link_.routeForced = d[0] != 0;
        module.counters().inc(d[0] ? "route_forcing_on" : "route_forcing_off");
        return;
    }
    if (packet.address == module.address()) {
        // A heartbeat reply is {0, 2}, or {0, 3} when heartbeatDown is set; it is counted as good
        // only while a heartbeat is pending.
        if (d.size() == 2 && d[0] == 0) {  // heartbeat reply
            uint8_t expected = module.config().heartbeatDown ? 3 : 2;
            if (heartbeatPending_ && d[1] == expected) {
                heartbeatPending_ = false;
                module.counters().inc("heartbeat_replies");
            } else {
                module.counters().inc("heartbeat_bad_replies");
            }
            return;
        }
        Outcome out;
        module.handle(packet, link_, out);
        apply(module, false, out);
    } else if (Module* sub = link_.routing() ? module.subModuleAt(packet.address) : nullptr) {
        module.counters().inc("routed_packets");
        Outcome out;
        sub->handle(packet, link_, out);
        apply(*sub, true, out);
    } else {
        module.counters().inc("unaddressed_packets");
    }
    if (!closed())
        afterPacket();
}

// Replies are handed to send before the action runs; for a top-level restart they are flushed
// first so the host gets them before the endpoint restarts.
void Session::apply(Module& target, bool isSub, Outcome& out) {
    if (!out.replies.empty())
        send(std::move(out.replies));
    switch (out.action) {
        case Outcome::Action::None:
            break;
        case Outcome::Action::DropLink:
            drop();
            break;
        case Outcome::Action::Restart:
            if (isSub) {
                // A sub-module restarts on its own; the router's link stays.
                target.goOffline(out.comeBackMs, out.applyImage);
            } else {
                flush();
                endpoint_.restart(out.comeBackMs, out.applyImage);
            }
            break;
    }
}

// Each timer is armed only when it is not already armed; heartbeatMs of 0 or less disables
// heartbeats.
void Session::afterPacket() {
    if (closed() || muted_)
        return;
    Module& module = endpoint_.module();
    std::weak_ptr<Session> weak = shared_from_this();
    if (!heartbeatTimer_ && module.heartbeatMs() > 0) {
        heartbeatTimer_ = loop_.addTimer(module.heartbeatMs(), [weak] {
            if (auto self = weak.lock())
                self->heartbeat();
        });
    }
    // Zeroing the round count when nothing is subscribed makes the next subscription restart the
    // rate clock at streamSince_.
    if (link_.subscriptions.empty())
        streamRounds_ = 0;
    if (!streamTimer_ && !link_.subscriptions.empty()) {
        const int rate = module.config().streamRate;
        if (rate > 0 && streamRounds_ == 0) {
            streamSince_ = std::chrono::steady_clock::now();
        }
        // With a rate the period is 1000/rate ms, at least 1: rate 50 gives 20 ms, rate 2000 gives
        // 1 ms.
        const int period = rate > 0 ? std::max(1, 1000 / rate) : module.config().streamPeriodMs;
        streamTimer_ = loop_.addTimer(period, [weak] {
            if (auto self = weak.lock())
                self->streamTick();
        });
    }
}

// A heartbeat still unanswered when the next one is due counts as missed; the payload's second
// byte is 1 when heartbeatDown is set.
void Session::heartbeat() {
    heartbeatTimer_ = 0;
    Module& module = endpoint_.module();
    if (closed() || muted_ || module.heartbeatMs() <= 0)
        return;
    if (heartbeatPending_)
        module.counters().inc("heartbeats_missed");
    heartbeatPending_ = true;
    module.counters().inc("heartbeats_sent");
    send({Packet(module.address(),
                 {0, static_cast<uint8_t>(module.config().heartbeatDown ? 1 : 0)})});
    flush();
    afterPacket();
}

void Session::streamTick() {
    streamTimer_ = 0;
    if (closed() || muted_)
        return;
    Module& module = endpoint_.module();
    // Rounds due: one per tick, or as many as the rate asks for since the
    // streaming began (at most a second's worth at once).
    uint64_t rounds = 1;
    if (const int rate = module.config().streamRate; rate > 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - streamSince_)
                                 .count();
        // E.g. rate 100 after 1.5 s gives 150 due; with 140 sent, 10 rounds run. After a 5 s stall
        // with 100 sent, 400 are due, 300 are skipped and 100 are sent.
        const uint64_t due = static_cast<uint64_t>(elapsed) * static_cast<uint64_t>(rate) / 1000000u;
        rounds = due > streamRounds_ ? due - streamRounds_ : 0;
        if (rounds > static_cast<uint64_t>(rate)) {
            streamRounds_ += rounds - static_cast<uint64_t>(rate);
            rounds = static_cast<uint64_t>(rate);
        }
        streamRounds_ += rounds;
    }
    std::vector<Packet> samples;
    for (uint64_t round = 0; round < rounds; ++round) {
        for (uint32_t key : link_.subscriptions) {
            // A key's top byte selects the source: this module, or a routed online sub-module at
            // that address.
            uint8_t address = static_cast<uint8_t>(key >> 24);
            Module* source = address == module.address() ? &module
                             : link_.routing()           ? module.subModuleAt(address)
                                                         : nullptr;
            if (!source)
                continue;
            for (Packet& p : source->streamSamples(key, address))
                samples.push_back(std::move(p));
        }
    }
    if (!samples.empty())
        send(std::move(samples));
    flush();
    afterPacket();
}

// The corruption decision is made per packet at send time, even when the Delay fault defers
// emitting.
void Session::send(std::vector<Packet> packets) {
    if (closed() || muted_)
        return;
    Module& module = endpoint_.module();
    // Where to flip a byte of each packet's bytes on the line (-1: nowhere,
    // kLastByte: its last byte, or the last before a frame's delimiter).
    std::vector<long> corrupt(packets.size(), -1);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (Fault* f = module.faults().trigger(Fault::Kind::Corrupt)) {
            module.counters().inc("faults_fired");
            corrupt[i] = f->hasArg ? static_cast<long>(f->arg) : kLastByte;
        }
    }
    if (const Fault* delay = module.faults().find(Fault::Kind::Delay)) {
        std::weak_ptr<Session> weak = shared_from_this();
        // The timer gets its own copies of the packets and the plan, and they are dropped if the
        // session has closed or muted by then.
        loop_.addTimer(static_cast<int>(delay->arg), [weak, packets, corrupt] {
            auto self = weak.lock();
            if (!self || self->closed() || self->muted_)
                return;
            self->emit(packets, corrupt);
            self->flush();
        });
        return;
    }
    emit(packets, corrupt);
}

void Session::emit(const std::vector<Packet>& packets, const std::vector<long>& corrupt) {
    Module& module = endpoint_.module();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        std::vector<uint8_t> bytes = framing_ == Framing::Cobs ? encodeFrame(p) : p.wire();
        long at = corrupt[i];
        // In a COBS frame the last byte is the delimiter, so the byte before it is flipped: in a
        // 10-byte frame that is index 8.
        if (at == kLastByte)
            at = static_cast<long>(bytes.size()) - (framing_ == Framing::Cobs ? 2 : 1);
        if (at >= 0 && static_cast<std::size_t>(at) < bytes.size())
            bytes[at] ^= 0xFF;
        outBuf_.insert(outBuf_.end(), bytes.begin(), bytes.end());
        module.counters().inc("packets_out");
    }
    // Overflow discards the whole buffer, including output queued earlier.
    if (outBuf_.size() > kMaxBuffered) {
        // The host stopped reading; a real module would lose these too.
        module.counters().inc("output_overflows");
        outBuf_.clear();
    }
}

void Session::flush() {
    if (closed())
        return;
    while (!outBuf_.empty()) {
        // No SIGPIPE from a socket whose host has gone.
        ssize_t n = ::send(outFd_, outBuf_.data(), outBuf_.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(outFd_, outBuf_.data(), outBuf_.size());
        if (n > 0) {
            // A partial write drops only the bytes already sent, and the loop continues.
            outBuf_.erase(outBuf_.begin(), outBuf_.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        outBuf_.clear();  // the host is gone; the read side notices
        break;
    }
    // A shared descriptor asks for POLLOUT only while output remains; a separate output descriptor
    // is registered only until it drains.
    short events = POLLIN | (outBuf_.empty() ? 0 : POLLOUT);
    if (outFd_ == inFd_) {
        loop_.setEvents(inFd_, events);
    } else if (!outBuf_.empty()) {
        std::weak_ptr<Session> weak = shared_from_this();
        loop_.addFd(outFd_, POLLOUT, [weak](short) {
            if (auto self = weak.lock())
                self->flush();
        });
    } else {
        loop_.removeFd(outFd_);
    }
}

}  // namespace modsim
