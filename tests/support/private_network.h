// A network namespace of the test's own, so that multicast, beacons and
// fixed discovery ports never meet the machine's interfaces or another test.
#ifndef TESTS_SUPPORT_PRIVATE_NETWORK_H
#define TESTS_SUPPORT_PRIVATE_NETWORK_H

namespace qxtest {

// Moves the process into a new network namespace with only the loopback
// interface, up. Call it before any thread starts (a static initialiser);
// threads and child processes made afterwards live there too. False when
// that is not possible (not root): tests that multicast must then skip.
bool EnterPrivateNetwork();

// Whether EnterPrivateNetwork succeeded in this process.
bool InPrivateNetwork();

}  // namespace qxtest

#endif
