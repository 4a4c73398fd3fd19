#pragma once

// The script's view of the build configuration: NativeModules.NuvarelBuildConfig has no
// methods; its constants are the whole table.

#include "platform/runtime/Module.h"
#include "platform/runtime/ModuleDefinition.h"

namespace nv {

class NuvarelBuildConfig final : public platform::runtime::Module {
public:
    static void define(platform::runtime::ModuleDefinition<NuvarelBuildConfig>& d) { d.requiresMainQueueSetup(); }
    platform::core::Value::Map constantsToExport() override;
};

}
