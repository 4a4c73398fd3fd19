/*
 * Exposes background execution time, the automatic-download task and ending the process to the
 * script runtime. Each name registered in define maps to one member. Opening and closing a slot is
 * posted to the main queue, while the automatic-download calls go straight to the shared
 * BackgroundManager.
 */
#include "app/NuvarelAppBackground.h"

#include "app/BackgroundManager.h"

#include "platform/core/Queue.h"

#include <csignal>
#include <unistd.h>

namespace nv {

void NuvarelAppBackground::define(platform::runtime::ModuleDefinition<NuvarelAppBackground>& d)
{
    d.method("kill", &NuvarelAppBackground::kill);
    d.method("startBackgroundTask", &NuvarelAppBackground::startBackgroundTask);
    d.method("endBackgroundTask", &NuvarelAppBackground::endBackgroundTask);
    d.method("startDownloadBackgroundTask", &NuvarelAppBackground::startDownloadBackgroundTask);
    d.method("endDownloadBackgroundTask", &NuvarelAppBackground::endDownloadBackgroundTask);
    d.method("startAutomaticDownloadBackgroundTask", &NuvarelAppBackground::startAutomaticDownloadBackgroundTask);
    d.method("endAutomaticDownloadBackgroundTask", &NuvarelAppBackground::endAutomaticDownloadBackgroundTask);
    d.method("startAutomaticDownloadTask:resolve:reject:", &NuvarelAppBackground::startAutomaticDownloadTask);
    d.method("finishAutomaticDownload:", &NuvarelAppBackground::finishAutomaticDownload);
}

void NuvarelAppBackground::registerBackgroundTask()
{
    BackgroundManager::sharedManager().registerBackgroundTask();
}

NuvarelAppBackground::NuvarelAppBackground() = default;

// SIGKILL cannot be caught or ignored, so the process ends without running destructors, exit
// handlers or any further queued work.
void NuvarelAppBackground::kill()
{
    ::kill(::getpid(), SIGKILL);
}

// The identifier is dropped. The promise is moved into BackgroundManager, and that is the only
// call here that answers the script.
void NuvarelAppBackground::startAutomaticDownloadTask(std::string, platform::runtime::Promise promise)
{
    BackgroundManager::sharedManager().requestAutomaticDownloadToStart(std::move(promise));
}

void NuvarelAppBackground::finishAutomaticDownload(bool success)
{
    BackgroundManager::sharedManager().finishAutomaticDownload(success);
}

void NuvarelAppBackground::open(const std::shared_ptr<BackgroundTimeSlot>& slot)
{
    // The lambda copies the shared_ptr, so the slot stays alive until the posted work has run,
    // even if the module goes away first.
    platform::core::mainQueue()->async([slot] { slot->open(); });
}

void NuvarelAppBackground::close(const std::shared_ptr<BackgroundTimeSlot>& slot)
{
    platform::core::mainQueue()->async([slot] { slot->close(); });
}

}

NV_EXPORT_MODULE(nv::NuvarelAppBackground);
