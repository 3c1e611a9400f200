/*
 * Runs a caller's logging procedure over and over on a background thread, passing it an unbuffered
 * file opened in append mode, until the logger is disabled. Create opens the file and builds the
 * record, Enable starts the loop, Disable clears running and joins the thread, and Destroy
 * disables, closes the file and frees the record. Records whose check does not hold the magic
 * value are rejected with cvErrParam.
 */
#include "common/link/internal/cvLogger.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

namespace {

constexpr unsigned kLoggerMagic = 0xDEED;
constexpr uint32_t kAppendMode = cvFileMode_Append;

}  // namespace

struct cvLogger {
    unsigned check = kLoggerMagic;
    cvLoggerProc procedure = nullptr;
    void* argument = nullptr;
    cvFile* file = nullptr;
    std::thread thread;
    std::atomic<bool> running{false};
};

namespace {

bool valid(const cvLogger* logger) { return logger != nullptr && logger->check == kLoggerMagic; }

bool onOwnThread(const cvLogger* logger) { return logger->thread.get_id() == std::this_thread::get_id(); }

}  // namespace

extern "C" {

cvLogger* cvLogger_Create(void* argument, cvLoggerProc procedure, const char* path) {
    if (procedure == nullptr || path == nullptr) return nullptr;
    cvFile* file = cvFile_Open(path, kAppendMode);
    if (file == nullptr) return nullptr;
    if (cvFile_SetUnbuffered(file) != cvErrNone) {
        cvFile_Close(&file);
        return nullptr;
    }
    auto* logger = new (std::nothrow) cvLogger;
    if (logger == nullptr) {
        cvFile_Close(&file);
        return nullptr;
    }
    logger->procedure = procedure;
    logger->argument = argument;
    logger->file = file;
    return logger;
}

cvErr cvLogger_Enable(cvLogger* logger) {
    if (!valid(logger)) return cvErrParam;
    // A running or still-joinable thread counts as success, so repeated Enable calls start only
    // one thread.
    if (logger->running || logger->thread.joinable()) return cvErrNone;
    // Set before the thread starts, so the loop's first test does not exit at once.
    logger->running = true;
    try {
        logger->thread = std::thread([logger] {
            while (logger->running) logger->procedure(logger->file, logger->argument);
        });
    } catch (const std::system_error&) {
        logger->running = false;
        return cvErrResource;
    }
    return cvErrNone;
}

cvErr cvLogger_Disable(cvLogger* logger) {
    if (!valid(logger)) return cvErrParam;
    if (!logger->thread.joinable()) {
        logger->running = false;
        return cvErrNone;
    }
    // Joining its own thread would fail, so a procedure disabling its own logger returns success
    // and leaves running set.
    if (onOwnThread(logger)) return cvErrNone;
    logger->running = false;
    try {
        logger->thread.join();
    } catch (const std::system_error&) {
        return cvErrUnknown;
    }
    return cvErrNone;
}

cvErr cvLogger_Destroy(cvLogger** logger) {
    if (logger == nullptr || !valid(*logger)) return cvErrParam;
    cvLogger* doomed = *logger;
    // Deleting the record from inside the procedure would free memory the loop still reads, so
    // this returns cvErrBusy.
    if (doomed->thread.joinable() && onOwnThread(doomed)) return cvErrBusy;
    const cvErr rc = cvLogger_Disable(doomed);
    cvFile_Close(&doomed->file);
    // Cleared so valid() rejects this pointer from now on.
    doomed->check = 0;
    delete doomed;
    *logger = nullptr;
    return rc;
}

}  // extern "C"
