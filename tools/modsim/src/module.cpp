/*
 * Simulates one device on a packet link, answering requests by their first byte. handle tags each
 * request with a phase so phase-bound faults can swallow it or drop the link. It then dispatches
 * to the boot loader, I2C, slot, factory or info handlers, or to the UEI path. On the UEI path,
 * supports checks the request against kSystemOptions before handleSystem, handleStream, the store
 * reply or upgrade byte-array assembly runs. Replies and one follow-up action collect in an
 * Outcome for the caller to carry out. assembler_ is shared by name sets and upgrade data;
 * settings_, name_, version_ and build_ persist across requests. Sub-modules are owned Modules
 * built with this module as router.
 */
#include "modsim/module.h"

#include "modsim/bytes.h"

namespace modsim {

namespace {

// System entity options: width 0 (call), 1, 2, 4 bytes, or 5 (byte array).
struct SystemOption {
    // option is matched against the low six bits of a request's second byte; get and set say which
    // operations it accepts, and supports rejects an entry with neither.
    uint8_t option;
    uint8_t width;
    bool get;
    bool set;
};

// Option numbers absent from this table are unsupported; width-0 entries are calls that take no
// value and are reached through a set.
constexpr SystemOption kSystemOptions[] = {
    {1, 1, true, false},  {2, 1, true, true},   {3, 1, true, true},   {4, 1, true, true},
    {6, 1, true, true},   {7, 4, true, false},  {8, 1, true, false},  {9, 4, true, false},
    {10, 0, false, true}, {11, 0, false, true}, {12, 4, true, false}, {13, 1, true, false},
    {14, 1, true, false}, {15, 1, true, true},  {16, 1, true, false}, {20, 1, false, true},
    {21, 4, true, false}, {22, 4, true, false}, {23, 4, true, false}, {24, 0, false, true},
    {27, 4, true, false}, {28, 4, true, false}, {29, 1, true, false}, {32, 5, true, true},
    {37, 0, false, true}, {38, 1, true, true},  {39, 4, true, false}, {40, 4, true, false},
    {41, 4, true, false}, {42, 1, true, true},  {43, 4, true, false}, {45, 4, true, false},
};

// Returns nullptr for unknown options; handleSystem and systemGet dereference the result
// unchecked, so they must only see options that supports or systemHas already accepted.
const SystemOption* findSystemOption(uint8_t option) {
    for (const auto& o : kSystemOptions)
        if (o.option == option)
            return &o;
    return nullptr;
}

// Options a host may stream from the system entity when it subscribes to
// all options of it.
constexpr uint8_t kStreamedOptions[] = {12, 21, 22, 27};

// Byte limit for a name written through the width-5 option; a longer assembled array gets kErrSize
// and leaves name_ unchanged.
constexpr std::size_t kMaxName = 64;

}  // namespace

// Faults are registered before the sub-modules are built, and each sub-module gets this module as
// router, so its setting 2 starts as this module's address.
Module::Module(ModuleConfig config, Module* router)
    : config_(std::move(config)),
      router_(router),
      bootLoader_(config_, faults_, counters_),
      slots_(config_),
      factory_(config_),
      i2c_([this](uint8_t a) { return subModuleAt(a) != nullptr; }),
      version_(config_.version),
      build_(config_.build),
      name_(config_.displayName()),
      heartbeatMs_(config_.heartbeatMs) {
    for (const Fault& f : config_.faults)
        faults_.add(f);
    // Only a module without a router gets allowLoadDrop, so sub-modules never get it.
    bootLoader_.allowLoadDrop(router == nullptr);
    for (const ModuleConfig& sub : config_.subModules)
        subModules_.push_back(std::make_unique<Module>(sub, this));
    settings_[2] = router ? router->address() : config_.address;
    // Setting 3 keeps the heartbeat in hundreds of milliseconds with truncation: 2500 ms gives 25,
    // 250 ms gives 2.
    settings_[3] = static_cast<uint32_t>(heartbeatMs_ / 100);
    settings_[4] = 0;
    settings_[6] = 0;
    settings_[15] = 0;
    settings_[38] = 0;
    settings_[42] = 255;
}

// Offline sub-modules are skipped, which hides them from routing, streaming and I2C probes; the
// first match in list order wins on a shared address.
Module* Module::subModuleAt(uint8_t i2cAddress) {
    for (auto& sub : subModules_)
        if (sub->config().i2cAddress == i2cAddress && sub->online())
            return sub.get();
    return nullptr;
}

// Coming back is lazy: no timer runs, so the return and comeBack happen on the first query after
// the deadline; offlineForGood_ is never cleared.
bool Module::online() {
    if (offlineForGood_)
        return false;
    if (offlineUntil_ && Clock::now() >= *offlineUntil_) {
        offlineUntil_.reset();
        comeBack(applyOnReturn_);
    }
    return !offlineUntil_;
}

// A negative ms takes the module offline for good and 0 brings it back at the next query; either
// way the restart is counted.
void Module::goOffline(int ms, bool applyImage) {
    counters_.inc("restarts");
    applyOnReturn_ = applyImage;
    if (ms < 0)
        offlineForGood_ = true;
    else
        offlineUntil_ = Clock::now() + std::chrono::milliseconds(ms);
}

// The assembler is reset so a byte array cut off by the restart cannot continue, and uptime starts
// again from zero.
void Module::comeBack(bool applyImage) {
    assembler_ = uei::ByteArrayAssembler();
    started_ = Clock::now();
    if (!applyImage)
        return;
    bootLoader_.leaveLoader();
    // Without an image identity the previous version and build stay in place.
    if (auto id = bootLoader_.imageIdentity()) {
        version_ = id->version;
        build_ = id->build;
        counters_.inc("images_started");
    } else {
        counters_.inc("images_without_identity");
    }
}

// Measured from started_, which comeBack resets, so uptime restarts after each return from
// offline.
uint64_t Module::uptimeUs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count());
}

