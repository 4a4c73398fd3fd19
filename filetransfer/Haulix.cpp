/*
 * Registers the module's script-visible methods by selector, supplies the three process-wide
 * serial queues, and sets up each instance. The constructor binds the instance to the shared
 * method queue, makes sure the read-stream queue exists and creates the temporary folder. It then
 * queues a sweep of stale part files on the method queue, so the sweep runs before any method call
 * queued after it. Constants export three directory paths. The document controller sits behind a
 * mutex, so the latest preview or open request's controller can be read from any thread.
 */
#include "filetransfer/Haulix.h"

#include "filetransfer/HaulixArguments.h"
#include "filetransfer/HaulixFS.h"
#include "filetransfer/HaulixPartFiles.h"
#include "platform/core/ThreadCheck.h"

#include <sys/stat.h>

namespace nv {

namespace core = platform::core;
namespace runtime = platform::runtime;

void Haulix::define(runtime::ModuleDefinition<Haulix>& d)
{
    // Each selector's colon-separated parts name the script arguments in order, matching the
    // member's parameters: a trailing resolver:rejecter: pair becomes the Promise and callback:
    // the Callback, while cancelTasks takes none.
    d.method("createFile:data:encoding:resolver:rejecter:", &Haulix::createFile);
    d.method("createFileASCII:data:resolver:rejecter:", &Haulix::createFileASCII);
    d.method("pathForAppGroup:resolver:rejecter:", &Haulix::pathForAppGroup);
    d.method("exists:callback:", &Haulix::exists);
    d.method("writeFile:encoding:data:append:resolver:rejecter:", &Haulix::writeFile);
    d.method("writeFileArray:data:append:resolver:rejecter:", &Haulix::writeFileArray);
    d.method("writeStream:encoding:appendData:callback:", &Haulix::writeStream);
    d.method("writeArrayChunk:data:callback:", &Haulix::writeArrayChunk);
    d.method("writeChunk:data:callback:", &Haulix::writeChunk);
    d.method("closeStream:callback:", &Haulix::closeStream);
    d.method("unlink:callback:", &Haulix::unlink);
    d.method("removeSession:callback:", &Haulix::removeSession);
    d.method("ls:resolver:rejecter:", &Haulix::ls);
    d.method("stat:callback:", &Haulix::stat);
    d.method("lstat:callback:", &Haulix::lstat);
    d.method("cp:dest:callback:", &Haulix::cp);
    d.method("mv:dest:callback:", &Haulix::mv);
    d.method("mkdir:resolver:rejecter:", &Haulix::mkdir);
    d.method("readFile:encoding:resolver:rejecter:", &Haulix::readFile);
    d.method("hash:algorithm:resolver:rejecter:", &Haulix::hash);
    d.method("readStream:encoding:bufferSize:tick:streamId:", &Haulix::readStream);
    d.method("getEnvironmentDirs:", &Haulix::getEnvironmentDirs);
    d.method("slice:dest:start:end:resolver:rejecter:", &Haulix::slice);
    d.method("previewDocument:scheme:resolver:rejecter:", &Haulix::previewDocument);
    d.method("openDocument:scheme:resolver:rejecter:", &Haulix::openDocument);
    d.method("excludeFromBackupKey:resolver:rejecter:", &Haulix::excludeFromBackupKey);
    d.method("df:", &Haulix::df);
    d.method("haul:taskId:method:url:headers:body:callback:", &Haulix::haul);
    d.method("haulForm:taskId:method:url:headers:form:callback:", &Haulix::haulForm);
    d.method("cancelRequest:callback:", &Haulix::cancelRequest);
    d.method("enableProgressReport:interval:count:", &Haulix::enableProgressReport);
    d.method("enableUploadProgressReport:interval:count:", &Haulix::enableUploadProgressReport);
    d.method("cancelTasks", &Haulix::cancelTasks);
    d.method("emitExpiredEvent:", &Haulix::emitExpiredEvent);
}

// The queues live as long as the process: never destroyed at exit, so their workers keep
// what the libraries they used hold per thread (OpenSSL's state among them) until the end.
std::shared_ptr<core::Queue> Haulix::methodQueueInstance()
{
    // A function-local static is initialised once even when threads race, so every first caller
    // gets the same queue, and the heap pointer is never deleted.
    static const auto* queue = new std::shared_ptr<core::Queue>(core::makeSerialQueue("Haulix.queue"));
    return *queue;
}

std::shared_ptr<core::Queue> Haulix::readStreamQueue()
{
    // Same one-time construction as the method queue, giving read streams a serial queue of their
    // own.
    static const auto* queue = new std::shared_ptr<core::Queue>(core::makeSerialQueue("Haulix.fs.queue"));
    return *queue;
}

std::shared_ptr<core::Queue> Haulix::fileReadQueue()
{
    static const auto* queue = new std::shared_ptr<core::Queue>(core::makeSerialQueue("Haulix.read.queue"));
    return *queue;
}

Haulix::Haulix()
{
    // The prefix filePathPrefix() hands out.
    m_filePathPrefix = "Haulix-file://";
    // Every instance shares one queue, so a later bridge's module runs its methods in the same
    // serial order as the earlier one's.
    setMethodQueue(methodQueueInstance());
    (void)readStreamQueue();
    // A temporary folder that cannot be made is found out by whoever writes into it.
    (void)HaulixFS::createDirectories(HaulixFS::getTempPath());
    // Before any method of this module: part files of processes that have ended go.
    methodQueueInstance()->async([] { HaulixPartFiles::sweepStale(); });
    // Called on the constructing thread, after the sweep has only been queued, not run.
    reportAtStartUp();
}

core::Value::Map Haulix::constantsToExport()
{
    // The directory paths are looked up on each call and exposed to the script under these three
    // keys.
    return {
        { "MainBundleDir", core::Value(HaulixFS::getMainBundleDir()) },
        { "DocumentDir", core::Value(HaulixFS::getDocumentDir()) },
        { "CacheDir", core::Value(HaulixFS::getCacheDir()) },
    };
}

void Haulix::pathForAppGroup(Text groupName, Promise promise)
{
    // Asserts the call arrived through the method queue, the serial order every method relies on.
    NV_ASSERT_ON_QUEUE(*methodQueue());
    // A missing name is refused before any lookup; a group with no path gives EUNSPECIFIED
    // instead.
    if (!groupName)
        return promise.reject("EINVAL", haulix::invalidArgument("groupName"));
    auto path = HaulixFS::getPathForAppGroup(*groupName);
    if (!path)
        return promise.reject("EUNSPECIFIED", "could not find path for app group");
    promise.resolve(*path);
}

void Haulix::getEnvironmentDirs(Callback callback)
{
    NV_ASSERT_ON_QUEUE(*methodQueue());
    // Replies with a two-element list: the document folder first, the cache folder second.
    callback({ HaulixFS::getDocumentDir(), HaulixFS::getCacheDir() });
}

std::shared_ptr<void> Haulix::documentController() const
{
    // Returns a copy of the shared pointer taken under the lock, so the caller keeps the
    // controller alive even if a later request replaces it.
    std::lock_guard lock(m_documentControllerMutex);
    return m_documentController;
}

void Haulix::setDocumentController(std::shared_ptr<void> controller)
{
    std::lock_guard lock(m_documentControllerMutex);
    // Moving in drops this module's reference to the earlier controller while the lock is held.
    m_documentController = std::move(controller);
}

}

NV_EXPORT_MODULE(nv::Haulix);
