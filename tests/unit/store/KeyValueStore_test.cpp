// Settings files: syntax, number conversions, the modified flag and UPDATED_TIME, safe saving.
#include "store/KeyValueStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "output/Log.h"
#include "support/store_fixtures.h"

using namespace store_test;
using Entries = std::map<std::string, std::string>;

namespace {

// Splits on '\n' and drops any text after the last newline, so "a\nb" yields only {"a"}; the
// line-count assertions below therefore also require that Save ends its last line with a newline.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The text after prefix, or "<missing prefix>" when the line does not start with it.
std::string ValueOf(const std::string& line, const std::string& prefix) {
    // compare(0, n, prefix) is non-zero for a line shorter than the prefix as well as for a
    // different start, so both cases give the marker; the marker keeps a failed assertion
    // readable.
    return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size())
                                                       : "<missing " + prefix + ">";
}

// ctime text without its newline, e.g. "Thu Dec 10 00:13:48 2026".
bool IsTimeText(const std::string& text) {
    // strptime alone would accept trailing text, so the end pointer must sit on the terminator and
    // the length must be the fixed 24 of the ctime form; %e accepts a space-padded day.
    struct tm parsed {};
    const char* end = strptime(text.c_str(), "%a %b %e %H:%M:%S %Y", &parsed);
    return text.size() == 24 && end != nullptr && *end == '\0';
}

// Each test gets a fresh scratch folder, so files left by one test never reach another; Path names
// a file inside it.
class KeyValueStoreTest : public ::testing::Test {
  protected:
    std::string Path(const char* name = ".settings") const { return dir / name; }
    ScratchDir dir;
};

// Each case is read twice, from a file and from memory, and both must give the same map. Between
// them the cases show key and value trimmed of spaces, tabs and CR; a split at the first '='; '#'
// treated as a comment only in the first column; lines without '=' ignored; the later duplicate
// winning; case kept in keys; and a last line without a newline still read.
TEST_F(KeyValueStoreTest, ParsesLinesAsWritten) {
    struct Case {
        const char* text;
        Entries entries;
    } cases[] = {
        {"  KEY1 =  some value = more \r\n", {{"KEY1", "some value = more"}}},
        {"#A=1\n", {}},
        {" #A=1\n", {{"#A", "1"}}},
        {"a\n", {}},
        {"a=\n", {{"a", ""}}},
        {"=v\n", {{"", "v"}}},
        {"K=1\nK=2\n", {{"K", "2"}}},
        {"no equals sign here\nB=2\n", {{"B", "2"}}},
        {"\tTAB\t=\tx\ty\t\n", {{"TAB", "x\ty"}}},
        {"LAST=no newline", {{"LAST", "no newline"}}},
        {"Case=1\ncase=2\n", {{"Case", "1"}, {"case", "2"}}},
    };
    for (const Case& c : cases) {
        WriteText(Path(), c.text);
        KeyValueStore fromFile(Path().c_str());
        EXPECT_EQ(fromFile.Entries(), c.entries) << c.text;
        KeyValueStore fromMemory;
        fromMemory.LoadFromMemory(c.text, strlen(c.text));
        EXPECT_EQ(fromMemory.Entries(), c.entries) << c.text;
    }
}

// A line too long for the buffer is skipped; the lines after it still count, so a rewrite keeps them.
TEST_F(KeyValueStoreTest, LineTooLongForTheBufferIsSkippedNotTheRest) {
    // The 3000-byte value is meant to overrun the line buffer; both loaders must drop only line B
    // and still read C.
    std::string text = "A=1\nB=" + std::string(3000, 'x') + "\nC=3\n";
    WriteText(Path(), text);
    KeyValueStore store(Path().c_str());
    EXPECT_EQ(store.Entries(), (Entries{{"A", "1"}, {"C", "3"}}));
    KeyValueStore fromMemory;
    fromMemory.LoadFromMemory(text.data(), text.size());
    EXPECT_EQ(fromMemory.Entries(), (Entries{{"A", "1"}, {"C", "3"}}));
    // Saving and rereading shows that C was kept as its own entry rather than swallowed with the
    // overlong line.
    store.Add("D", "4");
    store.Save();
    KeyValueStore reread(Path().c_str());
    EXPECT_EQ(reread["C"], std::string("3"));
    EXPECT_EQ(reread["D"], std::string("4"));
}

