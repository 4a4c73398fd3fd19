#pragma once

// NativeModules.NuvarelAppBackground: three slots of background execution time the script
// opens and closes around work that must not be cut off, the automatic-download task (see
// BackgroundManager), and ending the process at once.
//
// Methods run on the module's serial queue. The slots' work hops to the main thread, where
// the application's background time lives; only startAutomaticDownloadTask answers.

#include "app/BackgroundTimeSlot.h"

#include "platform/runtime/Module.h"
#include "platform/runtime/ModuleDefinition.h"

#include <memory>
#include <string>

namespace nv {

class NuvarelAppBackground final : public platform::runtime::Module {
public:
    static void define(platform::runtime::ModuleDefinition<NuvarelAppBackground>&);

    // At launch: registers the automatic-download task's launch handler.
    static void registerBackgroundTask();

    NuvarelAppBackground();

    const std::shared_ptr<BackgroundTimeSlot>& backgroundTask() const { return m_backgroundTask; }
    const std::shared_ptr<BackgroundTimeSlot>& downloadBackgroundTask() const { return m_downloadBackgroundTask; }
    const std::shared_ptr<BackgroundTimeSlot>& automaticDownloadBackgroundTask() const { return m_automaticDownloadBackgroundTask; }

    void kill();
    void startBackgroundTask() { open(m_backgroundTask); }
    void endBackgroundTask() { close(m_backgroundTask); }
    void startDownloadBackgroundTask() { open(m_downloadBackgroundTask); }
    void endDownloadBackgroundTask() { close(m_downloadBackgroundTask); }
    void startAutomaticDownloadBackgroundTask() { open(m_automaticDownloadBackgroundTask); }
    void endAutomaticDownloadBackgroundTask() { close(m_automaticDownloadBackgroundTask); }
    // The identifier is not used.
    void startAutomaticDownloadTask(std::string identifier, platform::runtime::Promise);
    void finishAutomaticDownload(bool success);

private:
    static void open(const std::shared_ptr<BackgroundTimeSlot>&);
    static void close(const std::shared_ptr<BackgroundTimeSlot>&);

    std::shared_ptr<BackgroundTimeSlot> m_backgroundTask { std::make_shared<BackgroundTimeSlot>("backgroundTask") };
    std::shared_ptr<BackgroundTimeSlot> m_downloadBackgroundTask { std::make_shared<BackgroundTimeSlot>("downloadBackgroundTask") };
    std::shared_ptr<BackgroundTimeSlot> m_automaticDownloadBackgroundTask { std::make_shared<BackgroundTimeSlot>("automaticDownloadBackgroundTask") };
};

}
