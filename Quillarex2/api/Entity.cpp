/*
 * EntityClass ties a module, a command byte and an index together, and turns typed gets and sets
 * into UEI records that go out through the module's link. A set passes from setUEIxx through
 * setTyped and setUEI to setRecord, which sends the record and then waits for the acknowledgement.
 * A get passes from getUEIxx through getNarrow and getTyped to getUEI, which checks the link's
 * stream cache before it asks the module. sAnswer turns an error answer into the returned aErr.
 * Until init has run, module is null, so every link operation returns aErrResource.
 */
#include "api/Entity.h"

#include <new>
#include <utility>

namespace Vexmoran {
namespace Quillarex {

namespace {

// Command byte of the store entity that storeRequest addresses; the three options below it select
// save, load and reset.
constexpr uint8_t kCmdStore = 92;
constexpr uint8_t kStoreSave = 0;
constexpr uint8_t kStoreLoad = 1;
constexpr uint8_t kStoreReset = 2;

// A transport success whose answer has the error flag set in its specifier becomes the module's
// error code, which is taken from the answer's byte value; a transport failure passes through
// unchanged.
aErr sAnswer(aErr err, const uei& record) {
    if (err == aErrNone && (record.specifier & aUEI_SPEC_ERROR))
        return static_cast<aErr>(record.value.byteVal);
    return err;
}

}  // namespace

// Holds the entity's identity behind the public pointer; module is borrowed and never deleted
// here, while command and index are copied into every outgoing record.
struct EntityClass::impl {
    EntityClass* owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
    explicit impl(EntityClass* e) : owner(e) {}
};

// With nothrow, a failed allocation leaves m_impl null instead of throwing; the methods below then
// answer aErrResource, 0 or null.
EntityClass::EntityClass() : m_impl(new (std::nothrow) impl(this)) {}

EntityClass::~EntityClass() {
    delete m_impl;
}

// Can be called again to rebind the entity; a null module is accepted here and only shows up later
// as aErrResource from linkOf.
aErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    if (!m_impl)
        return aErrResource;
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
    return aErrNone;
}

uint8_t EntityClass::getIndex() {
    return m_impl ? m_impl->index : 0;
}

Module* EntityClass::module() {
    return m_impl ? m_impl->module : nullptr;
}

uint8_t EntityClass::command() {
    return m_impl ? m_impl->command : 0;
}

// The one gate for all link traffic: aErrResource when allocation failed, init has not run, or the
// module has no link. *link is left untouched on the first two, so callers start it at nullptr.
aErr EntityClass::linkOf(Link** link) {
    if (!m_impl || !m_impl->module)
        return aErrResource;
    *link = m_impl->module->getLink();
    return *link ? aErrNone : aErrResource;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    return link->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    return link->receivePacket(m_impl->module->getModuleAddress(), match, length, data);
}

// For an 8-bit record, the byte value serves as the subindex for the cache lookup, and the same
// record is sent as the request. Example: type byte with byteVal 3 looks up subindex 3, and on a
// miss it sends a request carrying 3.
aErr EntityClass::getUEI(uint8_t option, uei* record) {
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    if (!record)
        return aErrParam;
    const uint8_t address = m_impl->module->getModuleAddress();
    const uint8_t subindex = record->type == aUEI_TYPE_BYTE ? record->value.byteVal : 0;
    uint32_t cached = 0;
    // A value streamed since it was last read is the answer; one already
    // read is asked for again (the module may have stopped streaming it).
    if (link->getStreamValue(address, m_impl->command, option, m_impl->index, subindex,
                             &cached) == aErrNone) {
        // A cache hit writes all 32 bits into intVal, makes no traffic, and leaves the record's
        // address fields as the caller set them.
        record->value.intVal = cached;
        return aErrNone;
    }
    record->module = address;
    record->command = m_impl->command;
    // The get bit is ORed into the option, and the request flag shares the specifier byte with the
    // index.
    record->option = static_cast<uint8_t>(option | aUEI_OP_GET);
    record->specifier = static_cast<uint8_t>(m_impl->index | aUEI_SPEC_REQUEST);
    err = link->sendUEI(*record);
    if (err != aErrNone)
        return err;
    // The answer is matched against the plain option, without the get bit, and it overwrites
    // record.
    err = link->receiveUEI(address, m_impl->command, option, m_impl->index, record);
    return sAnswer(err, *record);
}

aErr EntityClass::setUEI(uint8_t option, uei* record) {
    return setRecord(option, nullptr, record);
}

// The subindex is a local copy, so its address stays valid throughout setRecord.
aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
    return setRecord(option, &subindex, record);
}