// Entries that would read back as something else (another line, a comment, a cut line) are refused.
TEST_F(KeyValueStoreTest, EntriesThatWouldNotReadBackAreRefused) {
    // Each pair would read back differently: a newline would plant a second key, CR or NUL would
    // cut the value, and '=', a leading '#' or a newline in the key would split or hide it. A
    // value of LINE_BUFFER_SIZE bytes cannot fit on one line.
    const std::pair<std::string, std::string> refused[] = {
        {"LATEST_TRANSFER", "a.bird\nLATEST_DOWNLOAD=evil.bird"},
        {"K", "x\ry"},
        {"K", std::string("x\0y", 3)},
        {"K\nJ", "1"},
        {"K=J", "1"},
        {"#K", "1"},
        {"K", std::string(KeyValueStore::LINE_BUFFER_SIZE, 'x')},
    };
    KeyValueStore store(Path().c_str());
    for (const auto& [key, value] : refused) {
        EXPECT_FALSE(store.Add(key.c_str(), value)) << key;
        // A refused Add must leave no entry at all, not a truncated one.
        EXPECT_EQ(store[key.c_str()], nullptr) << key;
    }
    // With "K=" and the newline, this line comes to LINE_BUFFER_SIZE - 1 bytes. It must be
    // accepted and must read back whole.
    EXPECT_TRUE(store.Add("K", std::string(KeyValueStore::LINE_BUFFER_SIZE - 4, 'x')));
    store.Save();
    KeyValueStore reread(Path().c_str());
    EXPECT_EQ(reread.GetString("K", ""), std::string(KeyValueStore::LINE_BUFFER_SIZE - 4, 'x'));
}

// Two stores of one file saved one after the other (two runs at once) keep each other's keys.
TEST_F(KeyValueStoreTest, ConcurrentSavesKeepEachOthersKeys) {
    // The temporary creates the file up front, so the threads below only load and save an existing
    // file.
    KeyValueStore(Path().c_str());
    constexpr int kWriters = 8;
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([this, i] {
            KeyValueStore store(Path().c_str());
            store.Add(("KEY" + std::to_string(i)).c_str(), i);
            store.Save();
        });
    for (auto& writer : writers) writer.join();
    KeyValueStore result(Path().c_str());
    for (int i = 0; i < kWriters; ++i)
        EXPECT_EQ(result.GetString(("KEY" + std::to_string(i)).c_str(), "missing"), std::to_string(i));
}

TEST_F(KeyValueStoreTest, WritesSortedLinesAndMergesOnLoad) {
    WriteText(Path(), "b=2\n");
    // "z" is added before Load, and it must survive Load, so loading merges into the entries
    // rather than replacing them.
    KeyValueStore store;
    store.Add("z", "last");
    store.Load(Path().c_str());
    store.Add("a", 5);
    store.Add("empty", "");
    store.Save();
    std::string text = ReadText(Path());
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_TRUE(IsTimeText(ValueOf(lines[0], "UPDATED_TIME="))) << text;
    // Lines come out in byte order, "a" < "b" < "empty" < "z", and the empty value is written as
    // "empty=".
    EXPECT_EQ(text.substr(text.find('\n') + 1), "a=5\nb=2\nempty=\nz=last\n");
    EXPECT_FALSE(store.IsModified());
}

// The getters parse a leading number and ignore the rest ("42abc" gives 42). GetHex takes hex with
// or without "0x". An entry holding "" counts as present for GetString but makes GetInt fall back
// to its default.
TEST_F(KeyValueStoreTest, NumberGettersConvertAndInsertAbsentKeys) {
    KeyValueStore store(Path().c_str());
    store.Add("i", "42abc");
    store.Add("neg", -7);
    store.AddHex("h", 255);
    store.Add("hx", "FF");
    store.Add("d", 2.5);
    store.Add("empty", "");
    // AddHex writes eight upper-case hex digits after "0x", and a double is written with six
    // decimals.
    EXPECT_STREQ(store["h"], "0x000000FF");
    EXPECT_STREQ(store["d"], "2.500000");
    EXPECT_EQ(store.GetInt("i", 1), 42);
    EXPECT_EQ(store.GetInt("neg", 1), -7);
    EXPECT_EQ(store.GetHex("h", 1), 255u);
    EXPECT_EQ(store.GetHex("hx", 1), 255u);
    EXPECT_DOUBLE_EQ(store.GetDouble("d", 0), 2.5);
    EXPECT_TRUE(store.GetBOOL("i", false));
    EXPECT_EQ(store.GetInt("empty", 9), 9);
    EXPECT_EQ(store.GetString("empty", "default"), "");
    EXPECT_EQ(store.GetString("absent", "default"), "default");
    EXPECT_EQ(store.GetString("absent", nullptr), "");
    EXPECT_EQ(store["absent"], nullptr);

    store.Save();
    // The flag is captured rather than assumed false, so the check below concerns only the
    // getter's insertion.
    bool wasModified = store.IsModified();
    EXPECT_EQ(store.GetInt("missing", 3), 3);
    EXPECT_EQ(store.IsModified(), wasModified);  // the inserted empty entry is not a change
    // GetInt has already inserted "missing" as an empty entry, so the default is not returned
    // here.
    EXPECT_EQ(store.GetString("missing", "default"), "");
    store.Save();
    // The leading newline makes the match a whole line. The entry is written even though nothing
    // was marked modified.
    EXPECT_NE(ReadText(Path()).find("\nmissing=\n"), std::string::npos);
}

