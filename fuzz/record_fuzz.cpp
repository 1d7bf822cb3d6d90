// Fuzz target: module record files. The input is a record file; it is
// loaded, every value is read through the typed getters, and the record is
// saved and loaded again, which must give the same entries (except keys
// beginning with "#", which a file can only hold behind leading blanks).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/store/KeyValueStore.h"

namespace {

char gDirectory[] = "/tmp/record_fuzz.XXXXXX";

void _remove_directory() {
    const std::string command = std::string("rm -rf ") + gDirectory;
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "record_fuzz: could not remove %s\n", gDirectory);
    }
}

// A directory of this process's own for the record files.
std::string _directory() {
    static const bool made = [] {
        if (mkdtemp(gDirectory) == nullptr) {
            abort();
        }
        atexit(_remove_directory);
        return true;
    }();
    (void)made;
    return gDirectory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    const std::string in = _directory() + "/in";
    const std::string out = _directory() + "/out";
    FILE* file = fopen(in.c_str(), "wb");
    if (file == nullptr || fwrite(input, 1, size, file) != size || fclose(file) != 0) {
        abort();
    }
    KeyValueStore record;
    if (!record.Load(in.c_str())) {
        abort();  // the file exists and is readable
    }
    const auto loaded = record.Values();
    for (const auto& entry : loaded) {
        const char* key = entry.first.c_str();
        record.GetInt(key, 1);
        record.GetHex(key, 2);
        record.GetBOOL(key, true);
        record.GetDouble(key, 3.5);
        record.GetString(key, "x");
    }
    if (record.Values() != loaded || !record.Save(out.c_str())) {
        abort();
    }
    KeyValueStore again;
    again.Load(out.c_str());
    for (const auto& entry : loaded) {
        if (entry.first[0] == '#') {
            continue;
        }
        const char* value = again[entry.first.c_str()];
        if (value == nullptr || entry.second != value) {
            abort();
        }
    }
    return 0;
}
