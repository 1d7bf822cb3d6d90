// The link registry: entries under identifiers, looked up and counted under
// the registry lock "aLink_Managed".
#include "common/aLinkInternal.h"

#include <new>

#include "common/aDebug.h"

namespace aLinkInternal {

LinkRegistry& _links() {
    static LinkRegistry* registry = [] {
        LinkRegistry* made = new LinkRegistry;
        made->lock = aMutex_Create("aLink_Managed");
        return made;
    }();
    return *registry;
}

// Every client link is distinct: the counter is part of its identity.
std::atomic<uint32_t> _clientCount{0};

// The following walk the list; call them with the registry lock held.
aLinkEntry* sFindById(uint32_t id) {
    for (aLinkEntry* entry = _links().head; entry != nullptr; entry = entry->next) {
        if (entry->id == id) {
            return entry;
        }
    }
    return nullptr;
}

aLinkEntry* sFindBySerial(uint32_t ident0, uint32_t type) {
    for (aLinkEntry* entry = _links().head; entry != nullptr; entry = entry->next) {
        if (entry->ident0 == ident0 && entry->type == type) {
            return entry;
        }
    }
    return nullptr;
}

aLinkEntry* sExtract(uint32_t id) {
    for (aLinkEntry** at = &_links().head; *at != nullptr; at = &(*at)->next) {
        if ((*at)->id == id) {
            aLinkEntry* entry = *at;
            *at = entry->next;
            entry->next = nullptr;
            return entry;
        }
    }
    return nullptr;
}

// A new entry with a zeroed record at the head of the list; its identifier,
// or 0 when memory is short.
uint32_t sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type) {
    aLinkEntry* entry = new (std::nothrow) aLinkEntry;
    if (entry == nullptr) {
        return 0;
    }
    try {
        entry->link = std::make_shared<aLinkRecord>();
    } catch (...) {
        delete entry;
        return 0;
    }
    entry->ident0 = ident0;
    entry->ident1 = ident1;
    entry->ident2 = ident2;
    entry->type = type;
    RegistryGuard guard;
    LinkRegistry& registry = _links();
    entry->id = registry.nextID++;
    entry->link->id = entry->id;
    entry->next = registry.head;
    registry.head = entry;
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink: entry %u created (type %u, %08X)", entry->id, type,
                  ident0);
    return entry->id;
}

// The record of a link, whatever its mark; null for an unknown identifier.
RecordShare sEntryRecord(uint32_t id) {
    RegistryGuard guard;
    aLinkEntry* entry = sFindById(id);
    return entry != nullptr ? entry->link : nullptr;
}

// The record of an initialised link; null for an unknown identifier.
RecordShare sRecord(uint32_t id) {
    RecordShare record = sEntryRecord(id);
    if (record == nullptr || record->check.load() != kLinkCheck) {
        return nullptr;
    }
    return record;
}

void sUseCount(uint32_t id, int16_t delta) {
    RegistryGuard guard;
    aLinkEntry* entry = sFindById(id);
    if (entry != nullptr) {
        entry->use_count = static_cast<int16_t>(entry->use_count + delta);
    }
}

}  // namespace aLinkInternal

using namespace aLinkInternal;

aErr aLink_GetIdentity(uint32_t id, uint32_t* type, uint32_t* serialNumber) {
    if (type == nullptr || serialNumber == nullptr) {
        return aErrParam;
    }
    RegistryGuard guard;
    aLinkEntry* entry = sFindById(id);
    if (entry == nullptr) {
        return aErrParam;
    }
    *type = entry->type;
    *serialNumber = entry->ident0;
    return aErrNone;
}