// Empty packets get no reply; every other packet is classified for faults and then dispatched by
// its first byte.
void Module::handle(const Packet& packet, LinkState& link, Outcome& out) {
    counters_.inc("packets_in");
    const auto& d = packet.data;
    if (d.empty())
        return;

    // Which request this is, for the phase-bound faults.
    std::optional<Phase> phase = Phase::Any;
    // An upgrade packet with a set op and the UEI data option is a byte-array message; every other
    // upgrade packet is phased by the boot loader.
    if (d[0] == kCmdUpgrade) {
        if (d.size() >= 2 && (d[1] & 0x3F) == kUpgradeUeiOption &&
            (d[1] & uei::kOpMask) == uei::kOpSet) {
            // Only the last message of a byte array counts as the request.
            phase = (d.size() >= 4 && !(d.back() & uei::kTrailerMore))
                        ? std::optional(Phase::UeiData)
                        : std::nullopt;
        } else {
            phase = BootLoader::phaseOf(packet);
        }
    } else if (d[0] == kCmdSlot) {
        // A missing op byte counts as 0: op 6 is a slot read, op 7 a slot write, and any other op
        // the generic Slot phase.
        const uint8_t op = d.size() >= 2 ? d[1] : 0;
        phase = op == 6 ? Phase::SlotRead : op == 7 ? Phase::SlotWrite : Phase::Slot;
    } else if (d[0] == kCmdFactory) {
        phase = Phase::Factory;
    } else if (d[0] == kCmdStream && d.size() >= 2 && (d[1] & uei::kOpMask) == uei::kOpSet) {
        phase = Phase::Stream;
    }
    // Ignore is checked before DropIn, and only a request given a phase is checked; Any covers
    // every command not classified above.
    if (phase) {
        if (faults_.trigger(Fault::Kind::Ignore, *phase)) {
            counters_.inc("faults_fired");
            return;
        }
        if (faults_.trigger(Fault::Kind::DropIn, *phase)) {
            counters_.inc("faults_fired");
            out.action = Outcome::Action::DropLink;
            return;
        }
    }

    const uint8_t a = packet.address;
    switch (d[0]) {
        // Nonzero op bits mark a UEI request on the upgrade entity; zero op bits leave the packet
        // to the boot loader.
        case kCmdUpgrade:
            if (d.size() >= 2 && (d[1] & uei::kOpMask) != 0)
                return handleUei(packet, link, out);
            return bootLoader_.handle(packet, a, out);
        case kCmdI2C:
            return i2c_.handle(packet, a, out, counters_);
        case kCmdSlot:
            return handleSlot(packet, out);
        case kCmdFactory:
            if (Fault* f = faults_.trigger(Fault::Kind::FactoryError)) {
                counters_.inc("faults_fired");
                // The reply echoes the low nibble of d[1] with bit 7 set, and the fault argument
                // as the code; e.g. d[1]=0x13 gives 0x83. When d[1] is missing or its high nibble
                // is 0x2, the kind is 0.
                const uint8_t kind = d.size() >= 2 && (d[1] & 0xF0) != 0x20 ? d[1] & 0x0F : 0;
                out.replies.emplace_back(
                    a, std::vector<uint8_t>{kCmdFactory, static_cast<uint8_t>(kind | 0x80),
                                            static_cast<uint8_t>(f->arg)});
                return;
            }
            return factory_.handle(packet, a, out);
        case kCmdInfo:
            return handleInfo(packet, out);
        // Debug packets are echoed back unchanged, address included.
        case kCmdDebug:
            out.replies.push_back(packet);
            return;
        default:
            // Raw commands are dropped; anything else is treated as a UEI entity, and supports
            // answers unknown entities with kErrInvalidEntity.
            if (uei::isRawCommand(d[0])) {
                counters_.inc("ignored_packets");
                return;
            }
            return handleUei(packet, link, out);
    }
}

