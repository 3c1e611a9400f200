// The engine's operations against the update server: build list, token, and firmware download into
// the local store.
#include "updater/UpdaterServerOps.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "output/Log.h"
#include "output/ReceiveCounter.h"
#include "server/ImageAnswer.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/ExpanderThread.h"
#include "store/ImageCheck.h"
#include "store/ImageExpander.h"
#include "store/ImageFileWriter.h"
#include "store/UpdaterStore.h"
#include "updater/SharedDownloads.h"
#include "updater/Updater.h"

namespace {

constexpr auto kSpinnerInterval = std::chrono::milliseconds(100);
// A streamed image is written and expanded in runs of this size: few large writes and hand-overs
// instead of one per piece of the answer.
constexpr size_t kStreamBatchBytes = 256 * 1024;
constexpr const char* kSpinnerLabel = "Downloading";
constexpr const char* kKeyLatestDownload = "LATEST_DOWNLOAD";
constexpr const char* kKeyLastDownloadDate = "LAST_DOWNLOAD_DATE";

constexpr auto kInfo = UpdaterDisplayInterface::info;
constexpr auto kError = UpdaterDisplayInterface::error;

}  // namespace

std::optional<unsigned> _parse_build_number(const std::string& text) {
    // Blanks around the number are tolerated (a server line may end in CR); anything else is not.
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    std::string digits = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long long value = std::stoull(digits);
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<unsigned>(value);
}

bool _valid_build(unsigned serial, unsigned build, const char* url, ServerFailure* failure) {
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url, failure)) return false;
    for (const auto& entry : builds) {
        if (_build_or_zero(entry.first) == build) return true;
    }
    return false;
}

void _show_server_failure(UpdaterDisplayInterface& display, const ServerFailure& failure) {
    display.cause("%s", failure.Describe().c_str());
}

// The ping every server operation starts with; false after showing why it failed.
bool _ping_server(UpdaterDisplayInterface& display, const std::string& url) {
    ServerFailure failure;
    if (UpdateServerRequest::ping(url.c_str(), &failure)) return true;
    display.message(kError, "Server request failed for %s", url.c_str());
    _show_server_failure(display, failure);
    return false;
}

BuildList Updater::Get_BuildList(unsigned serial) {
    BuildList builds;
    if (!_ping_server(display, serverUrl)) return builds;
    ServerFailure failure;
    if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl.c_str(), &failure)) {
        display.message(kError, "Failed to retrieve builds for %08X", serial);
        _show_server_failure(display, failure);
    }
    return builds;
}

std::string Updater::Get_JWT(unsigned serial) {
    std::string token;
    if (!_ping_server(display, serverUrl)) return token;
    ServerFailure failure;
    if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl.c_str(), &failure)) {
        display.message(kError, "Failed to retrieve jwt for %08X", serial);
        _show_server_failure(display, failure);
    }
    return token;
}

