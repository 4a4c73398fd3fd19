#pragma once

// NativeModules.Haulix: file transfer and storage for the script.
//
// Every method runs on the process-wide serial queue "Haulix.queue" in call order; read
// streams run on "Haulix.fs.queue". Both queues are made once per process and reused by a
// later bridge. Replies come from "Haulix.queue", or from the main thread after a
// photo-library lookup and for openDocument / previewDocument.
//
// The methods are grouped by concern, each group in its own source file:
//   Haulix.cpp            registration, queues, constants, start-up, app groups, dirs
//   HaulixFileContent.cpp createFile, createFileASCII, writeFile, writeFileArray, readFile,
//                         hash, slice
//   HaulixFileMethods.cpp exists, ls, stat, lstat, cp, mv, mkdir, unlink, removeSession, df
//   HaulixStreams.cpp     readStream, writeStream, writeChunk, writeArrayChunk, closeStream
//   HaulixDocuments.cpp   previewDocument, openDocument, excludeFromBackupKey
//   HaulixTransfers.cpp   haul, haulForm, cancelRequest, enableProgressReport,
//                         enableUploadProgressReport, cancelTasks, emitExpiredEvent

#include "platform/core/Queue.h"
#include "platform/core/Value.h"
#include "platform/runtime/Callback.h"
#include "platform/runtime/Module.h"
#include "platform/runtime/ModuleDefinition.h"
#include "platform/runtime/Promise.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nv {

class Haulix final : public platform::runtime::Module {
public:
    using Text = std::optional<std::string>;
    using List = std::optional<platform::core::Value::List>;
    using Promise = platform::runtime::Promise;
    using Callback = platform::runtime::Callback;

    static void define(platform::runtime::ModuleDefinition<Haulix>&);

    // The process-wide queues, made by whichever asks first.
    static std::shared_ptr<platform::core::Queue> methodQueueInstance();
    static std::shared_ptr<platform::core::Queue> readStreamQueue();
    // Large readFile reads and their encoding, one at a time in call order.
    static std::shared_ptr<platform::core::Queue> fileReadQueue();

    Haulix();

    platform::core::Value::Map constantsToExport() override;

    const std::string& filePathPrefix() const { return m_filePathPrefix; }

    // Paths and folders.
    void pathForAppGroup(Text groupName, Promise);
    void getEnvironmentDirs(Callback);

    // File contents.
    void createFile(Text path, Text data, Text encoding, Promise);
    void createFileASCII(Text path, List data, Promise);
    void writeFile(Text path, Text encoding, Text data, bool append, Promise);
    void writeFileArray(Text path, List data, bool append, Promise);
    void readFile(Text path, Text encoding, Promise);
    void hash(Text path, Text algorithm, Promise);
    void slice(Text src, Text dest, double start, double end, Promise);

    // The file system.
    void exists(Text path, Callback);
    void ls(Text path, Promise);
    void stat(Text target, Callback);
    void lstat(Text path, Callback);
    void cp(Text src, Text dest, Callback);
    void mv(Text path, Text dest, Callback);
    void mkdir(Text path, Promise);
    void unlink(Text path, Callback);
    void removeSession(List paths, Callback);
    void df(Callback);

    // Streams.
    void readStream(Text path, Text encoding, int32_t bufferSize, int32_t tick, Text streamId);
    void writeStream(Text path, Text encoding, bool appendData, Callback);
    void writeChunk(Text streamId, Text data, Callback);
    void writeArrayChunk(Text streamId, List data, Callback);
    void closeStream(Text streamId, Callback);
    // Benchmarks: while set, read streams that start send their events to `sink` (on
    // "Haulix.fs.queue") instead of the script. An empty sink restores the script.
    using StreamEventSink = std::function<void(const std::string& name, const platform::core::Value& body)>;
    static void setReadStreamEventSink(StreamEventSink);

    // Transfers. A request is built on the global queue and its transfer started on the
    // builder's thread; the transfer then owns the callback (see HaulixRequest.h).
    using Map = std::optional<platform::core::Value::Map>;
    void haul(Map options, Text taskId, Text method, Text url, Map headers, Text body, Callback);
    void haulForm(Map options, Text taskId, Text method, Text url, Map headers, List form, Callback);
    void cancelRequest(Text taskId, Callback);
    void enableProgressReport(Text taskId, std::optional<double> interval, std::optional<double> count);
    void enableUploadProgressReport(Text taskId, std::optional<double> interval, std::optional<double> count);
    void cancelTasks();
    // Reports the expired transfers and forgets them; the callback is never called.
    void emitExpiredEvent(Callback);
    // The application delegate's hand-off of the system's completion handler for the
    // background download session's events.
    static void setBackgroundCompletionHandler(std::function<void()> handler);

    // Documents.
    void excludeFromBackupKey(Text url, Promise);
    void previewDocument(Text uri, Text scheme, Promise);
    void openDocument(Text uri, Text scheme, Promise);

    // The document interaction controller of the last preview or open request; never cleared.
    std::shared_ptr<void> documentController() const;

private:
    // Start-up: finishes background downloads of an earlier process and reports the
    // expired ones, forgetting what it reported.
    static void reportAtStartUp();
    void setDocumentController(std::shared_ptr<void>);

    std::string m_filePathPrefix;
    mutable std::mutex m_documentControllerMutex;
    std::shared_ptr<void> m_documentController;
};

}