// One set, with or without a subindex, and its acknowledgement.
aErr EntityClass::setRecord(uint8_t option, const uint8_t* subindex, uei* record) {
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    if (!record)
        return aErrParam;
    const uint8_t address = m_impl->module->getModuleAddress();
    record->module = address;
    record->command = m_impl->command;
    record->option = static_cast<uint8_t>(option | aUEI_OP_SET);
    record->specifier = static_cast<uint8_t>(m_impl->index | aUEI_SPEC_REQUEST);
    // The subindex form uses Link::sendUEI's two-argument overload, which refuses byte-array
    // records with aErrParam.
    err = subindex ? link->sendUEI(*record, *subindex) : link->sendUEI(*record);
    if (err != aErrNone)
        return err;
    // Waits for the answer whose option has the ack bit set; the acknowledgement overwrites
    // record, and an error flag in it becomes the returned code.
    err = link->receiveUEI(address, m_impl->command, static_cast<uint8_t>(option | aUEI_OP_ACK),
                           m_impl->index, record);
    return sAnswer(err, *record);
}

// A set that carries no value: only option, command and index go out, and aErrNone means the
// module acknowledged.
aErr EntityClass::callUEI(uint8_t option) {
    uei record{};
    record.type = aUEI_TYPE_NONE;
    return setUEI(option, &record);
}

