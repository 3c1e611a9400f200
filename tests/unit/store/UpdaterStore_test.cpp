// The local store: layout on disk, device lookup, build listing, image files; the engine's store factory.
#include "store/UpdaterStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "output/Log.h"
#include "store/AtomicFileWriter.h"
#include "support/app_recording_display.h"
#include "support/store_fixtures.h"
#include "updater/Updater.h"

using namespace store_test;
namespace fs = std::filesystem;

namespace {

// Image description that MakeBirdImage turns into a sound image. Its version line is read back as
// build 1234 with text 2.1.0. Its serial is the one used for the device directory 0000ABCD
// throughout.
const char* kImage =
    "version build=1234 text=2.1.0 serial=0000ABCD model=Nutmeg\nfirmware address=0 size=8\n";

// Each test gets a fresh ScratchDir. Root() is the store directory under it, and the tests
// construct UpdaterStore on it or lay it out by hand.
class UpdaterStoreTest : public ::testing::Test {
  protected:
    std::string Root() const { return dir / "updater"; }
    ScratchDir dir;
};

// Returns the message of a thrown std::runtime_error, or an empty string when the action throws
// nothing. Any other exception type escapes and fails the test. Comparing the result against a
// full message therefore checks both that a throw happened and its exact wording.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(UpdaterStoreTest, RootIsCreatedWithMissingParents) {
    // Both a and b are missing, so the constructor has to create the whole chain of parents and
    // not just the last directory.
    std::string root = dir / "a/b/updater";
    UpdaterStore store(root.c_str());
    EXPECT_TRUE(fs::is_directory(root));
    // BasePath hands back the path exactly as it was passed in.
    EXPECT_STREQ(store.BasePath(), root.c_str());

    WriteText(dir / "file", "x");
    // A regular file at the root path is refused with "exists and is a file". A path beneath a
    // file, on the next line, fails at creation instead, and that message carries the numeric
    // error code as it stands.
    EXPECT_EQ(ErrorOf([&] { UpdaterStore s((dir / "file").c_str()); }),
              "UpdaterStore: " + (dir / "file") + " exists and is a file");
    EXPECT_EQ(ErrorOf([&] { UpdaterStore s((dir / "file/updater").c_str()); }),
              "UpdaterStore: Could not create directory " + (dir / "file/updater") + " error 12");
}

TEST_F(UpdaterStoreTest, AddDeviceCreatesDirectoryAndSettings) {
    UpdaterStore store(Root().c_str());
    // The numeric serial is written as eight uppercase hex digits with zero padding: 0xABCD
    // becomes 0000ABCD.
    UpdaterStoreItem item = store.AddDevice(0xABCD);
    // The item's directory is the store root, the parent of the device entry, and name is the
    // entry itself. Its full path is therefore directory + "/" + name.
    EXPECT_EQ(item.directory, Root());
    EXPECT_EQ(item.name, "0000ABCD");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    // A new device directory holds nothing but .settings, and those settings include a
    // CREATED_TIME entry.
    EXPECT_EQ(ListNames(Root() + "/0000ABCD"), std::vector<std::string>{".settings"});
    EXPECT_NE(item.settings["CREATED_TIME"], nullptr);

    // A second time finds the directory and loads its settings unchanged.
    std::string before = ReadText(Root() + "/0000ABCD/.settings");
    // Captures DEBUG_Updater output while in scope, so the "already exists" note can be checked.
    LogCapture log(DEBUG_Updater);
    // The text overload reaches the same directory that 0xABCD did.
    UpdaterStoreItem again = store.AddDevice("0000ABCD");
    EXPECT_NE(log.text().find("UpdaterStore: [" + Root() + "/0000ABCD] already exists.\n"),
              std::string::npos);
    EXPECT_EQ(again.settings.Entries(), item.settings.Entries());
    // The file is unchanged byte for byte, so a repeated AddDevice neither rewrites nor refreshes
    // CREATED_TIME.
    EXPECT_EQ(ReadText(Root() + "/0000ABCD/.settings"), before);
}

TEST_F(UpdaterStoreTest, AddDeviceOnAFileThrows) {
    UpdaterStore store(Root().c_str());
    WriteText(Root() + "/0000ABCD", "not a directory");
    // A plain file named after the serial blocks AddDevice with the same wording as the root
    // check.
    EXPECT_EQ(ErrorOf([&] { store.AddDevice(0xABCD); }),
              "UpdaterStore: " + Root() + "/0000ABCD exists and is a file");
}

