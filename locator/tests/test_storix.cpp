// The storix stand-in on its own: entries written through the control header and by hand, read
// back through the six roles and the entry object's fourth operation, keys that try to leave the
// store's root, and the call record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "host_fixture.h"
#include "storix_control.h"

namespace {

// Takes the characters up to the terminating zero and leaves the zero out, so the files written
// from it hold just the text, with its line ends as given.
std::vector<uint8_t> Bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

class Storix : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so dir has to stay declared before it: members are initialised in the order
    // of their declaration.
    std::string root = dir.path() + "/";  // as the locator passes a directory: with its separator

    // The store's root, open state and call record are not tied to a fixture object, so they are
    // reset on both sides of each test to keep one from leaking into the next.
    void SetUp() override { StorixReset(); }
    void TearDown() override { StorixReset(); }

    static StorixInfoBlock Block() {
        // The multi-byte values are built from differing bytes, so a wrong byte order or two
        // exchanged fields show up in the comparison.
        StorixInfoBlock b{};
        b.word = 0xBEEF;
        b.rawSize = 0x01020304;
        b.storedSize = 0x0A0B0C0D;
        b.rawCrc = 0x1234;
        b.storedCrc = 0xABCD;
        b.address = 0x00100000;
        return b;
    }

    // The locator's sequence of roles up to the entry object; null when any role refuses.
    StorixEntry* Open(const char* line3, const char* line1, const char* line2, const char* block) {
        // Once this has succeeded the store stays open, even when a later role refuses and the
        // result is null. The caller closes it in either case.
        if (StorixOpenStore(root.c_str(), 1) != 0) return nullptr;
        char key[STORIX_KEY_BYTES] = {};
        char name[STORIX_NAME_BYTES] = {};
        if (StorixMakeEntryKey(key, line3, line1, line2, "", block, "", 0) != 0) return nullptr;
        // The result is not checked. A refused key leaves the name empty, and StorixOpenEntry
        // answers null for an empty name.
        StorixKeyToEntryName(key, name);
        return StorixOpenEntry(name);
    }

    // Reads through the fourth operation as the locator does; returns the count delivered.
    static uint32_t Read(StorixEntry* entry, uint8_t* buffer, uint32_t count) {
        // Starts at 0 and is the only thing reported: the operation's own answer is dropped,
        // because a short read answers 1 and still delivers bytes.
        uint32_t delivered = 0;
        entry->ops->Read(entry, buffer, count, &delivered);
        return delivered;
    }

    void Close(StorixEntry* entry) {
        // The entry goes first, while the store that handed it out is still open. A null entry is
        // accepted, so Close also works after a failed Open.
        StorixReleaseEntry(entry, 1);
        StorixCloseStore(0);
    }
};

TEST_F(Storix, WrittenEntryDeliversTheTwentyByteDescriptionLittleEndian) {
    StorixInfoBlock block = Block();
    ASSERT_EQ(StorixWriteEntry(dir.path().c_str(), "P", "Q", "R", "BP-INFO", &block), 0) << StorixLastProblem();
    EXPECT_TRUE(FileExists(dir.file("P/Q/R/BP-INFO.entry")));

    StorixEntry* entry = Open("R", "P", "Q", "BP-INFO");
    ASSERT_NE(entry, nullptr) << StorixLastProblem();
    // Four bytes longer than the description and filled with a marker, so that a write past the
    // requested 20 bytes is noticed.
    uint8_t bytes[24];
    std::memset(bytes, 0x77, sizeof bytes);
    EXPECT_EQ(Read(entry, bytes, 20), 20u);
    // Two zero bytes, then word at 2, rawSize at 4, storedSize at 8, rawCrc at 12, storedCrc at 14
    // and address at 16. Each has its low byte first, so 0xBEEF appears as EF BE and 0x00100000 as
    // 00 00 10 00.
    const uint8_t expected[20] = {0,    0,    0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C,
                                  0x0B, 0x0A, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0x00, 0x10, 0x00};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 20));
    EXPECT_EQ(bytes[20], 0x77) << "nothing past the count is written";
    EXPECT_EQ(Read(entry, bytes, 20), 0u) << "the entry is a stream: a second read finds its end";
    Close(entry);
}

