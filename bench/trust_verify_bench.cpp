// Time to check the signature of a 1 MiB firmware file (prehashed, as sign
// makes them), against what the check cannot avoid, all in one run:
//   1. BLAKE2b-512 of the file alone (the prehash the check starts with);
//   2. Verify on the bytes in memory: the key ids, the prehash, then both
//      Ed25519 signatures (the file's and the trusted comment's);
//   3. reading the file from the page cache, then the same check, against
//      the read alone (what a caller that loads the file pays anyway).
// Each figure is the median of many rounds, with the best round beside it
// (on a busy machine the best is the cost without preemption); the ratios
// tell what the signature adds to the hash and to reading the file. The goal is a check
// under 10 ms. It prints figures only; it never fails on a time.
//
//   trust_verify_bench [MiB] [rounds]
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/trust/Minisign.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Body>
double Ms(Body body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double Best(const std::vector<double>& samples) {
    return *std::min_element(samples.begin(), samples.end());
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t have = 0;
    for (;;) {
        const ssize_t got = read(fd, bytes.data() + have, bytes.size() - have);
        if (got <= 0) {
            break;
        }
        have += static_cast<size_t>(got);
        if (have == bytes.size()) {
            break;
        }
    }
    close(fd);
    return have == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    if (mib == 0 || rounds <= 0 || sodium_init() < 0) {
        std::fprintf(stderr, "usage: trust_verify_bench [MiB] [rounds]\n");
        return 2;
    }
    std::vector<uint8_t> data(mib << 20);
    randombytes_buf(data.data(), data.size());

    minisign::PublicKey publicKey;
    minisign::SecretKey secretKey;
    minisign::Signature signature;
    std::string why;
    if (!minisign::GenerateKeyPair(publicKey, secretKey, why) ||
        !minisign::Sign(secretKey, data.data(), data.size(), "model=IOBoard16 build=4711",
                        "signature from the benchmark", signature, why)) {
        std::fprintf(stderr, "trust_verify_bench: the signature %s\n", why.c_str());
        return 1;
    }

    char path[] = "/tmp/trust_verify_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        std::fprintf(stderr, "trust_verify_bench: cannot write a temporary file\n");
        return 1;
    }
    close(fd);

    uint8_t hash[crypto_generichash_BYTES_MAX];
    bool allValid = true;
    std::vector<uint8_t> loaded(data.size());
    // One round of each first, so that the page cache and the caches hold
    // the file as they would for a file just downloaded.
    ReadWhole(path, loaded);
    minisign::Verify(publicKey, signature, data.data(), data.size());

    // The four measurements alternate within each round, so that other load
    // on the machine falls on all of them alike; the ratios are the medians
    // of each round's own ratio.
    std::vector<double> hashes, verifies, reads, readVerifies, overHash, overRead;
    for (int i = 0; i < rounds; ++i) {
        hashes.push_back(Ms(
            [&] { crypto_generichash(hash, sizeof(hash), data.data(), data.size(), nullptr, 0); }));
        verifies.push_back(Ms([&] {
            allValid = allValid && minisign::Verify(publicKey, signature, data.data(),
                                                    data.size()) == minisign::Verdict::Valid;
        }));
        reads.push_back(Ms([&] { allValid = allValid && ReadWhole(path, loaded); }));
        readVerifies.push_back(Ms([&] {
            allValid = allValid && ReadWhole(path, loaded) &&
                       minisign::Verify(publicKey, signature, loaded.data(), loaded.size()) ==
                           minisign::Verdict::Valid;
        }));
        overHash.push_back(verifies.back() / hashes.back());
        overRead.push_back(readVerifies.back() / reads.back());
    }
    const double hashMs = Median(hashes);
    const double verifyMs = Median(verifies);
    const double readMs = Median(reads);
    const double readVerifyMs = Median(readVerifies);
    unlink(path);
    if (!allValid) {
        std::fprintf(stderr, "trust_verify_bench: a check failed\n");
        return 1;
    }

    std::printf("signature check of a %zu MiB file (prehashed), %d rounds: median (best)\n", mib,
                rounds);
    std::printf("BLAKE2b-512 of the bytes      %8.3f ms (%.3f ms)\n", hashMs, Best(hashes));
    std::printf("Verify, bytes in memory       %8.3f ms (%.3f ms)\n", verifyMs, Best(verifies));
    std::printf("read from the page cache      %8.3f ms (%.3f ms)\n", readMs, Best(reads));
    std::printf("read, then Verify             %8.3f ms (%.3f ms)\n", readVerifyMs,
                Best(readVerifies));
    std::printf(
        "Verify / hash alone: %.2fx median of the rounds, %.2fx best / best "
        "(the two Ed25519 checks: %.3f ms at best)\n",
        Median(overHash), Best(verifies) / Best(hashes), Best(verifies) - Best(hashes));
    std::printf("read and Verify / read alone: %.0fx median of the rounds\n", Median(overRead));
    std::printf("goal: Verify under 10 ms per MiB: %s (median %.3f ms per MiB)\n",
                verifyMs / mib < 10 ? "met" : "missed", verifyMs / mib);
    return 0;
}