// Only a directory named exactly after the serial is the device's, wherever the store lives.
TEST_F(UpdaterStoreTest, FindDeviceMatchesOnlyTheSerialsDirectory) {
    // Each case lays out one store root and its entries, then states whether serial ABCD must be
    // found. The cases cover a longer name that contains the serial, a near miss (0000ABCE), a
    // file with the exact name, and a root whose own path contains 0000ABCD. Together they show
    // that only an exact entry name that is also a directory counts.
    struct Case {
        const char* root;                                   // under the scratch directory
        std::vector<std::pair<const char*, bool>> entries;  // name, is a directory
        bool found;
    } cases[] = {
        {"updater", {}, false},
        {"updater", {{"0000ABCD", true}}, true},
        {"updater", {{"1230000ABCD9", true}, {"0000ABCD.old", false}, {"0000ABCE", true}}, false},
        {"updater", {{"0000ABCD.old", false}, {"0000ABCD", true}}, true},
        {"updater", {{"0000ABCD", false}}, false},
        {"0000ABCD/updater", {{"40F5849A", true}}, false},
        {"0000ABCD/updater", {{"40F5849A", true}, {"0000ABCD", true}}, true},
    };
    for (const Case& c : cases) {
        std::string root = dir / c.root;
        // Both top-level trees are removed before each case, because the roots "updater" and
        // "0000ABCD/updater" sit side by side under the scratch directory.
        fs::remove_all(dir / "updater");
        fs::remove_all(dir / "0000ABCD");
        // The constructor creates the root, including a missing 0000ABCD parent, before the case's
        // entries are written into it.
        UpdaterStore store(root.c_str());
        for (const auto& [name, directory] : c.entries) {
            if (directory)
                fs::create_directory(root + "/" + name);
            else
                WriteText(root + "/" + name, "x");
        }
        UpdaterStoreItem item;
        EXPECT_EQ(store.FindDevice(0xABCD, &item), c.found) << c.root << " " << c.entries.size();
        // A null item pointer is accepted; only the boolean answer is wanted.
        EXPECT_EQ(store.FindDevice("0000ABCD", nullptr), c.found);
        if (c.found) {
            EXPECT_EQ(item.directory, root);
            EXPECT_EQ(item.name, "0000ABCD");
            EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
        } else {
            // On a miss, the default-constructed item stays invalid with kind STORE_ITEM_NONE.
            EXPECT_FALSE(item.IsValid());
            EXPECT_EQ(item.kind, STORE_ITEM_NONE);
        }
    }
}

TEST_F(UpdaterStoreTest, FindLocalBuildsListsVisibleEntries) {
    UpdaterStore store(Root().c_str());
    std::vector<UpdaterStoreItem> items;
    // A device with no directory yet is not an error: the call returns true with an empty list.
    EXPECT_TRUE(store.FindLocalBuilds(0xABCD, items));
    EXPECT_TRUE(items.empty());

    std::string device = Root() + "/0000ABCD";
    fs::create_directories(device + "/sub");
    WriteText(device + "/.settings", "A=1\n");
    WriteText(device + "/.hidden.bird", "x");
    WriteText(device + "/1234.bird", "x");
    WriteText(device + "/notes.txt", "x");
    // Names that begin with a dot (.settings, .hidden.bird) are left out. Every other entry is
    // listed, whether file or directory and whatever its extension.
    EXPECT_TRUE(store.FindLocalBuilds(0xABCD, items));
    // Sorted here so the checks do not depend on the order the entries come back in.
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "1234.bird");
    EXPECT_EQ(items[0].kind, STORE_ITEM_FILE);
    EXPECT_EQ(items[0].directory, device);
    EXPECT_EQ(items[1].name, "notes.txt");
    EXPECT_EQ(items[2].name, "sub");
    EXPECT_EQ(items[2].kind, STORE_ITEM_DIRECTORY);
    // A file entry has no settings file to read or create; a subdirectory gets one.
    EXPECT_FALSE(fs::exists(device + "/1234.bird/.settings"));
    EXPECT_TRUE(fs::exists(device + "/sub/.settings"));
}