// Each sub-request has a minimum length, and a shorter packet gets no reply at all; every reply
// starts with the command and the sub-request byte.
void Module::handleInfo(const Packet& packet, Outcome& out) {
    const auto& d = packet.data;
    const uint8_t a = packet.address;
    if (d.size() < 2)
        return;
    std::vector<uint8_t> r{kCmdInfo, d[1]};
    switch (d[1]) {
        case 0xFF:
            putBE32(r, build_);
            break;
        // Echoes entity, option and index, then supports' verdict for the flags in d[5]: 0, or the
        // error code a real request would get.
        case 0x01:
            if (d.size() < 6)
                return;
            r.insert(r.end(), {d[2], d[3], d[4], supports(d[2], d[3], d[4], d[5])});
            break;
        case 0x04:
            if (d.size() < 3)
                return;
            // Returns 1 when the entity exists, meaning supports accepts option 0xFF for it.
            r.insert(r.end(),
                     {d[2], static_cast<uint8_t>(supports(d[2], 0xFF, 0, 0) == 0 ? 1 : 0)});
            break;
        case 0x05: {
            if (d.size() < 4)
                return;
            uint8_t count = 0;
            // Counts options 0..63 usable by either operation, only when d[3] is 0: stream gives 2
            // (options 1 and 2) and store gives 3 (0 to 2). For any other d[3] the count is 0.
            if (d[3] == 0) {
                for (uint8_t o = 0; o < 64; ++o)
                    if (supports(d[2], o, 0, 0) == 0)
                        ++count;
            }
            r.insert(r.end(), {d[2], d[3], count});
            break;
        }
        case 0x06:
            if (d.size() < 4)
                return;
            r.insert(r.end(), {d[2], d[3], 0});
            break;
        default:
            counters_.inc("ignored_packets");
            return;
    }
    out.replies.emplace_back(a, std::move(r));
}

// An option is withheld if it is missing from the table, listed in config withoutOptions, or is 39
// on a module without recovery.
bool Module::systemHas(uint8_t option, bool set) const {
    const SystemOption* o = findSystemOption(option);
    if (!o || config_.withoutOptions.count(option))
        return false;
    if (option == 39 && !config_.recovery)
        return false;
    return set ? o->set : o->get;
}