// type chooses the union member that is written; any type other than byte or short stores all 32
// bits in intVal.
aErr EntityClass::setTyped(uint8_t option, const uint8_t* subindex, uint32_t type, uint32_t value) {
    uei record{};
    record.type = type;
    if (type == aUEI_TYPE_BYTE)
        record.value.byteVal = static_cast<uint8_t>(value);
    else if (type == aUEI_TYPE_SHORT)
        record.value.shortVal = static_cast<uint16_t>(value);
    else
        record.value.intVal = value;
    return subindex ? setUEI(option, *subindex, &record) : setUEI(option, &record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    return setTyped(option, nullptr, aUEI_TYPE_BYTE, value);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return setTyped(option, &subindex, aUEI_TYPE_BYTE, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return setTyped(option, nullptr, aUEI_TYPE_SHORT, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return setTyped(option, &subindex, aUEI_TYPE_SHORT, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return setTyped(option, nullptr, aUEI_TYPE_INT, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return setTyped(option, &subindex, aUEI_TYPE_INT, value);
}

// A subindex travels as a byte record. On aErrNone or aErrStreamStale, the member named by width
// is widened into *value; on any other error *value is left as it was. value is not null-checked
// here, so callers must check it.
aErr EntityClass::getTyped(uint8_t option, const uint8_t* subindex, uint32_t width,
                           uint32_t* value) {
    uei record{};
    record.type = aUEI_TYPE_NONE;
    if (subindex) {
        record.type = aUEI_TYPE_BYTE;
        record.value.byteVal = *subindex;
    }
    aErr err = getUEI(option, &record);
    // A stale-stream result still delivers the value, and the code is also passed back to the
    // caller.
    if (err == aErrNone || err == aErrStreamStale) {
        *value = width == aUEI_TYPE_BYTE    ? record.value.byteVal
                 : width == aUEI_TYPE_SHORT ? record.value.shortVal
                                            : record.value.intVal;
    }
    return err;
}

// A narrow typed get: the 32-bit result cut to the caller's width.
template <typename T>
aErr EntityClass::getNarrow(uint8_t option, const uint8_t* subindex, uint32_t width, T* value) {
    if (!value)
        return aErrParam;
    uint32_t v = 0;
    aErr err = getTyped(option, subindex, width, &v);
    if (err == aErrNone || err == aErrStreamStale)
        *value = static_cast<T>(v);
    return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return getNarrow(option, nullptr, aUEI_TYPE_BYTE, value);
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return getNarrow(option, &subindex, aUEI_TYPE_BYTE, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return getNarrow(option, nullptr, aUEI_TYPE_SHORT, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return getNarrow(option, &subindex, aUEI_TYPE_SHORT, value);
}
// 32-bit gets skip getNarrow because nothing needs narrowing, so the null check has to be done
// here.
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    if (!value)
        return aErrParam;
    return getTyped(option, nullptr, aUEI_TYPE_INT, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    if (!value)
        return aErrParam;
    return getTyped(option, &subindex, aUEI_TYPE_INT, value);
}

// Null data with length 0 is allowed and sends an empty byte array.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    if (!data && length)
        return aErrParam;
    uei record{};
    record.type = aUEI_TYPE_BYTES;
    record.value.bytes = const_cast<uint8_t*>(data);  // only read when sending
    record.length = length;
    return setUEI(option, &record);
}

// Sends one valueless get, then receives messages into buffer until one arrives with continues
// clear. received travels inside the record and is copied to *count after every message. sequence
// starts at 0 and steps modulo 128, so the message after 127 is expected as 0.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
    if (!buffer || !count || capacity == 0)
        return aErrParam;
    *count = 0;
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    const uint8_t address = m_impl->module->getModuleAddress();
    uei request{};
    request.module = address;
    request.command = m_impl->command;
    request.option = static_cast<uint8_t>(option | aUEI_OP_GET);
    request.specifier = static_cast<uint8_t>(m_impl->index | aUEI_SPEC_REQUEST);
    request.type = aUEI_TYPE_NONE;
    err = link->sendUEI(request);
    if (err != aErrNone)
        return err;

    uint64_t received = 0;
    uei record{};
    record.sequence = 0;
    record.continues = false;
    // length passes the capacity to the receive path; receiveUEI also uses it to pick the longer
    // wait when it exceeds aUEI_LONG_BYTES.
    record.length = capacity;
    record.value.bytes = buffer;
    record.received = &received;
    record.type = aUEI_TYPE_BYTES;
    for (;;) {
        err = link->receiveUEI(address, m_impl->command, option, m_impl->index, &record,
                               aUEI_MatchBytes);
        *count = static_cast<size_t>(received);
        // An error flag in a delivered message ends the loop, and sAnswer turns it into the
        // module's code.
        if (err != aErrNone || (record.specifier & aUEI_SPEC_ERROR))
            return sAnswer(err, record);
        if (!record.continues)
            return aErrNone;
        record.sequence = static_cast<uint8_t>((record.sequence + 1) % 128);
    }
}

// Example: count 12 with unitSize 4 gives 3; count 10 gives aErrMemory and leaves count at 10. A
// unitSize of 0 accepts only an empty count.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
    if (!count)
        return aErrParam;
    if (unitSize == 0)
        return *count == 0 ? aErrNone : aErrMemory;
    if (*count % unitSize != 0)
        return aErrMemory;
    *count /= unitSize;
    return aErrNone;
}

// Only receives, with receiveUEI's wait. intVal is copied out only when the transport succeeded
// and the answer carries no error flag.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
    if (!value)
        return aErrParam;
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    uei record{};
    err = link->receiveUEI(m_impl->module->getModuleAddress(), m_impl->command, option,
                           m_impl->index, &record);
    if (err == aErrNone && !(record.specifier & aUEI_SPEC_ERROR))
        *value = record.value.intVal;
    return sAnswer(err, record);
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    return link->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option,
                                        m_impl->index);
}

// A temporary entity on the same module, with the store command and index 0, sets this option to a
// value packing this entity's command into bits 8–15 and its index into bits 0–7. Example: command
// 0x12 and index 3 give 0x1203.
aErr EntityClass::storeRequest(uint8_t option) {
    if (!m_impl || !m_impl->module)
        return aErrResource;
    EntityClass store;
    aErr err = store.init(m_impl->module, kCmdStore, 0);
    if (err != aErrNone)
        return err;
    return store.setUEI32(option, static_cast<uint32_t>(m_impl->command) << 8 | m_impl->index);
}

aErr EntityClass::saveEntityToStore() {
    return storeRequest(kStoreSave);
}

aErr EntityClass::loadEntityFromStore() {
    return storeRequest(kStoreLoad);
}

aErr EntityClass::resetEntityToFactoryDefaults() {
    return storeRequest(kStoreReset);
}

}  // namespace Quillarex
}  // namespace Vexmoran

namespace Vexmoran {
namespace Quillarex {

// The wildcard option covers every option of this command and index.
aErr EntityClass::setStreamEnabled(bool enable) {
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    return link->enableStream(m_impl->module->getModuleAddress(), m_impl->command,
                              Link::STREAM_WILDCARD, m_impl->index, enable);
}

// The callback is moved into the link, and reference is handed to it unchanged.
aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, streamCallback_t callback,
                                         void* reference) {
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    return link->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command,
                                        option, m_impl->index, enable, std::move(callback),
                                        reference);
}

// The option and the last selector are both wildcards, so every stream entry of this command and
// index is listed.
aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity,
                                  size_t* count) {
    Link* link = nullptr;
    aErr err = linkOf(&link);
    if (err != aErrNone)
        return err;
    return link->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command,
                                 Link::STREAM_WILDCARD, m_impl->index, Link::STREAM_WILDCARD,
                                 entries, capacity, count);
}

}  // namespace Quillarex
}  // namespace Vexmoran
