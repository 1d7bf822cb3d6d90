// Byte-array messages of the network server's clients, held until complete.
//
// A UEI byte array longer than one packet is a run of full packets (data
// length 27 or 28) that announce more, numbered by a 7-bit sequence, closed
// by one that does not. The server holds a client's run until its last
// packet has come and only then passes the whole run to the module, so that
// no other client's request lands in the middle of it.
#ifndef QUILLAREX_ASERVERPOOL_H
#define QUILLAREX_ASERVERPOOL_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/aPacket.h"

// How many further UEI messages a run that never completes is kept for.
#define aSERVER_POOL_LIFE 2000u

class aServerPools {
  public:
    enum class Verdict {
        kNormal,    // not part of a run: pass it on as usual
        kHeld,      // kept in the client's run
        kDropped,   // out of sequence: dropped, the run left to expire
        kComplete,  // closed the run: pass *run on as one request
    };

    // Offers one UEI packet from the client with this identity. On kComplete
    // *run holds the run's packets in order (wire form) and the run is gone.
    Verdict offer(const std::string& identity, const aPacket& packet,
                  std::vector<std::vector<uint8_t>>* run);

    size_t pending() const { return pools_.size(); }

  private:
    struct Pool {
        std::string identity;
        std::vector<std::vector<uint8_t>> packets;
        uint8_t lastSequence = 0;
        uint32_t life = aSERVER_POOL_LIFE;
    };
    std::vector<Pool> pools_;
};

// Wire form of a packet: address, data length, data.
std::vector<uint8_t> aServer_PacketBytes(const aPacket& packet);

#endif
