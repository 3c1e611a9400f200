/*
 * Keeps a process-wide list of testbed root directories, guarded by gLock, and deletes them all
 * from an atexit handler registered along with the first root.
 */
#include "tests/support/umockdev_testbed.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

namespace umockdevtest {

namespace {

std::mutex gLock;
std::vector<std::string> gRoots;

void RemoveRoots() {
    std::lock_guard<std::mutex> hold(gLock);
    std::error_code ignored;
    for (const std::string& root : gRoots) std::filesystem::remove_all(root, ignored);
}

}  // namespace

// The name from umockdev is copied and freed here; a null name returns "" and registers nothing.
std::string RootRemovedAtExit(UMockdevTestbed* testbed) {
    gchar* named = umockdev_testbed_get_root_dir(testbed);
    const std::string root = named != nullptr ? named : "";
    g_free(named);
    if (root.empty()) return root;
    std::lock_guard<std::mutex> hold(gLock);
    if (gRoots.empty()) atexit(RemoveRoots);
    gRoots.push_back(root);
    return root;
}

// E.g. {0x0A, 0xFF} gives "0AFF"; two holds two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

}  // namespace umockdevtest