// 0 when the entity has that option (0xFF: any option) for the operation in
// flags (0x80 set, 0x40 get, 0 either); otherwise the error a request would get.
uint8_t Module::supports(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
    // With both flag bits set, the option must allow both operations.
    const bool wantSet = flags & 0x80, wantGet = flags & 0x40;
    auto check = [&](bool get, bool set) -> uint8_t {
        if ((wantSet && !set) || (wantGet && !get) || (!get && !set))
            return kErrInvalidOption;
        return 0;
    };
    // The index is checked before the entity, so an unknown entity with a nonzero index reports
    // kErrIndexRange.
    if (index != 0)
        return kErrIndexRange;
    switch (command) {
        case kCmdSystem:
            if (option == 0xFF)
                return 0;
            // E.g. option 7 with flags 0x80 gives check(true, false) and returns
            // kErrInvalidOption, because option 7 is read-only.
            return check(systemHas(option, false), systemHas(option, true));
        case kCmdUpgrade:
            if (option == 0xFF)
                return 0;
            return check(false, option == kUpgradeUeiOption && config_.ueiData);
        case kCmdStream:
            if (option == 0xFF)
                return 0;
            // Stream option 1 (subscribe) accepts get and set; option 2 (unsubscribe) accepts set
            // only.
            return check(option == 1, option == 1 || option == 2);
        case kCmdStore:
            if (option == 0xFF)
                return 0;
            return check(false, option <= 2);
        default:
            return kErrInvalidEntity;
    }
}

// Packets under three bytes are dropped silently; the option is the low six bits of d[1] and the
// index the low five bits of d[2].
void Module::handleUei(const Packet& packet, LinkState& link, Outcome& out) {
    const auto& d = packet.data;
    if (d.size() < 3)
        return;
    const uint8_t op = d[1] & uei::kOpMask, option = d[1] & 0x3F, index = d[2] & 0x1F;
    const uint8_t a = packet.address, command = d[0];
    // Reports and acks coming from the host are never answered.
    if (op == uei::kOpReport || op == uei::kOpAck) {
        counters_.inc("ignored_packets");
        return;
    }
    // An error to a get carries the plain option; errors to any other op carry the ack bit, like
    // the ack they replace.
    const uint8_t answerOption =
        op == uei::kOpGet ? option : static_cast<uint8_t>(option | uei::kOpAck);
    auto fail = [&](uint8_t code) {
        counters_.inc("uei_errors");
        out.replies.push_back(uei::error(a, command, answerOption, index, code));
    };
    counters_.inc(op == uei::kOpGet ? "uei_gets" : "uei_sets");
    uint8_t code = supports(command, option, index, op == uei::kOpGet ? 0x40 : 0x80);
    if (code)
        return fail(code);
    switch (command) {
        case kCmdSystem:
            return handleSystem(packet, link, out);
        case kCmdStream:
            return handleStream(packet, link, out);
        case kCmdStore:
            // A store request must be exactly seven bytes, four beyond the header; it is only
            // counted and acked.
            if (d.size() != 7)
                return fail(kErrSize);
            counters_.inc("store_entity_requests");
            out.replies.push_back(uei::ack(a, command, option, index));
            return;
        // Upgrade data arrives as a byte array over several packets: middle messages get no reply,
        // and only the completed array is handed to the boot loader and acked.
        case kCmdUpgrade: {
            if (d.size() < 4)
                return fail(kErrShortCommand);
            auto result = assembler_.feed(packet);
            if (result == uei::ByteArrayAssembler::Result::BadSequence)
                return fail(kErrPacket);
            if (result == uei::ByteArrayAssembler::Result::More)
                return;
            counters_.inc("uei_data_transfers");
            bootLoader_.acceptBlockBytes(assembler_.take());
            out.replies.push_back(uei::ack(a, command, option, index));
            return;
        }
        default:
            return fail(kErrInvalidEntity);
    }
}