TEST_F(Storix, EmptyLine2LeavesItsFolderOutAndKeysStayApart) {
    StorixInfoBlock a = Block(), b = Block();
    // Only the address differs between the two blocks, which is how the reads below tell which
    // entry they got.
    b.address = 0x200000;
    ASSERT_EQ(StorixWriteEntryForText(dir.path().c_str(), "S\n\nT", "FW-INFO", &a), 0) << StorixLastProblem();
    ASSERT_EQ(StorixWriteEntryForText(dir.path().c_str(), "S\nT\nU", "FW-INFO", &b), 0) << StorixLastProblem();
    EXPECT_TRUE(FileExists(dir.file("S/T/FW-INFO.entry")));
    EXPECT_TRUE(FileExists(dir.file("S/T/U/FW-INFO.entry")));

    StorixInfoBlock read{};
    ASSERT_EQ(StorixReadEntryFile(dir.file("S/T/FW-INFO.entry").c_str(), &read), 0);
    EXPECT_EQ(read.address, 0x100000u);
    ASSERT_EQ(StorixReadEntryFile(dir.file("S/T/U/FW-INFO.entry").c_str(), &read), 0);
    EXPECT_EQ(read.address, 0x200000u);

    // The BP-INFO block of the same lines is another entry.
    EXPECT_EQ(Open("T", "S", "", "BP-INFO"), nullptr);
    // Open returned null but had already opened the store, so it is closed by hand.
    StorixCloseStore(0);
}

TEST_F(Storix, HandWrittenEntryWithCommentsDecimalAndHexAndAShortLength) {
    std::filesystem::create_directories(dir.file("P/R"));
    // One file gathers the freedoms of the format: fields in any order, decimal or hexadecimal
    // numbers, indentation, an equals sign with or without spaces, blank lines, comments with # or
    // ;, a comment behind a value, and a carriage return before the newline.
    WriteFileBytes(dir.file("P/R/BP-INFO.entry"), Bytes("# written by hand\r\n"
                                                        "\n"
                                                        "  address=1048576\n"
                                                        "; the sizes\n"
                                                        "rawSize = 0x10   # sixteen\n"
                                                        "storedSize = 22\n"
                                                        "word = 0xffff\n"
                                                        "rawCrc = 0\n"
                                                        "storedCrc = 65535\n"
                                                        "length = 19\n"));
    StorixEntry* entry = Open("R", "P", "", "BP-INFO");
    ASSERT_NE(entry, nullptr) << StorixLastProblem();
    uint8_t bytes[20] = {};
    // The length field cuts the stream short: 20 bytes are asked for and 19 arrive.
    EXPECT_EQ(Read(entry, bytes, 20), 19u);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[4], 0x10);
    EXPECT_EQ(bytes[8], 22);
    EXPECT_EQ(bytes[15], 0xFF);
    // The address 1048576 is 0x100000, so its third byte is 0x10. At offset 18 it is the last byte
    // that a length of 19 lets through.
    EXPECT_EQ(bytes[18], 0x10);
    Close(entry);
}

