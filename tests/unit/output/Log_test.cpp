// Debug log: package masking and the length limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "output/Log.h"

namespace {

// Each test sends the log into an in-memory stream from open_memstream, so the output can be
// compared as a string. The package mask is static and shared by all tests, so it is reset both
// before and after each one.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Log::package_bitmask = 0;
        stream = open_memstream(&buffer, &size);
        ASSERT_NE(stream, nullptr);
        Log::SetOutput(stream);
    }
    void TearDown() override {
        // Detach the log before the stream is closed below, so no later log call writes to a
        // closed FILE.
        Log::SetOutput(nullptr);
        Log::package_bitmask = 0;
        if (stream != nullptr) fclose(stream);
        // open_memstream allocates the buffer itself, and the caller frees it after fclose.
        free(buffer);
    }
    std::string Written() {
        // open_memstream updates buffer and size only on fflush or fclose, so the stream is
        // flushed before it is read.
        fflush(stream);
        return std::string(buffer, size);
    }
    FILE* stream = nullptr;
    char* buffer = nullptr;
    size_t size = 0;
};

TEST_F(LogTest, OnlyActivePackagesAndPackageZeroAreWritten) {
    Log::log(DEBUG_ServerComm, "server\n");
    Log::log(0, "always %d\n", 1);
    EXPECT_EQ(Written(), "always 1\n");

    // 0x110 switches on both packages the usage text calls DEBUG_Network.
    Log::ActivatePackage(0x110);
    Log::log(DEBUG_Network, "net\n");
    Log::log(DEBUG_Network_Legacy, "legacy\n");
    Log::log(DEBUG_ServerComm, "server\n");
    // A mask with several bits is written when any one of them is active: DEBUG_BirdFile is off
    // here, but DEBUG_Network is on.
    Log::log(DEBUG_BirdFile | DEBUG_Network, "either\n");
    EXPECT_EQ(Written(), "always 1\nnet\nlegacy\neither\n");

    Log::DeactivatePackage(DEBUG_Network);
    Log::log(DEBUG_Network, "off\n");
    // Switching off DEBUG_Network leaves DEBUG_Network_Legacy active, so this line is still
    // written. It has no newline, and the log does not add one.
    Log::log(DEBUG_Network_Legacy, "still");
    EXPECT_EQ(Written(), "always 1\nnet\nlegacy\neither\nstill");
}

TEST_F(LogTest, LongTextsAreCut) {
    const std::string longText(5000, 'x');
    Log::log(0, "%s", longText.c_str());
    // 5000 characters go in and only the first 2047 come out.
    EXPECT_EQ(Written(), std::string(2047, 'x'));
}

TEST_F(LogTest, NoOutputStreamWritesNothing) {
    Log::SetOutput(nullptr);
    Log::ActivatePackage(0xFFFFFFFF);
    Log::log(DEBUG_APP, "dropped\n");
    // Reattached only so Written can read the stream. The line logged while detached was not held
    // back anywhere.
    Log::SetOutput(stream);
    EXPECT_EQ(Written(), "");
}

}  // namespace