TEST_F(UpdaterStoreTest, WriteFileReplacesInOneStep) {
    UpdaterStore store(Root().c_str());
    UpdaterStoreItem item = store.AddDevice(0xABCD);
    const unsigned char first[] = "first", second[] = "second image";
    // Null data is refused with cvErrNotFound even though the length is nonzero, and no file is
    // created.
    EXPECT_EQ(item.WriteFile("1.bird", nullptr, 5), cvErrNotFound);
    EXPECT_FALSE(fs::exists(Root() + "/0000ABCD/1.bird"));
    EXPECT_EQ(item.WriteFile("1.bird", first, 5), cvErrNone);
    EXPECT_EQ(item.WriteFile("1.bird", second, 12), cvErrNone);
    // The 12-byte second write fully replaces the 5-byte first one.
    EXPECT_EQ(ReadText(Root() + "/0000ABCD/1.bird"), "second image");
    // The placed file must be readable by its owner, whatever mode the write used along the way.
    EXPECT_EQ(fs::status(Root() + "/0000ABCD/1.bird").permissions() & fs::perms::owner_read,
              fs::perms::owner_read);

    // A write cut short (file-size limit standing in for a full disk) keeps the old image.
    std::vector<unsigned char> big(64 * 1024, 0x42);
    cvErr err;
    {
        // The limit holds only inside this block, so the checks after it read the files without
        // it.
        FileSizeLimit limit(4096);
        err = item.WriteFile("1.bird", big.data(), big.size());
    }
    EXPECT_EQ(err, cvErrIO);
    EXPECT_EQ(ReadText(Root() + "/0000ABCD/1.bird"), "second image");
    // Besides the old image surviving, no temporary file is left beside it.
    EXPECT_EQ(ListNames(Root() + "/0000ABCD"), (std::vector<std::string>{".settings", "1.bird"}));

    UpdaterStoreItem nowhere((dir / "missing").c_str(), "0000ABCD", STORE_ITEM_DIRECTORY);
    // An item whose directory does not exist gets cvErrNotFound, not cvErrIO.
    EXPECT_EQ(nowhere.WriteFile("1.bird", first, 5), cvErrNotFound);
}

// An interrupted download leaves its temporary file behind; listings must not take it for a build.
TEST_F(UpdaterStoreTest, UnfinishedWriteStaysOutOfListings) {
    UpdaterStore store(Root().c_str());
    store.AddDevice(0xABCD);
    std::string device = Root() + "/0000ABCD";
    // Written to but never committed. The writer stays alive until the test ends, so its temporary
    // file is on disk during every check.
    AtomicFileWriter unfinished(device + "/1234.bird");
    ASSERT_TRUE(unfinished.Write("bird", 4));

    std::vector<std::string> names = ListNames(device);
    ASSERT_EQ(names.size(), 2u);
    // The temporary file's name is "." + target name + ".tmp-" + suffix, which makes it a hidden
    // entry like .hidden.bird above.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind(".1234.bird.tmp-", 0) == 0; }),
              1);
    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0xABCD, items));
    EXPECT_TRUE(items.empty());
    RecordingDisplay display;
    Updater updater("http://127.0.0.1:1", Root(), display);
    // The Updater's local list finds nothing either; only the store is consulted for it.
    EXPECT_TRUE(updater.Get_BuildListLocal(0xABCD).empty());
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0xABCD, &item));
    // FileExists("1234") finds 1234.bird in the ReadBirdFile test, so false here means the
    // temporary file does not count. .settings is found under its own name.
    EXPECT_FALSE(item.FileExists("1234"));
    EXPECT_TRUE(item.FileExists(".settings"));
}

// A file flushed ahead of the decision to keep it: discarded it leaves nothing behind, committed it
// replaces the old contents.
TEST_F(UpdaterStoreTest, FlushedFileIsPlacedOnlyByCommit) {
    fs::create_directories(dir / "flush");
    const std::string target = dir / "flush/1234.bird";
    std::ofstream(target) << "old";
    {
        AtomicFileWriter refused(target);
        ASSERT_TRUE(refused.Write("new", 3));
        ASSERT_TRUE(refused.Flush());
        refused.Discard();
        // Commit after Discard returns false and does not bring the flushed data back.
        EXPECT_FALSE(refused.Commit());
    }
    EXPECT_EQ(ListNames(dir / "flush"), std::vector<std::string>{"1234.bird"});
    EXPECT_EQ(ReadText(target), "old");

    AtomicFileWriter kept(target);
    ASSERT_TRUE(kept.Write("new", 3));
    ASSERT_TRUE(kept.Flush());
    // Flushed data is on disk but not at the target; readers still see the old contents until
    // Commit.
    EXPECT_EQ(ReadText(target), "old");
    ASSERT_TRUE(kept.Commit());
    EXPECT_EQ(ListNames(dir / "flush"), std::vector<std::string>{"1234.bird"});
    EXPECT_EQ(ReadText(target), "new");
}