TEST_F(Storix, MalformedEntryFilesOpenNoEntryAndSayWhy) {
    // The six fields an entry must have; length may be left out. Most rows append one line to this
    // text, the others repeat it with a single field spoilt or dropped.
    const char* good = "word = 0\nrawSize = 1\nstoredSize = 1\nrawCrc = 0\nstoredCrc = 0\naddress = 0\n";
    struct Row {
        std::string text;
        // Part of the expected message, not all of it. The number rows sit just past a limit:
        // length 21 for a 20-byte description, 0x10000 for 16 bits, 4294967296 for 32 bits.
        const char* problem;
    } rows[] = {
        {std::string(good) + "colour = 3\n", "unknown field"},
        {std::string(good) + "word = 1\n", "given twice"},
        {"word = 0\nrawSize = 1\nstoredSize = 1\nrawCrc = 0\nstoredCrc = 0\n", "\"address\" is missing"},
        {std::string(good) + "length = 21\n", "\"length\" needs a number"},
        {"word = 0x10000\nrawSize = 1\nstoredSize = 1\nrawCrc = 0\nstoredCrc = 0\naddress = 0\n", "\"word\" needs"},
        {"word = 0\nrawSize = 4294967296\nstoredSize = 1\nrawCrc = 0\nstoredCrc = 0\naddress = 0\n", "\"rawSize\""},
        {"word = -1\nrawSize = 1\nstoredSize = 1\nrawCrc = 0\nstoredCrc = 0\naddress = 0\n", "\"word\" needs"},
        {"word = 0x\nrawSize = 1\nstoredSize = 1\nrawCrc = 0\nstoredCrc = 0\naddress = 0\n", "\"word\" needs"},
        {std::string(good) + "just words\n", "name = value"},
        {"word = 0\nrawSize = 1\nstoredSize = 1\nrawCrc = 0\nstoredCrc = 0\naddress = \n", "\"address\" needs"},
    };
    std::filesystem::create_directories(dir.file("P/R"));
    for (const Row& row : rows) {
        WriteFileBytes(dir.file("P/R/BP-INFO.entry"), Bytes(row.text.c_str()));
        EXPECT_EQ(Open("R", "P", "", "BP-INFO"), nullptr) << row.text;
        EXPECT_NE(std::string(StorixLastProblem()).find(row.problem), std::string::npos)
            << row.text << "\n" << StorixLastProblem();
        // Each round opens the store anew through Open, so it has to be closed although no entry
        // came back.
        StorixCloseStore(0);
    }
    // The counter-check: with the same path and key the plain text opens, so the nulls above were
    // due to the texts.
    WriteFileBytes(dir.file("P/R/BP-INFO.entry"), Bytes(good));
    StorixEntry* entry = Open("R", "P", "", "BP-INFO");
    EXPECT_NE(entry, nullptr) << "the good text itself is an entry: " << StorixLastProblem();
    Close(entry);
}

TEST_F(Storix, RootSetByTheHostWinsOverTheDirectoryGivenToOpenStore) {
    TempDir other;
    StorixInfoBlock block = Block();
    ASSERT_EQ(StorixWriteEntry(other.path().c_str(), "P", "", "R", "BP-INFO", &block), 0);

    // The entry exists only under the other directory, so this null shows that nothing but the
    // given directory is searched while no root is set.
    EXPECT_EQ(Open("R", "P", "", "BP-INFO"), nullptr) << "the default root is the given directory";
    StorixCloseStore(0);

    StorixSetRoot(other.path().c_str());
    EXPECT_STREQ(StorixGetRoot(), other.path().c_str());
    // Open still passes this fixture's own directory to StorixOpenStore; that the entry is found
    // now is due to the root set above.
    StorixEntry* entry = Open("R", "P", "", "BP-INFO");
    EXPECT_NE(entry, nullptr) << StorixLastProblem();
    Close(entry);

    // Writing without a root uses the one set.
    ASSERT_EQ(StorixWriteEntry(nullptr, "P", "", "R", "FW-INFO", &block), 0);
    EXPECT_TRUE(FileExists(other.file("P/R/FW-INFO.entry")));

    // Null takes the root away again, and it reads back as an empty string, not as null.
    StorixSetRoot(nullptr);
    EXPECT_STREQ(StorixGetRoot(), "");
    EXPECT_NE(StorixWriteEntry(nullptr, "P", "", "R", "FW-INFO", &block), 0) << "no root, nowhere to write";
    // With no root set, the store needs a directory that exists: null, an empty text and a missing
    // folder are each refused.
    EXPECT_NE(StorixOpenStore(nullptr, 1), 0);
    EXPECT_NE(StorixOpenStore("", 1), 0);
    EXPECT_NE(StorixOpenStore(dir.file("missing/").c_str(), 1), 0);
}