unsigned Updater::Download_Firmware(unsigned serial, std::string buildText, bool override, bool no_cal) {
    unsigned build = 0;
    if (!buildText.empty()) {
        auto parsed = _parse_build_number(buildText);
        if (!parsed) {
            display.message(kError, "Build number '%s' must be an number", buildText.c_str());
            return 0;
        }
        build = *parsed;
        // Build 0 stands for failure in this operation's result and names no build on the server.
        if (build == 0) {
            display.message(kError, "Build number '%s' is not a valid build", buildText.c_str());
            return 0;
        }
    }
    if (serial == 0) {
        display.message(kError, "Serial Number must be non-zero");
        return 0;
    }
    if (!_ping_server(display, serverUrl)) return 0;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storageDirectory, "Download_Firmware");
    if (!store) return 0;

    UpdaterStoreItem device;
    if (!store->FindDevice(serial, &device)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store->AddDevice(serial);
        } catch (const std::exception& e) {
            display.message(kError, "Could not create directory for storing BIRD file");
            display.cause("%s", e.what());
            return 0;
        }
    }

    std::string serverBuild, fw;
    ServerFailure failure;
    if (!UpdateServerRequest::QueryBuild(serial, serverBuild, fw, serverUrl.c_str(), &failure)) {
        display.message(kError, "No build information for device");
        _show_server_failure(display, failure);
        return 0;
    }
    if (buildText.empty()) {
        build = _build_or_zero(serverBuild);
        // A server that names no usable current build leaves nothing to fetch.
        if (build == 0) {
            display.message(kError, "No build information for device");
            return 0;
        }
    }

    display.message(kInfo, "Retrieving build %u", build);
    if (override) {
        display.message(kInfo, "Override specified, skipping validation of build %u", build);
    } else {
        display.message(kInfo, "Validating build %u with server", build);
        failure = ServerFailure{};
        if (!_valid_build(serial, build, serverUrl.c_str(), &failure)) {
            display.message(kError, "No valid build %u", build);
            if (!failure.url.empty()) _show_server_failure(display, failure);
            return 0;
        }
        display.message(kInfo, "Build %u is valid", build);
    }
    buildText = std::to_string(build);

    // The image goes to a hidden temporary file, which is renamed into place only once the image has
    // been checked; a refused one is removed with its temporary file. The same bytes fetched again leave
    // the stored file as it is.
    const std::string fileName = buildText + BirdFile::FILE_EXTENSION;
    ImageFileWriter writer(device.Path(fileName.c_str()));
    const bool created = writer.Ok();
    // Unless another device of the run may want the image whole, it is written and expanded as it
    // arrives and never held whole: the download then ends with little left to do, and a large image
    // costs little memory.
    const bool streamed = created && !SharedDownloadsActive();

    // The request runs on its own thread so this one can keep the spinner moving; the thread only
    // writes `image`, `writer` and (through `expanding`) `expander`, `taken` and the promise, and is
    // joined before any is read.
    ImageAnswerDecoder image;
    // Set instead of `image` when another device of the run fetched the same generic image.
    SharedImage taken;
    // The image is expanded as it arrives, so its check does not start from nothing at the end.
    ImageExpander expander;
    bool fetched = false;
    ServerFailure downloadFailure;
    // The image goes onto the disk while it is checked: the flush takes about as long as the check and
    // neither needs the other. An image written as it arrived starts its flush as soon as the last byte
    // is in, while the expansion finishes.
    bool flushed = false;
    bool flushing = false;
    std::jthread flusher;
    auto startFlush = [&writer, &flushed, &flushing, &flusher, streamed](const unsigned char* bytes,
                                                                         size_t length) {
        flushing = true;
        auto flush = [&writer, &flushed, streamed, bytes, length] {
            flushed = (streamed || writer.Write(bytes, length)) && writer.Flush();
        };
        try {
            flusher = std::jthread(flush);
        } catch (const std::system_error&) {
            flush();  // no thread to spare: flush first, check after
        }
    };
    {
        ExpanderThread expanding(expander);
        if (streamed) image.KeepNothing(kStreamBatchBytes);
        image.Forward([&expanding](size_t bytes) { expanding.Expect(bytes); },
                      [&expanding, &writer, streamed](const unsigned char* bytes, size_t length) {
                          if (streamed) writer.Write(bytes, length);
                          expanding.Feed(bytes, length);
                      });
        std::promise<bool> done;
        std::future<bool> result = done.get_future();
        ReceiveCounter received{0};
        std::jthread worker([serial, fw, buildText, no_cal, url = serverUrl, &image, &taken, &downloadFailure,
                             &received, done = std::move(done)]() mutable {
            ReceiveCounting counting(received);
            bool ok = false;
            try {
                ok = SharedImageFetch(
                    url, fw, buildText, no_cal, taken, &downloadFailure,
                    [&](ServerFailure* failure) {
                        return UpdateServerRequest::GetBuildDecoded(serial, fw.c_str(), buildText.c_str(),
                                                                    image, url.c_str(), no_cal, failure);
                    },
                    [&] {
                        return image.Result() == ImageAnswerDecoder::Image::Decoded && image.Bytes() != nullptr
                                   ? ShareableImage(image.Bytes(), image.Size())
                                   : nullptr;
                    });
            } catch (const std::exception& e) {
                // Out of memory for the answer included: the download fails, the run goes on.
                Log::log(DEBUG_APP, "Download_Firmware: %s\n", e.what());
                downloadFailure.reason = e.what();
            }
            done.set_value(ok);
        });
        display.update_spinner(true, kSpinnerLabel);
        while (result.wait_for(kSpinnerInterval) != std::future_status::ready) {
            display.update_transfer(kSpinnerLabel, received.load(), 0);
        }
        display.update_spinner(false, kSpinnerLabel);
        fetched = result.get();
        worker.join();
        if (fetched && streamed && !taken && image.Result() == ImageAnswerDecoder::Image::Decoded)
            startFlush(nullptr, 0);
        expanding.Finish();
    }
    if (!fetched) {
        display.message(kError, "Download failed");
        if (!downloadFailure.url.empty() || !downloadFailure.reason.empty())
            _show_server_failure(display, downloadFailure);
    }

    // The image line was decoded as it arrived. One that is not well-formed Base64 would be stored as
    // garbage: refuse it like a missing one.
    const ImageAnswerDecoder::Image received = !fetched ? ImageAnswerDecoder::Image::Missing
                                               : taken  ? ImageAnswerDecoder::Image::Decoded
                                                        : image.Result();
    if (received != ImageAnswerDecoder::Image::Decoded) {
        display.message(kError, "Failed to retrieve a valid BIRD file");
        if (received == ImageAnswerDecoder::Image::Invalid) display.cause("the image is not valid Base64");
        return 0;
    }
    const unsigned char* bytes = taken ? taken->data() : image.Bytes();
    const size_t length = taken ? taken->size() : image.Size();

    std::string problem;
    {
        if (!flushing) startFlush(bytes, length);
        // The whole image is checked before it is stored: a bad one never reaches the store, where
        // every later -L, -U and recovery would meet it again. (Whether it holds firmware is the
        // update's question: a recovery image may carry only a loader.)
        try {
            BirdFile trial;
            bool loaded = expander.Finish(trial);
            if (!loaded && streamed) {
                // An image the expander gave up on is loaded the ordinary way, from what was written;
                // what could not be written is reported as such below.
                if (flusher.joinable()) flusher.join();
                if (flushed) {
                    trial.path = writer.TempPath();
                    trial.Load();
                    loaded = true;
                }
            } else if (!loaded) {
                trial.LoadFromMemory(bytes, length);
                loaded = true;
            }
            if (loaded) problem = StoredImageProblem(trial);
        } catch (const std::bad_alloc&) {
            problem = "out of memory loading the image";
        }
        if (flusher.joinable()) flusher.join();
    }
    image.Release();
    if (!problem.empty()) {
        writer.Discard();
        display.message(kError, "Failed to retrieve a valid BIRD file");
        display.cause("build %u from the server: %s", build, problem.c_str());
        return 0;
    }

    std::string downloadTime = _ctime_text();
    // The history names the image only once it is really in the store.
    if (!flushed || !writer.Commit()) {
        const cvErr written = created ? cvErrIO : cvErrNotFound;
        display.message(kError, "Failed to write file with %d", static_cast<int>(written));
        display.cause("%s: %s", device.Path(fileName.c_str()).c_str(),
                      writer.Error() != 0 ? strerror(writer.Error()) : "cannot be written");
        return 0;
    }
    device.settings.Add(kKeyLatestDownload, fileName);
    device.settings.Add(kKeyLastDownloadDate, downloadTime);
    device.settings.Save();
    if (device.settings.IsModified()) {
        display.message(kError, "Failed to save the download record in %s",
                        device.settings.FileName().c_str());
        display.cause("%s: %s", device.settings.FileName().c_str(), device.settings.SaveProblem().c_str());
        return 0;
    }
    return build;
}

unsigned Updater::Download_Firmware(Fingerprint fingerprint, std::string buildText, bool override) {
    unsigned build = _build_or_zero(buildText);
    const uint32_t words[4] = {fingerprint.word0, fingerprint.word1, fingerprint.word2, fingerprint.word3};
    uint32_t serial = 0, recoveryBuild = 0;
    ServerFailure failure;
    if (!UpdateServerRequest::GetRecoveryInfo(words, &serial, &recoveryBuild, serverUrl.c_str(), &failure)) {
        display.message(kError, "Failed to retrieve recovery information from Tessaro update server");
        _show_server_failure(display, failure);
        return 0;
    }
    if (buildText.empty()) build = recoveryBuild;
    return Download_Firmware(serial, std::to_string(build), override, false);
}

// Like _parse_build_number, but a failure is logged and gives 0.
unsigned _build_or_zero(const std::string& text) {
    if (auto build = _parse_build_number(text)) return *build;
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return 0;
}

// The local time as ctime writes it, without its newline.
std::string _ctime_text() {
    time_t now = time(nullptr);
    char text[64] = "";
    if (!ctime_r(&now, text)) return "";
    std::string result = text;
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}
