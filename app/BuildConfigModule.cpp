/*
 * Hands the script one string constant per build-configuration entry, copied from a fresh
 * BuildConfig::env map.
 */
#include "app/BuildConfigModule.h"

#include "app/BuildConfig.h"

namespace nv {

platform::core::Value::Map NuvarelBuildConfig::constantsToExport()
{
    platform::core::Value::Map constants;
    for (auto& [key, value] : BuildConfig::env())
        constants.emplace(key, value);
    return constants;
}

}

NV_EXPORT_MODULE(nv::NuvarelBuildConfig);