// The store's root sits inside an outer folder that holds entries of its own; no line may reach them.
TEST_F(Storix, LinesThatTryToLeaveTheRootFindNoEntry) {
    std::string inner = dir.file("store");
    std::filesystem::create_directories(inner);
    root = inner + "/";
    StorixInfoBlock block = Block();
    // What the escaping keys would name if they were taken as paths.
    ASSERT_EQ(StorixWriteEntry(dir.path().c_str(), "P", "", "R", "BP-INFO", &block), 0);
    // Lies inside the store as P/R. Names such as ../store/P/R/BP-INFO.entry would lead back to
    // it, so they must be refused for their form and not for want of a file.
    ASSERT_EQ(StorixWriteEntry(dir.path().c_str(), "store", "P", "R", "BP-INFO", &block), 0);

    struct Row {
        std::string line1, line2, line3;
    } rows[] = {
        {"..", "P", "R"},                      // <root>/../P/R
        {"..", "", "R"},                       //
        {"P", "..", "R"},                      //
        {"P", "", ".."},                       //
        {".", "P", "R"},                       //
        {"...", "P", "R"},                     //
        {"../P", "", "R"},                     // a separator inside a line
        {"..\\P", "", "R"},                    //
        {dir.path() + "/P", "", "R"},          // an absolute path
        {"C:", "P", "R"},                      // a drive
        {"P", "", "R\nX"},                     // line 3 keeps later newlines
        {"P\t", "", "R"},                      // control characters
        {"P", "\x7F", "R"},                    //
        {"CON", "", "R"},                      // a device
        {"nul.txt", "", "R"},                  //
        {"P.", "", "R"},                       // Windows drops the trailing dot
        {"P ", "", "R"},                       //
        {"P", "", std::string(61, 'x')},       // longer than a key part may be
    };
    for (const Row& row : rows) {
        std::string what = std::string(row.line1) + " | " + row.line2 + " | " + row.line3;
        // Opened for each row because a closed store refuses every key, which would let the checks
        // below pass for the wrong reason.
        ASSERT_EQ(StorixOpenStore(root.c_str(), 1), 0);
        char key[STORIX_KEY_BYTES];
        // Prefilled so that the zero expected at the start proves that a refusal empties the
        // buffer instead of leaving it as it was.
        std::memset(key, 'k', sizeof key);
        EXPECT_NE(StorixMakeEntryKey(key, row.line3.c_str(), row.line1.c_str(), row.line2.c_str(), "", "BP-INFO", "", 0),
                  0)
            << what;
        EXPECT_EQ(key[0], '\0') << what;
        // Writing applies the same rules to the lines as making a key does, so no entry can be
        // written that the roles could not name.
        EXPECT_NE(StorixWriteEntry(inner.c_str(), row.line1.c_str(), row.line2.c_str(), row.line3.c_str(), "BP-INFO",
                                   &block),
                  0)
            << what;
        StorixCloseStore(0);
    }
    // The block name is a key part like the lines.
    ASSERT_EQ(StorixOpenStore(root.c_str(), 1), 0);
    char key[STORIX_KEY_BYTES];
    EXPECT_NE(StorixMakeEntryKey(key, "R", "P", "", "", "../BP-INFO", "", 0), 0);

    // Names and keys that the store did not make are refused on their own too.
    for (const char* name : {"../P/R/BP-INFO.entry", "../store/P/R/BP-INFO.entry", "P/../../P/R/BP-INFO.entry",
                             "/P/R/BP-INFO.entry", "P//R/BP-INFO.entry", "P/R/BP-INFO", "BP-INFO.entry", "",
                             "P/a/b/c/R/BP-INFO.entry"}) {
        // The list also holds names that stay inside the root but lack the right shape: a doubled
        // separator, no .entry ending, no folders at all, or more folders than three lines can
        // give.
        EXPECT_EQ(StorixOpenEntry(name), nullptr) << name;
    }
    EXPECT_EQ(StorixOpenEntry(nullptr), nullptr);
    char name[STORIX_NAME_BYTES];
    std::memset(name, 'n', sizeof name);
    // A key is checked again when it is turned into a name, so one that did not come from
    // StorixMakeEntryKey is refused here, and the name buffer is emptied.
    EXPECT_NE(StorixKeyToEntryName("../P/R/BP-INFO", name), 0);
    EXPECT_EQ(name[0], '\0');
    StorixCloseStore(0);
}