// Which operations mark the store modified, and so make the next Save stamp UPDATED_TIME.
TEST_F(KeyValueStoreTest, ModifiedFlagRules) {
    // The steps run in order on one store, and each expectation is the flag right after its step.
    // An equal Add leaves the flag as it is, and so does merging an empty store. Merging any
    // non-empty store sets the flag, even when its values are already held.
    struct Step {
        const char* what;
        std::function<void(KeyValueStore&)> apply;
        bool modified;
    } steps[] = {
        {"load existing file", [&](KeyValueStore& s) { s.Load(Path().c_str()); }, false},
        {"store the value it has", [](KeyValueStore& s) { s.Add("K", "v"); }, false},
        {"empty text under an absent key", [](KeyValueStore& s) { s.Add("NEW", ""); }, false},
        {"number getter on absent key", [](KeyValueStore& s) { s.GetInt("N", 0); }, false},
        {"store a different value", [](KeyValueStore& s) { s.Add("K", "w"); }, true},
        {"save", [](KeyValueStore& s) { s.Save(); }, false},
        {"store the same value again", [](KeyValueStore& s) { s.Add("K", "w"); }, false},
        {"merge an empty store", [](KeyValueStore& s) { s.Add(KeyValueStore()); }, false},
        {"merge equal entries",
         [](KeyValueStore& s) {
             KeyValueStore other;
             other.Add("K", "w");
             s.Add(other);
         },
         true},
        {"save", [](KeyValueStore& s) { s.Save(); }, false},
        {"clear", [](KeyValueStore& s) { s.Clear(); }, true},
    };
    // The store starts empty and unnamed, and the first step loads this file.
    WriteText(Path(), "K=v\n");
    KeyValueStore store;
    for (const Step& step : steps) {
        step.apply(store);
        EXPECT_EQ(store.IsModified(), step.modified) << step.what;
    }
}

TEST_F(KeyValueStoreTest, UpdatedTimeOnlyWhenSomethingChanged) {
    WriteText(Path(), "K=v\n");
    KeyValueStore store(Path().c_str());
    store.Add("K", "v");
    store.Save();
    // Neither loading nor an unchanged save adds time keys, so the file comes back byte for byte.
    EXPECT_EQ(ReadText(Path()), "K=v\n");
    store.Add("K", "w");
    store.Save();
    EXPECT_NE(ReadText(Path()).find("UPDATED_TIME="), std::string::npos);
    // A stale stamp is not renewed by a save without changes.
    WriteText(Path(), "K=w\nUPDATED_TIME=old\n");
    KeyValueStore again(Path().c_str());
    again.Add("K", "w");
    again.Save();
    // The stale stamp is kept as it was. K comes before UPDATED_TIME because 'K' sorts before 'U'.
    EXPECT_EQ(ReadText(Path()), "K=w\nUPDATED_TIME=old\n");
}

// A constructor that finds no file creates it with CREATED_TIME and UPDATED_TIME holding the same
// text. CREATED sorts first, and the store is not left modified.
TEST_F(KeyValueStoreTest, MissingFileIsCreatedWithBothTimes) {
    KeyValueStore store(Path().c_str());
    std::string text = ReadText(Path());
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    std::string created = ValueOf(lines[0], "CREATED_TIME=");
    EXPECT_TRUE(IsTimeText(created)) << text;
    EXPECT_EQ(ValueOf(lines[1], "UPDATED_TIME="), created);
    EXPECT_FALSE(store.IsModified());
    EXPECT_EQ(store.FileName(), Path());
}

// Without the folder, the time keys exist only in memory, and both the read and the write failure
// are logged. The expected messages must match the logged text character for character.
TEST_F(KeyValueStoreTest, MissingDirectoryKeepsTimesInMemoryOnly) {
    LogCapture log(DEBUG_Attributes);
    std::string path = dir / "nowhere/.settings";
    KeyValueStore store(path.c_str());
    EXPECT_NE(store["CREATED_TIME"], nullptr);
    EXPECT_NE(store["UPDATED_TIME"], nullptr);
    EXPECT_FALSE(store.IsModified());
    EXPECT_FALSE(std::filesystem::exists(path));
    std::string text = log.text();
    EXPECT_NE(text.find("Attibutes: Error - cannot open attributes file: '" + path + "'"), std::string::npos);
    EXPECT_NE(text.find("Attibutes: Error - cannot open attributes file for writting: '" + path + "'"),
              std::string::npos);
}