// Only reached after supports accepted the option, so desc is non-null; a get error keeps the
// plain option, while set errors carry the ack bit.
void Module::handleSystem(const Packet& packet, LinkState& link, Outcome& out) {
    const auto& d = packet.data;
    const uint8_t op = d[1] & uei::kOpMask, option = d[1] & 0x3F, index = d[2] & 0x1F;
    const uint8_t a = packet.address;
    const SystemOption* desc = findSystemOption(option);
    uint8_t error = 0;
    if (op == uei::kOpGet) {
        // The name goes out as a byte array split into pieces of link.chunk bytes, so one get can
        // produce several replies.
        if (desc->width == 5) {  // the name
            std::vector<uint8_t> bytes(name_.begin(), name_.end());
            for (Packet& p : uei::byteArray(a, kCmdSystem, option, index, bytes, link.chunk))
                out.replies.push_back(std::move(p));
            return;
        }
        unsigned width = 0;
        uint32_t value = 0;
        // A fourth byte is a subindex, used only by option 39; without it the subindex is 0.
        uint8_t subindex = d.size() >= 4 ? d[3] : 0;
        if (!systemGet(option, subindex, width, value, error)) {
            counters_.inc("uei_errors");
            out.replies.push_back(uei::error(a, kCmdSystem, option, index, error));
            return;
        }
        out.replies.push_back(uei::report(a, kCmdSystem, option, index, width, value));
        return;
    }
    // Set or call.
    auto fail = [&](uint8_t code) {
        counters_.inc("uei_errors");
        out.replies.push_back(
            uei::error(a, kCmdSystem, static_cast<uint8_t>(option | uei::kOpAck), index, code));
    };
    // A name set arrives through the same assembler as upgrade data, so the two must not be
    // interleaved on one module.
    if (desc->width == 5) {
        if (d.size() < 4)
            return fail(kErrShortCommand);
        auto result = assembler_.feed(packet);
        if (result == uei::ByteArrayAssembler::Result::BadSequence)
            return fail(kErrPacket);
        if (result == uei::ByteArrayAssembler::Result::More)
            return;
        auto bytes = assembler_.take();
        if (bytes.size() > kMaxName)
            return fail(kErrSize);
        name_.assign(bytes.begin(), bytes.end());
        out.replies.push_back(uei::ack(a, kCmdSystem, option, index));
        return;
    }
    // The value width comes from the packet, not the table: e.g. payload 01 2C is two bytes and
    // gives 300. Calls (table width 0) ignore any payload.
    uint32_t value = 0;
    std::size_t width = d.size() - 3;
    if (desc->width != 0) {
        if (width == 1)
            value = d[3];
        else if (width == 2)
            value = getBE16(&d[3]);
        else if (width == 4)
            value = getBE32(&d[3]);
        else
            return fail(kErrSize);
    }
    // The ack is queued before systemSet so it goes out ahead of a Restart the set may request; on
    // failure it is popped and replaced by the error.
    out.replies.push_back(uei::ack(a, kCmdSystem, option, index));
    if (!systemSet(option, value, link, out, error)) {
        out.replies.pop_back();
        return fail(error);
    }
}

// width is always the table width, whatever value is produced.
bool Module::systemGet(uint8_t option, uint8_t subindex, unsigned& width, uint32_t& value,
                       uint8_t& error) {
    width = findSystemOption(option)->width;
    switch (option) {
        case 1:
            value = config_.address;
            break;
        case 7:
            value = version_;
            break;
        case 8:
            value = config_.model;
            break;
        case 9:
            value = config_.serial;
            break;
        case 12:
            value = 5000000;
            break;  // input voltage, microvolts
        case 13:
            value = 0;
            break;  // hardware offset
        case 14:
            value = config_.address;
            break;  // base address
        case 16:
            value = router_ ? router_->address() : config_.address;
            break;
        case 21:
            // The low three digits follow the millisecond part of uptime: at 12.345678 s uptime,
            // 12345 ms % 1000 = 345 gives 250345.
            value = 250000 + static_cast<uint32_t>(uptimeUs() / 1000 % 1000);
            break;
        case 22:
            value = static_cast<uint32_t>(uptimeUs() / 1000000);
            break;
        case 23:
            value = 45000000;
            break;  // temperatures, micro-degrees
        case 27:
            value = 31000000 + static_cast<uint32_t>(uptimeUs() / 1000 % 1000);
            break;
        case 28:
            value = 20000000;
            break;
        case 29:
            value = 1;
            break;
        // Option 39 reads one of four configured ids; a subindex above 3 gets kErrRange.
        case 39:
            if (subindex > 3) {
                error = kErrRange;
                return false;
            }
            value = config_.ids[subindex];
            break;
        case 40:
            value = 0x00010000;
            break;
        case 41:
            value = 0;
            break;
        case 43:
            value = build_;
            break;
        case 45:
            value = config_.features;
            break;
        // Every other gettable option reads back what systemSet stored, or the constructor
        // default.
        default:
            value = settings_[option];
            break;
    }
    return true;
}