TEST_F(Storix, OnlyTheLocatorsKeyFormIsKeptAndOnlyWhileTheStoreIsOpen) {
    StorixInfoBlock block = Block();
    ASSERT_EQ(StorixWriteEntry(dir.path().c_str(), "P", "", "R", "BP-INFO", &block), 0);
    char key[STORIX_KEY_BYTES];
    EXPECT_NE(StorixMakeEntryKey(key, "R", "P", "", "", "BP-INFO", "", 0), 0) << "store not open";
    ASSERT_EQ(StorixOpenStore(root.c_str(), 1), 0);
    // The fifth, seventh and eighth arguments have to be empty, empty and 0. Each of these three
    // calls breaks just one of them.
    EXPECT_NE(StorixMakeEntryKey(key, "R", "P", "", "x", "BP-INFO", "", 0), 0);
    EXPECT_NE(StorixMakeEntryKey(key, "R", "P", "", "", "BP-INFO", "x", 0), 0);
    EXPECT_NE(StorixMakeEntryKey(key, "R", "P", "", "", "BP-INFO", "", 1), 0);
    EXPECT_NE(StorixMakeEntryKey(key, "R", "", "", "", "BP-INFO", "", 0), 0) << "line 1 may not be empty";
    EXPECT_NE(StorixMakeEntryKey(key, "", "P", "", "", "BP-INFO", "", 0), 0) << "line 3 may not be empty";
    ASSERT_EQ(StorixMakeEntryKey(key, "R", "P", nullptr, nullptr, "BP-INFO", nullptr, 0), 0);
    char name[STORIX_NAME_BYTES] = {};
    // Gives a name that is valid while the store is open, so the null after closing can only come
    // from the closed store.
    ASSERT_EQ(StorixKeyToEntryName(key, name), 0);
    StorixCloseStore(0);
    EXPECT_EQ(StorixOpenEntry(name), nullptr) << "entries open only while the store is open";
}

TEST_F(Storix, EntryObjectIsShapedLikeAStream) {
    StorixInfoBlock block = Block();
    ASSERT_EQ(StorixWriteEntry(dir.path().c_str(), "P", "", "R", "BP-INFO", &block), 0);
    StorixEntry* entry = Open("R", "P", "", "BP-INFO");
    ASSERT_NE(entry, nullptr);

    // Starts out non-null so that the check below can see the refused query clear it.
    void* other = &block;
    EXPECT_NE(entry->ops->QueryInterface(entry, nullptr, &other), 0);
    EXPECT_EQ(other, nullptr);

    // Two references: the store's release drops one, the object lives on for the other.
    EXPECT_EQ(entry->ops->AddRef(entry), 2u);
    EXPECT_EQ(StorixReleaseEntry(entry, 1), 0);
    uint8_t bytes[8];
    uint32_t delivered = 99;
    EXPECT_EQ(entry->ops->Read(entry, bytes, 8, &delivered), 0);
    EXPECT_EQ(delivered, 8u);
    // The description has 20 bytes: two reads of 8 leave 4, so the third read is the short one.
    EXPECT_EQ(entry->ops->Read(entry, bytes, 8, &delivered), 0);
    EXPECT_EQ(entry->ops->Read(entry, bytes, 8, &delivered), 1) << "a short read answers 1";
    EXPECT_EQ(delivered, 4u);
    EXPECT_EQ(entry->ops->Release(entry), 0u);
    // Gone now: the store does not release what it no longer holds.
    EXPECT_NE(StorixReleaseEntry(entry, 1), 0);
    EXPECT_EQ(StorixReleaseEntry(nullptr, 1), 0);
    StorixCloseStore(0);
}