TEST_F(KeyValueStoreTest, UnnamedStoreSavesToDefaultFileInWorkingDirectory) {
    auto cwd = std::filesystem::current_path();
    // The unnamed store resolves ".settings" against the working directory. That directory is
    // restored before any check, so the tests that follow run where they started.
    std::filesystem::current_path(dir.path());
    KeyValueStore store;
    store.Add("A", "1");
    store.Save();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(store.FileName(), ".settings");
    EXPECT_NE(ReadText(dir / ".settings").find("A=1\n"), std::string::npos);
}

// A write that fails part-way (here: the file-size limit standing in for a full disk) leaves the
// old file untouched, no temporary file behind, and the store still modified.
TEST_F(KeyValueStoreTest, FailedSaveKeepsTheOldFile) {
    WriteText(Path(), "GOOD=1\n");
    KeyValueStore store(Path().c_str());
    for (int i = 0; i < 64; ++i) store.Add(("BIG" + std::to_string(i)).c_str(), std::string(1024, 'x'));

    {
        // While the limit object is alive, writes beyond 4096 bytes fail. 64 values of 1024 bytes
        // far exceed that, so this save fails part-way.
        FileSizeLimit limit(4096);
        store.Save();
    }

    EXPECT_EQ(ReadText(Path()), "GOOD=1\n");
    EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{".settings"});
    // The failed save leaves the flag set, so the second save, made without the limit, writes
    // everything.
    EXPECT_TRUE(store.IsModified());
    store.Save();
    EXPECT_NE(ReadText(Path()).find("BIG0=xxx"), std::string::npos);
}

// A settings file that exists but cannot be opened holds a device's history: loading it must not
// create a fresh one over it, and saving must leave it alone.
TEST_F(KeyValueStoreTest, UnreadableFileIsNeverReplaced) {
    // Each case leaves a settings file that exists but cannot be opened. ReadError must report the
    // errno of that failed open.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        int error;
    };
    std::vector<Case> cases = {
        {"symlink loop", [](const std::string& p) { std::filesystem::create_symlink(p, p); }, ELOOP},
    };
    // Permissions do not stop root.
    if (geteuid() != 0)
        cases.push_back({"no read permission",
                         [](const std::string& p) {
                             WriteText(p, "HISTORY=1\n");
                             // The permissions call replaces every bit, leaving only owner write,
                             // so open for reading fails with EACCES.
                             std::filesystem::permissions(p, std::filesystem::perms::owner_write);
                         },
                         EACCES});
    for (const Case& c : cases) {
        std::filesystem::remove(Path());
        c.make(Path());
        // symlink_status looks at the link itself, so the loop case can be inspected without an
        // error.
        const auto before = std::filesystem::symlink_status(Path());

        KeyValueStore store(Path().c_str());
        EXPECT_EQ(store.ReadError(), c.error) << c.what;
        EXPECT_TRUE(store.Entries().empty()) << c.what;
        store.Add("LATEST_DOWNLOAD", "1234.bird");
        store.Save();
        // Save to the store's own path is refused, so the change stays pending, and the file's
        // type and mode are unchanged.
        EXPECT_TRUE(store.IsModified()) << c.what;
        const auto after = std::filesystem::symlink_status(Path());
        EXPECT_EQ(after.type(), before.type()) << c.what;
        EXPECT_EQ(after.permissions(), before.permissions()) << c.what;
        EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{".settings"}) << c.what;

        // Saving elsewhere is still possible.
        store.Save(Path("copy").c_str());
        // Save with an explicit path writes there and clears the flag.
        EXPECT_FALSE(store.IsModified()) << c.what;
        std::filesystem::remove(Path("copy"));
    }
    // Absent, it is created.
    std::filesystem::remove(Path());
    KeyValueStore fresh(Path().c_str());
    EXPECT_EQ(fresh.ReadError(), 0);
    EXPECT_TRUE(std::filesystem::exists(Path()));
}

// A copy shares the file name and flag but not the entries, so changing one leaves the other as it
// was.
TEST_F(KeyValueStoreTest, CopiesAreIndependentValues) {
    KeyValueStore store(Path().c_str());
    store.Add("A", "1");
    KeyValueStore copy = store;
    copy.Add("A", "2");
    EXPECT_STREQ(store["A"], "1");
    EXPECT_STREQ(copy["A"], "2");
    EXPECT_EQ(copy.FileName(), store.FileName());
    EXPECT_EQ(copy.IsModified(), store.IsModified());
}

}  // namespace
