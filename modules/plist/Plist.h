#pragma once

// NativeModules.Plist: property-list files of one dictionary each, for the script.
//
// Files are named by a single file name in the app's bundle resource folder, or (for
// getDataFromPlistPath) by a full path. Every call reads the file anew; an update sets one
// key and rewrites the whole file in the XML form, atomically. Methods run one at a time
// on the module's own queue; nothing guards a file against other writers.
//
// Every promise is answered. Beyond the three rejections of reads and creation, a bad
// name, a failed write, a file that holds no dictionary and an update without a key or a
// storable value reject too (codes and messages in Plist.cpp). The native error behind each
// has the number 100 and a description; the script sees its code, message and domain only.
// Reads give data as base64 text and dates as "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC.

#include "platform/core/Clock.h"
#include "platform/core/Value.h"
#include "platform/runtime/ArgumentConversion.h"
#include "platform/runtime/Module.h"
#include "platform/runtime/ModuleDefinition.h"
#include "platform/runtime/Promise.h"

#include <optional>
#include <string>

namespace nv {

class Plist final : public platform::runtime::Module {
public:
    using Text = std::optional<std::string>;
    using Promise = platform::runtime::Promise;

    static void define(platform::runtime::ModuleDefinition<Plist>&);

    void getDataFromPlistPath(Text path, Text key, Promise);
    void getDataFromPlist(Text name, Text key, Promise);
    void createPlist(Text name, Promise);
    void updatePlistWithString(Text name, Text key, Text value, Promise);
    void updatePlistWithNumber(Text name, Text key, int value, Promise);
    void updatePlistWithBool(Text name, Text key, bool value, Promise);
    void updatePlistWithDate(Text name, Text key, std::optional<platform::core::WallTime> value, Promise);
    void updatePlistWithArray(Text name, Text key, std::optional<platform::core::Value::List> value, Promise);
    void updatePlistWithDictionary(Text name, Text key, std::optional<platform::core::Value::Map> value, Promise);
    void updatePlistWithData(Text name, Text key, std::optional<platform::runtime::Data> value, Promise);
};

}