bool Module::systemSet(uint8_t option, uint32_t value, LinkState& link, Outcome& out,
                       uint8_t& error) {
    // Plain settings keep only the low byte, so a write of 0x1234 stores 0x34.
    switch (option) {
        case 2:
        case 4:
        case 6:
        case 15:
        case 38:
        case 42:
            settings_[option] = value & 0xFF;
            return true;
        case 3:
            settings_[3] = value & 0xFF;
            // Also changes the heartbeat period: 25 becomes 2500 ms, and the session uses it when
            // it next arms its heartbeat timer.
            heartbeatMs_ = static_cast<int>(value & 0xFF) * 100;
            return true;
        case 20:
            // Only 0 and 1 are accepted; the flag belongs to the link the request came on, not to
            // the module.
            if (value > 1) {
                error = kErrRange;
                return false;
            }
            link.routeToMe = value != 0;
            counters_.inc(value ? "route_to_me_on" : "route_to_me_off");
            return true;
        case 10:
        case 24:
            counters_.inc(option == 10 ? "saves" : "log_events");
            return true;
        case 37:
            counters_.inc("factory_resets");
            name_ = config_.displayName();
            return true;
        // Asks the caller to restart the module with its image applied, coming back after
        // rebootMs.
        case 11:
            counters_.inc("resets");
            out.action = Outcome::Action::Restart;
            out.applyImage = true;
            out.comeBackMs = config_.rebootMs;
            return true;
        default:
            error = kErrInvalidOption;
            return false;
    }
}

// A SlotError fault replaces the whole slot reply, and only requests of three or more bytes are
// eligible.
void Module::handleSlot(const Packet& packet, Outcome& out) {
    const auto& d = packet.data;
    const uint8_t a = packet.address;
    if (d.size() >= 3) {
        if (Fault* f = faults_.trigger(Fault::Kind::SlotError)) {
            counters_.inc("faults_fired");
            const uint8_t op = d[1];
            std::vector<uint8_t> r{kCmdSlot, static_cast<uint8_t>(op | 0x80), d[2]};
            // For ops 1 to 4 the reply also echoes d[3], or 0 if it is missing, before the fault's
            // code.
            if (op >= 1 && op <= 4)
                r.push_back(d.size() >= 4 ? d[3] : 0);
            r.push_back(static_cast<uint8_t>(f->arg));
            out.replies.emplace_back(a, std::move(r));
            return;
        }
    }
    // Only replies added by this call are scanned; SlotBadSum adds one to byte 3 of four-byte
    // replies whose second byte is 7, wrapping 255 to 0.
    const std::size_t before = out.replies.size();
    slots_.handle(packet, a, out);
    for (std::size_t i = before; i < out.replies.size(); ++i) {
        auto& r = out.replies[i].data;
        if (r.size() == 4 && r[1] == 7 && faults_.trigger(Fault::Kind::SlotBadSum)) {
            counters_.inc("faults_fired");
            r[3] = static_cast<uint8_t>(r[3] + 1);
        }
    }
}

