/*
 * Collects --module, --sub and --fault options into the SimConfig it was built with. --module
 * appends a top-level module, --sub adds a sub-module to the most recent top-level module, and
 * --fault attaches to whichever of the two came last, which last_ tracks.
 */
#include "modsim/arguments.h"

#include <stdexcept>

namespace modsim {

bool ModuleArguments::take(const std::vector<std::string>& args, std::size_t& i) {
    const std::string& option = args[i];
    // Any other option returns false with i untouched, so the caller goes on to its own options.
    if (option != "--module" && option != "--sub" && option != "--fault") {
        return false;
    }
    if (i + 1 >= args.size()) {
        throw std::invalid_argument(option + " needs a value");
    }
    const std::string& value = args[++i];
    if (option == "--module") {
        config_.modules.push_back(parseModuleSpec(value, false));
        last_ = &config_.modules.back();
    } else if (option == "--sub") {
        if (config_.modules.empty()) {
            throw std::invalid_argument("--sub needs a --module before it");
        }
        auto& router = config_.modules.back();
        router.subModules.push_back(parseModuleSpec(value, true));
        last_ = &router.subModules.back();
    } else {
        if (last_ == nullptr) {
            throw std::invalid_argument("--fault needs a --module or --sub before it");
        }
        last_->faults.push_back(parseFault(value));
    }
    return true;
}

}  // namespace modsim
