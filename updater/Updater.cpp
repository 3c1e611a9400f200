// The engine's core: construction and the one way every operation opens the local store.
#include "updater/Updater.h"

#include <stdexcept>

#include "store/UpdaterStore.h"

Updater::Updater(const std::string& serverUrl, const std::string& storageDirectory,
                 UpdaterDisplayInterface& display)
    : serverUrl(serverUrl), storageDirectory(storageDirectory), display(display) {}

Updater::~Updater() = default;

// The display is held by reference, so it has to outlive the Updater and every operation run
// through it.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& directory, const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(directory.c_str());
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", caller, e.what());
        return nullptr;
    }
}