TEST_F(UpdaterStoreTest, ReadBirdFileChecksTheHeaderFirst) {
    UpdaterStore store(Root().c_str());
    UpdaterStoreItem item = store.AddDevice(0xABCD);
    std::string device = Root() + "/0000ABCD";
    MakeBirdImage(kImage, device + "/1234.bird");
    // GetVersion gives the text= field of kImage.
    EXPECT_EQ(item.ReadBirdFile("1234.bird").GetVersion(), "2.1.0");

    WriteText(device + "/bad.bird", "this is not an image");
    EXPECT_EQ(ErrorOf([&] { item.ReadBirdFile("bad.bird"); }), "Invalid bird " + device + "/bad.bird");
    // A missing file and a file without the header both give "Invalid bird <path>", so the header
    // check is what reports a file that is not there.
    EXPECT_EQ(ErrorOf([&] { item.ReadBirdFile("none.bird"); }), "Invalid bird " + device + "/none.bird");
    WriteText(device + "/broken.bird", "bird\x01\x01 not zlib at all");
    // These bytes pass the header check but fail when the data is loaded, which gives a different
    // message.
    EXPECT_EQ(ErrorOf([&] { item.ReadBirdFile("broken.bird"); }), "Failed to load bird data");

    // FileExists takes a build number without the extension and matches 1234.bird.
    EXPECT_TRUE(item.FileExists("1234"));
    EXPECT_FALSE(item.FileExists("5678"));
}

TEST_F(UpdaterStoreTest, EngineFactoryReportsAndReturnsNothing) {
    RecordingDisplay display;
    // On success the factory returns a store and shows nothing.
    EXPECT_NE(_createUpdaterStore(display, Root(), "Get_BuildListLocal"), nullptr);
    EXPECT_TRUE(display.errors.empty());

    WriteText(dir / "blocked", "x");
    // The constructor's exception is caught inside the factory and returned as nullptr. Its text
    // is shown as a single error, prefixed with the name of the calling operation.
    EXPECT_EQ(_createUpdaterStore(display, dir / "blocked", "Download_Firmware"), nullptr);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0],
              "Failed to Create UpdaterStore in: Download_Firmware - Exception: UpdaterStore: " +
                  (dir / "blocked") + " exists and is a file");
}

TEST_F(UpdaterStoreTest, LocalBuildListReadsVersionsFromImages) {
    std::string device = Root() + "/0000ABCD";
    // The store directory is made directly here, without UpdaterStore; the Updater works with it
    // as it finds it.
    fs::create_directories(device);
    MakeBirdImage(kImage, device + "/1234.bird");
    // The quoted text "1.0.0 rc" comes back as "1.0.0", only its first word.
    MakeBirdImage("version build=99 text=\"1.0.0 rc\"\n", device + "/99.bird");
    WriteText(device + "/77.bird", "not an image");
    // Neither a non-image nor a header-only image is dropped. Both are listed with an empty
    // version.
    WriteText(device + "/55.bird", "bird\x01\x01 header only");
    fs::copy_file(device + "/1234.bird", device + "/1234.bird.old");
    WriteText(device + "/.settings", "LATEST_DOWNLOAD=1234.bird\n");

    RecordingDisplay display;
    Updater updater("http://127.0.0.1:1", Root(), display);
    BuildList builds = updater.Get_BuildListLocal(0xABCD);
    // The .old copy is not listed. The order 1234, 99, 77, 55 is by build number from highest, not
    // by name.
    EXPECT_EQ(builds, (BuildList{{"1234", "2.1.0"}, {"99", "1.0.0"}, {"77", ""}, {"55", ""}}));
    // An unknown device gives an empty list and no error.
    EXPECT_TRUE(updater.Get_BuildListLocal(0x1234).empty());
    EXPECT_TRUE(display.errors.empty());
}

}  // namespace
