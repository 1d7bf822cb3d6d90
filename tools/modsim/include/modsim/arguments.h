// The module options of the command line, as every program that hosts
// simulated modules reads them: --module SPEC adds a module, --sub SPEC a
// sub-module to the last module (making it a router), --fault FAULT a fault
// to the last module or sub-module.
#pragma once

#include <string>
#include <vector>

#include "modsim/config.h"

namespace modsim {

class ModuleArguments {
  public:
    explicit ModuleArguments(SimConfig& config) : config_(config) {}

    // Takes args[i] and its value when it is one of the module options
    // (i then names the value); false for any other argument. Throws
    // std::invalid_argument for a missing value, a bad specification or a
    // misplaced --sub or --fault.
    bool take(const std::vector<std::string>& args, std::size_t& i);
    // Modules added to the configuration since take no further faults.
    void forgetLast() { last_ = nullptr; }

  private:
    SimConfig& config_;
    ModuleConfig* last_ = nullptr;
};

}  // namespace modsim