TEST_F(Storix, RecordKeepsEveryCallWithItsArgumentsInOrder) {
    StorixInfoBlock block = Block();
    ASSERT_EQ(StorixWriteEntry(dir.path().c_str(), "P", "Q", "R", "BP-INFO", &block), 0);
    // Neither this pair nor the close after recording stops may appear in the list, which
    // therefore begins with the StorixOpenStore call made by Open.
    StorixOpenStore(root.c_str(), 1);  // before the record starts
    StorixCloseStore(0);

    StorixRecordCalls(1);
    StorixEntry* entry = Open("R", "P", "Q", "BP-INFO");
    ASSERT_NE(entry, nullptr);
    uint8_t bytes[20];
    Read(entry, bytes, 20);
    Close(entry);
    // Recorded like any other call, with the entry written as null.
    StorixReleaseEntry(nullptr, 1);
    StorixRecordCalls(0);
    StorixCloseStore(0);  // after it stops

    // Arguments are shown as they were when the call came in: the name buffer is still empty and
    // the count still 0, while the delivered count and the answer come from the call's end.
    std::vector<std::string> expected = {
        "",  // OpenStore: the directory as given, compared below (Windows paths hold escaped backslashes)
        "MakeEntryKey(key, \"R\", \"P\", \"Q\", \"\", \"BP-INFO\", \"\", 0) = 0",
        "KeyToEntryName(\"P/Q/R/BP-INFO\", \"\") = 0",
        "OpenEntry(\"P/Q/R/BP-INFO.entry\") = entry#1",
        "entry#1->Read(buffer, 20, &count=0) delivered 20 = 0",
        "ReleaseEntry(entry#1, 1) = 0",
        "CloseStore(0) = 0",
        "ReleaseEntry(null, 1) = 0",
    };
    ASSERT_EQ(StorixCallCount(), int32_t(expected.size()));
    // Starts at 1 because the first description holds a path that varies; that call is checked
    // field by field below.
    for (int32_t i = 1; i < StorixCallCount(); ++i) EXPECT_EQ(StorixDescribeCall(i), expected[size_t(i)]) << i;
    const StorixCall* open = StorixCallAt(0);
    EXPECT_EQ(open->role, STORIX_ROLE_OPEN_STORE);
    EXPECT_STREQ(open->text[0], root.c_str());
    EXPECT_EQ(open->values[0], 1);
    EXPECT_EQ(open->result, 0);

    const StorixCall* make = StorixCallAt(1);
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->role, STORIX_ROLE_MAKE_ENTRY_KEY);
    ASSERT_EQ(make->textCount, 6);
    EXPECT_STREQ(make->text[0], "R");
    EXPECT_STREQ(make->text[4], "BP-INFO");
    EXPECT_EQ(make->textNull, 0);
    // Indices outside the record are harmless: StorixCallAt answers null and StorixDescribeCall an
    // empty text.
    EXPECT_EQ(StorixCallAt(int32_t(expected.size())), nullptr);
    EXPECT_STREQ(StorixDescribeCall(-1), "");

    // A null text is told apart from an empty one.
    StorixRecordCalls(1);
    StorixOpenStore(nullptr, 1);
    ASSERT_EQ(StorixCallCount(), 1);
    EXPECT_EQ(StorixCallAt(0)->textNull, 1);
    EXPECT_STREQ(StorixDescribeCall(0), "OpenStore(null, 1) = 1");
}

// On Windows the locator binds the roles by ordinal; the ordinals are the store's, not ours to choose.
TEST(StorixExports, DefinitionFileExportsTheSixRolesByOrdinalOnly) {
    const char* source = std::getenv("LOCATOR_SOURCE_DIR");
    if (!source) GTEST_SKIP() << "LOCATOR_SOURCE_DIR is not set (ctest sets it)";
    std::ifstream in(std::string(source) + "/hostlibs/storix/storix.def");
    ASSERT_TRUE(in);
    std::map<std::string, std::string> exports;
    // Takes a line that begins with a Storix name, and whatever follows it, trimmed at both ends.
    // Lines that begin otherwise do not match and are passed over.
    std::regex line(R"(^\s*(Storix\w+)\s*(.*?)\s*$)");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) exports[m[1]] = m[2];
    }
    const std::map<std::string, std::string> roles = {
        {"StorixOpenStore", "@6 NONAME"},  {"StorixMakeEntryKey", "@17 NONAME"}, {"StorixKeyToEntryName", "@5 NONAME"},
        {"StorixOpenEntry", "@10 NONAME"}, {"StorixReleaseEntry", "@11 NONAME"}, {"StorixCloseStore", "@7 NONAME"},
    };
    // Indexing adds an empty text for a role that is not exported, so a missing one shows up as a
    // failed comparison with its name.
    for (const auto& [name, ordinal] : roles) EXPECT_EQ(exports[name], ordinal) << name;
    // For the control functions it is enough to be listed; which ordinal they have, if any, is not
    // checked.
    for (const char* control : {"StorixSetRoot", "StorixWriteEntry", "StorixRecordCalls", "StorixReset"})
        EXPECT_EQ(exports.count(control), 1u) << control;
}

}  // namespace