// StreamError faults apply only to non-get requests; a get reports 1 if this link holds any
// subscription and 0 if it holds none.
void Module::handleStream(const Packet& packet, LinkState& link, Outcome& out) {
    const auto& d = packet.data;
    const uint8_t op = d[1] & uei::kOpMask, option = d[1] & 0x3F, index = d[2] & 0x1F;
    const uint8_t a = packet.address;
    if (op != uei::kOpGet) {
        if (Fault* f = faults_.trigger(Fault::Kind::StreamError)) {
            counters_.inc("faults_fired");
            out.replies.push_back(uei::error(a, kCmdStream,
                                             static_cast<uint8_t>(option | uei::kOpAck), index,
                                             static_cast<uint8_t>(f->arg)));
            return;
        }
    }
    if (op == uei::kOpGet) {
        out.replies.push_back(
            uei::report(a, kCmdStream, option, index, 1, link.subscriptions.empty() ? 0 : 1));
        return;
    }
    // A set carries a four-byte big-endian key: the top byte is an address, then command, option
    // and index.
    if (d.size() != 7) {
        out.replies.push_back(
            uei::error(a, kCmdStream, static_cast<uint8_t>(option | uei::kOpAck), index, kErrSize));
        return;
    }
    uint32_t key = getBE32(&d[3]);
    if (option == 1) {
        link.subscriptions.insert(key);
        counters_.inc("stream_subscriptions");
    } else {
        // Unsubscribing removes the key and everything it covers.
        for (auto it = link.subscriptions.begin(); it != link.subscriptions.end();) {
            // sameEntity matches address, command and index. E.g. removing 05 10 FF 00 also
            // removes 05 10 0C 00 but leaves 05 11 0C 00.
            bool sameEntity = (*it >> 8) >> 8 == (key >> 8) >> 8 && (*it & 0xFF) == (key & 0xFF);
            bool covered = *it == key || (sameEntity && ((key >> 8) & 0xFF) == 0xFF);
            it = covered ? link.subscriptions.erase(it) : std::next(it);
        }
    }
    out.replies.push_back(uei::ack(a, kCmdStream, option, index));
}

// Only system-entity keys with index 0 or 0xFF yield samples; any other key returns an empty list.
std::vector<Packet> Module::streamSamples(uint32_t key, uint8_t replyAddress) {
    std::vector<Packet> out;
    const uint8_t command = key >> 16 & 0xFF, option = key >> 8 & 0xFF, index = key & 0xFF;
    if (command != kCmdSystem || (index != 0 && index != 0xFF))
        return out;
    std::vector<uint8_t> options;
    // Option 0xFF streams the fixed kStreamedOptions list, without consulting withoutOptions.
    if (option == 0xFF)
        options.assign(std::begin(kStreamedOptions), std::end(kStreamedOptions));
    else if (systemHas(option, false) && findSystemOption(option)->width != 5 && option != 39)
        options.push_back(option);
    // Every sample from one call shares one uptime timestamp, sent as two big-endian 32-bit
    // halves.
    const uint64_t ts = uptimeUs();
    for (uint8_t o : options) {
        unsigned width = 0;
        uint32_t value = 0;
        uint8_t error = 0;
        if (!systemGet(o, 0, width, value, error) || width == 0)
            continue;
        // The type code maps widths 1, 2 and 4 to 1, 2 and 3; width-0 options were skipped above.
        uint8_t type = width == 1 ? 1 : width == 2 ? 2 : 3;
        std::vector<uint8_t> d{kCmdSystem, o, static_cast<uint8_t>(uei::kSpecStream), type};
        putBE32(d, static_cast<uint32_t>(ts >> 32));
        putBE32(d, static_cast<uint32_t>(ts));
        if (width == 1)
            d.push_back(static_cast<uint8_t>(value));
        if (width == 2)
            putBE16(d, static_cast<uint16_t>(value));
        if (width == 4)
            putBE32(d, value);
        d.push_back(0);
        out.emplace_back(replyAddress, std::move(d));
        counters_.inc("stream_samples");
    }
    return out;
}

}  // namespace modsim
