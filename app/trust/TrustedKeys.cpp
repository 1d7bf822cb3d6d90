/*
 * Collects minisign public keys from a list of directories: each directory's "*.pub" names are
 * listed and sorted, then read one by one into the key list. A missing directory is skipped
 * without a word, while an unreadable directory or an unusable key file adds a line to `problems`.
 * Every key file that is not a directory sets `installed`, whether or not it parses, and Find then
 * searches the loaded keys in the order they were read.
 */
#include "app/trust/TrustedKeys.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef QX_TRUSTED_KEYS_DIR
#define QX_TRUSTED_KEYS_DIR "/etc/vexmoran/keys"
#endif

namespace {

// The length test rejects a bare ".pub", and the first-character test rejects hidden names such as
// ".x.pub".
bool _is_key_name(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".pub") == 0 && name[0] != '.';
}

// The "*.pub" entries of one directory, sorted; none when it does not exist.
std::vector<std::string> _key_files(const std::string& directory,
                                    std::vector<std::string>& problems) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        // A missing directory, or a path that is a plain file, is the ordinary no-keys case and
        // adds no problem.
        if (errno != ENOENT && errno != ENOTDIR) {
            problems.push_back(directory + ": the key directory cannot be read (" +
                               std::strerror(errno) + ")");
        }
        return names;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (_is_key_name(name)) {
            names.push_back(name);
        }
    }
    closedir(listing);
    // readdir's order depends on the file system; sorting makes the key order, and so Find's first
    // match, the same on every run.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

const char* TrustedKeys::SystemDirectory() {
    return QX_TRUSTED_KEYS_DIR;
}

TrustedKeys TrustedKeys::Load(const std::string& storeKeysDir, std::vector<std::string>& problems) {
    // The machine-wide directory comes first, so its keys precede the store's.
    return LoadFrom({SystemDirectory(), storeKeysDir}, problems);
}

TrustedKeys TrustedKeys::LoadFrom(const std::vector<std::string>& directories,
                                  std::vector<std::string>& problems) {
    TrustedKeys trusted;
    for (const std::string& directory : directories) {
        // An empty store directory is skipped rather than opened.
        if (directory.empty()) {
            continue;
        }
        for (const std::string& name : _key_files(directory, problems)) {
            const std::string path = directory + "/" + name;
            struct stat info {};
            // A directory named like a key file is skipped without setting `installed`; if stat
            // fails, the path still goes to ReadPublicKey, which reports it.
            if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                continue;
            }
            trusted.installed = true;
            minisign::PublicKey key;
            std::string why;
            if (!minisign::ReadPublicKey(path, key, why)) {
                problems.push_back(path + ": not a usable public key (" + why + ")");
                continue;
            }
            trusted.keys.push_back(key);
        }
    }
    return trusted;
}

// Returns the first key with that id, so when two files share an id the earlier directory, then
// the earlier name, wins.
const minisign::PublicKey* TrustedKeys::Find(const minisign::KeyId& id) const {
    for (const minisign::PublicKey& key : keys) {
        if (key.id == id) {
            return &key;
        }
    }
    return nullptr;
}
