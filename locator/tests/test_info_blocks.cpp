// The BP-INFO and FW-INFO blocks: how the lines of an info text are cut (never reading past its
// 32 bytes), what the store is asked and in which order, the two sections made, and every way
// a read fails, as the run reports it.
#include "info_blocks.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "driver.h"
#include "errors.h"
#include "host_fixture.h"
#include "platform.h"
#include "sections.h"
#include "storix_control.h"

namespace {

// 32 bytes that end where an inaccessible page begins: a read past position 31 faults.
class GuardedText {
public:
    // Two adjacent pages are reserved and only the second is closed to access, so the first byte
    // past the first page faults. With mmap, a failed mapping leaves base_ null, which ok()
    // reports before a text is placed.
    GuardedText() {
#if defined(_WIN32)
        page_ = 4096;
        base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        // VirtualProtect fails unless it is given a place to store the former protection, so old
        // is needed although its value is not read.
        DWORD old;
        VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old);
#else
        // Protection works on whole pages and their size differs between systems, so it is asked
        // for at run time.
        page_ = size_t(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not null; it is turned into null so that
        // ok() and the destructor have one value to test.
        base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        if (base_) mprotect(base_ + page_, page_, PROT_NONE);
#endif
    }
    ~GuardedText() {
#if defined(_WIN32)
        // MEM_RELEASE frees the whole reservation and requires a size of 0 and the address
        // VirtualAlloc returned.
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        if (base_) munmap(base_, 2 * page_);
#endif
    }
    bool ok() const { return base_ != nullptr; }
    // The text as the driver copies it: cut at 32 bytes, NUL-padded when shorter.
    const char* Put(const std::string& bytes) {
        // The text occupies the last 32 bytes of the first page. With 4096-byte pages that is
        // offsets 4064 to 4095, so position 32 is the first inaccessible byte. Each call uses the
        // same place, so a pointer from an earlier Put sees the new text.
        char* text = base_ + page_ - kInfoTextBytes;
        std::memset(text, 0, kInfoTextBytes);
        std::memcpy(text, bytes.data(), std::min(bytes.size(), size_t(kInfoTextBytes)));
        return text;
    }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
};

std::string Repeat(char c, int n) { return std::string(size_t(n), c); }

TEST(InfoLines, CutAsTheStoreKeyNeedsThem) {
    struct Case {
        const char* name;
        std::string text;
        std::string line1, line2, line3;  // "" = absent or empty
    } cases[] = {
        {"three lines", "P\nQ\nR", "P", "Q", "R"},
        {"two lines", "P\nR", "P", "", "R"},
        {"empty line 2", "P\n\nT", "P", "", "T"},
        {"leading newline", "\nQ\nR", "", "Q", "R"},
        {"ends with the second newline", "P\nQ\n", "P", "Q", ""},
        {"line 1 of 29, line 3 of 1: 31 characters", Repeat('A', 29) + "\nB", Repeat('A', 29), "", "B"},
        {"line 1 of 30", Repeat('A', 30) + "\n", "", "", ""},
        {"line 1 of 30, 32 characters", Repeat('A', 30) + "\nB", "", "", ""},
        {"32 characters hold no NUL", "P\nQ\n" + Repeat('R', 28), "P", "Q", ""},
        {"line 2 of 29 ending at position 31", "P\n" + Repeat('Q', 29) + "\n", "P", Repeat('Q', 29), ""},
        {"line 2 of 30 is past the limit", '\n' + Repeat('Q', 30) + '\n', "", "", ""},
        {"line 3 keeps later newlines", "P\nQ\nR\nS", "P", "Q", "R\nS"},
        {"a NUL inside line 1 is copied", std::string("P\0X\nQ\nR", 7), std::string("P\0X", 3), "Q", "R"},
        {"no newline: line 3 is the whole text", "PQR", "", "", "PQR"},
        {"no newline, 29 characters", Repeat('A', 29), "", "", Repeat('A', 29)},
        {"no newline, 30 characters: past the limit", Repeat('A', 30), "", "", ""},
        {"empty text", "", "", "", ""},
    };
    GuardedText guarded;
    ASSERT_TRUE(guarded.ok());
    for (const Case& c : cases) {
        const char* text = guarded.Put(c.text);
        int (*cut[3])(char*, const char*, int) = {GetInfoLine1, GetInfoLine2, GetInfoLine3};
        const std::string* expected[3] = {&c.line1, &c.line2, &c.line3};
        for (int n = 0; n < 3; ++n) {
            char line[32];
            // The 'x' filling proves that the terminator checked below was written by the function
            // and was not there before.
            std::memset(line, 'x', sizeof line);
            int length = cut[n](line, text, kInfoLineLimit);
            EXPECT_EQ(length, int(expected[n]->size())) << c.name << ", line " << n + 1;
            // The string is built from the returned length, so "P\0X" is compared as three
            // characters. The max keeps a negative result from becoming a huge size or an index
            // before the array; the length check above still reports it.
            EXPECT_EQ(std::string(line, size_t(std::max(length, 0))), *expected[n]) << c.name << ", line " << n + 1;
            EXPECT_EQ(line[std::max(length, 0)], '\0') << c.name << ", line " << n + 1;
        }
    }
}

// --- Reading the blocks ------------------------------------------------------------------------

StorixInfoBlock MakeBlock(uint16_t word, uint32_t rawSize, uint32_t storedSize, uint16_t rawCrc, uint16_t storedCrc,
                          uint32_t address) {
    // The empty braces give the fields not set here a defined value, length among them. An entry
    // written from such a block delivers the full 20 bytes; the short-entry cases set length to 19
    // themselves.
    StorixInfoBlock b{};
    b.word = word;
    b.rawSize = rawSize;
    b.storedSize = storedSize;
    b.rawCrc = rawCrc;
    b.storedCrc = storedCrc;
    b.address = address;
    return b;
}

// Gives each test a store holding one good BP-INFO and one good FW-INFO entry, and a run whose
// texts name them. The data members are public because the damage lambdas reach them through an
// InfoBlocks pointer, which protected access would not allow.
class InfoBlocks : public LocatorTest {
public:
    TempDir outer;                          // holds the store and what must stay out of its reach
    // Built from outer, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string root = outer.file("store");
    StorixInfoBlock bp = MakeBlock(0x1111, 0x1400, 0x0A37, 0xA1A2, 0xB1B2, 0x123456);
    StorixInfoBlock fw = MakeBlock(0x2222, 0x2800, 0x1C00, 0xC1C2, 0xD1D2, 0x0F0000);

protected:
    // Some tests call this again after TearDown to start each case afresh. The directory may then
    // exist already, which create_directories accepts, and writing both entries again undoes what
    // the previous case removed or damaged.
    void SetUp() override {
        LocatorTest::SetUp();
        StorixReset();
        std::filesystem::create_directories(root);
        StorixSetRoot(root.c_str());
        Texts("P\nQ\nR", "S\n\nT");
        ASSERT_EQ(StorixWriteEntry(nullptr, "P", "Q", "R", "BP-INFO", &bp), 0);
        // The FW text "S\n\nT" has an empty second line, which is why the second key argument is
        // empty here.
        ASSERT_EQ(StorixWriteEntry(nullptr, "S", "", "T", "FW-INFO", &fw), 0);
        ASSERT_EQ(AllocSectionTable(run), 0);
    }
    void TearDown() override {
        ReleaseRun(run);
        StorixReset();
        LocatorTest::TearDown();
    }

    // As the driver copies them: cut at 32 bytes, NUL-padded when shorter.
    void Texts(const std::string& bpText, const std::string& fwText) {
        // Clearing first matters when a shorter text follows a longer one: "P\nQ\n" copied over
        // "P\nQ\nR" would otherwise keep the old R and pass as a complete text.
        std::memset(run.bpInfoText, 0, sizeof run.bpInfoText);
        std::memset(run.fwInfoText, 0, sizeof run.fwInfoText);
        std::memcpy(run.bpInfoText, bpText.data(), std::min(bpText.size(), sizeof run.bpInfoText));
        std::memcpy(run.fwInfoText, fwText.data(), std::min(fwText.size(), sizeof run.fwInfoText));
    }

    // Counts the recorded calls of one role; each comparison adds 0 or 1.
    static int Count(StorixRole role) {
        int n = 0;
        for (int i = 0; i < StorixCallCount(); ++i) n += StorixCallAt(i)->role == role;
        return n;
    }
};

TEST_F(InfoBlocks, BothBlocksTakeTheFirstTwoSlots) {
    // A value other than 0 beforehand, so that the 0 expected at the end shows that the step
    // itself sets it.
    run.info3 = 0xFFFF;
    ASSERT_EQ(ReadInfoBlocks(run), 0);
    EXPECT_EQ(run.errorCount, 0);
    ASSERT_EQ(SectionCount(run), 2);

    struct Row {
        const char* name;
        int slot;
        const StorixInfoBlock* block;
        uint8_t type;
    } rows[] = {{"BP-INFO", 0, &bp, 11}, {"FW-INFO", 1, &fw, 9}};
    for (const Row& row : rows) {
        const SectionRecord& s = run.sections[row.slot];
        // The unary plus passes a promoted copy of the field, so a uint8_t shows as a number in a
        // failure message and not as a character.
        EXPECT_EQ(+s.type, row.type) << row.name;
        EXPECT_EQ(+s.size, row.block->rawSize) << row.name;
        EXPECT_EQ(+s.awsSize, row.block->storedSize) << row.name;
        EXPECT_EQ(+s.rawCrc, row.block->rawCrc) << row.name;
        EXPECT_EQ(+s.awsCrc, row.block->storedCrc) << row.name;
        EXPECT_EQ(+s.address, row.block->address) << row.name;
        EXPECT_EQ(+s.origin, 2) << row.name;
        EXPECT_EQ(+s.encoding, 3) << row.name;
        EXPECT_EQ(+s.firstSegment, -1) << row.name;
        EXPECT_EQ(+s.lastSegment, 0) << row.name;
        EXPECT_EQ(+s.fileOffset, 0u) << row.name;
        EXPECT_EQ(+s.runOffset, 0u) << row.name;
        EXPECT_EQ(+s.awsOffset, 0u) << row.name;
        EXPECT_EQ(+s.areaOffset, 0u) << row.name;
        EXPECT_EQ(+s.area, 0) << row.name;
        EXPECT_EQ(+s.reserved, 0) << row.name;
    }
    EXPECT_EQ(run.fwInfoWord, 0x2222) << "the FW-INFO word; the BP-INFO word is not used";
    EXPECT_EQ(run.info3, 0);

    // The sort keeps BP-INFO ahead of FW-INFO.
    SortSections(run);
    // Type 11 stays before type 9, so the resulting order is not ascending by type number.
    EXPECT_EQ(+run.sections[0].type, 11);
    EXPECT_EQ(+run.sections[1].type, 9);
}

TEST_F(InfoBlocks, StoreIsAskedInOrderWithTheLinesAsKeyArguments) {
    // Recording starts after SetUp has filled the store, so call 0 is the first one ReadInfoBlocks
    // makes.
    StorixRecordCalls(1);
    ASSERT_EQ(ReadInfoBlocks(run), 0);

    char directory[4096];
    ASSERT_GT(PlatformExecutableDirectory(directory, sizeof directory), 0u);
    const std::vector<std::string> expected = {
        "",  // OpenStore: compared below
        "MakeEntryKey(key, \"R\", \"P\", \"Q\", \"\", \"BP-INFO\", \"\", 0) = 0",
        "KeyToEntryName(\"P/Q/R/BP-INFO\", \"\") = 0",
        "OpenEntry(\"P/Q/R/BP-INFO.entry\") = entry#1",
        "entry#1->Read(buffer, 20, &count=0) delivered 20 = 0",
        "ReleaseEntry(entry#1, 1) = 0",
        "CloseStore(0) = 0",
        "",
        "MakeEntryKey(key, \"T\", \"S\", \"\", \"\", \"FW-INFO\", \"\", 0) = 0",
        "KeyToEntryName(\"S/T/FW-INFO\", \"\") = 0",
        "OpenEntry(\"S/T/FW-INFO.entry\") = entry#2",
        "entry#2->Read(buffer, 20, &count=0) delivered 20 = 0",
        "ReleaseEntry(entry#2, 1) = 0",
        "CloseStore(0) = 0",
    };
    ASSERT_EQ(StorixCallCount(), int(expected.size()));
    for (int i = 0; i < StorixCallCount(); ++i) {
        const StorixCall* call = StorixCallAt(i);
        // The directory depends on where the test program lies, so this call cannot be written as
        // a fixed string; an empty expectation marks it for the field-by-field check.
        if (expected[size_t(i)].empty()) {
            // The host's executable directory, with its separator, and the value 1.
            EXPECT_EQ(call->role, STORIX_ROLE_OPEN_STORE) << i;
            EXPECT_STREQ(call->text[0], directory) << i;
            EXPECT_EQ(call->values[0], 1) << i;
            EXPECT_EQ(call->result, 0) << i;
        } else {
            EXPECT_EQ(StorixDescribeCall(i), expected[size_t(i)]) << i;
        }
    }
    std::string dir = directory;
    // back() on an empty string is undefined, so this has to stop the test first.
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(dir.back() == '/' || dir.back() == '\\');
}

// Without a root of the host's choosing, the store is the executable's directory.
TEST_F(InfoBlocks, DefaultStoreIsBesideTheExecutable) {
    StorixSetRoot(nullptr);
    EXPECT_EQ(ReadInfoBlocks(run), 1) << "no entries beside the test program";
    // The same pairs as for a missing BP entry. The pair {5, 14} is absent because ReadInfoBlocks
    // is called directly; it appears when PrepareLayout runs the step.
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{40, 83}, {7, 93}}));
}

TEST_F(InfoBlocks, LongestFirstLineReachesTheStore) {
    const std::string line1 = Repeat('A', 29);
    ASSERT_EQ(StorixWriteEntry(nullptr, line1.c_str(), "", "B", "BP-INFO", &bp), 0);
    Texts(line1 + "\nB", "S\n\nT");
    EXPECT_EQ(ReadInfoBlocks(run), 0);
    EXPECT_EQ(run.errorCount, 0);
    EXPECT_EQ(+run.sections[0].address, bp.address);
}

struct FailureCase {
    const char* name;
    std::string bpText, fwText;
    // A plain function pointer, so the lambdas cannot capture; the fixture and both paths come in
    // as arguments.
    void (*damage)(InfoBlocks* test, const std::string& outer, const std::string& root);
    std::vector<Pair> queue;
    int32_t message;
    int closes;        // CloseStore calls: one per read attempt
    bool fwAttempted;  // whether the FW-INFO entry was asked for
};

// Every case rebuilds the fixture, applies its damage, runs PrepareLayout and compares the queue,
// the store calls and the one message shown. The queue runs from cause to phase: a {40, x} pair if
// the store read failed, {7, 93} for BP or {7, 33} for FW, then {5, 14}. A malformed text adds no
// {40, x} pair.
TEST_F(InfoBlocks, EveryFailureEndsThePhaseWith14AndShowsItsMessage) {
    auto none = [](InfoBlocks*, const std::string&, const std::string&) {};
    auto shortBp = [](InfoBlocks* t, const std::string&, const std::string&) {
        StorixInfoBlock b = t->bp;
        // One byte less than the 20 the reader asks for. This is reported as {40, 84}, while a
        // missing or unparsable entry gives {40, 83}.
        b.length = 19;
        StorixWriteEntry(nullptr, "P", "Q", "R", "BP-INFO", &b);
    };
    auto shortFw = [](InfoBlocks* t, const std::string&, const std::string&) {
        StorixInfoBlock b = t->fw;
        b.length = 19;
        StorixWriteEntry(nullptr, "S", "", "T", "FW-INFO", &b);
    };
    auto noBp = [](InfoBlocks*, const std::string&, const std::string& root) {
        std::filesystem::remove(root + "/P/Q/R/BP-INFO.entry");
    };
    auto malformedBp = [](InfoBlocks*, const std::string&, const std::string& root) {
        WriteFileBytes(root + "/P/Q/R/BP-INFO.entry", {'w', 'o', 'r', 'd', '\n'});
    };
    // What "..", P, R would name if lines were taken as paths.
    auto escapeTarget = [](InfoBlocks* t, const std::string& outer, const std::string&) {
        // The lines "..", P, R would lead from the root to P/R/BP-INFO under outer. A good entry
        // is planted there, so the case can only fail as expected if the line is refused, not
        // because nothing was found.
        StorixWriteEntry(outer.c_str(), "P", "", "R", "BP-INFO", &t->bp);
    };
    // Where an absolute line would lead if it replaced the root.
    auto absoluteTarget = [](InfoBlocks*, const std::string& outer, const std::string&) {
        std::filesystem::create_directories(outer + "/R");
        // A complete entry with all six fields, so that following the absolute line would succeed
        // and break the expected failure.
        const char* text = "word = 0\nrawSize = 1\nstoredSize = 1\nrawCrc = 0\nstoredCrc = 0\naddress = 0\n";
        WriteFileBytes(outer + "/R/BP-INFO.entry", std::vector<uint8_t>(text, text + std::strlen(text)));
    };
    auto noRoot = [](InfoBlocks*, const std::string& outer, const std::string&) {
        StorixSetRoot((outer + "/missing").c_str());
    };
    const std::string good = "P\nQ\nR", fwGood = "S\n\nT";
    const FailureCase cases[] = {
        {"BP text starts with a newline", "\nQ\nR", fwGood, none, {{7, 93}, {5, 14}}, 6000, 1, false},
        {"BP text ends with its second newline", "P\nQ\n", fwGood, none, {{7, 93}, {5, 14}}, 6000, 1, false},
        {"BP line 1 of 30 characters", Repeat('A', 30) + "\nR", fwGood, none, {{7, 93}, {5, 14}}, 6000, 1, false},
        {"BP text of 32 characters", "P\nQ\n" + Repeat('R', 28), fwGood, none, {{7, 93}, {5, 14}}, 6000, 1, false},
        {"FW text starts with a newline", good, "\n\nT", none, {{7, 33}, {5, 14}}, 6005, 2, false},
        {"no BP entry", good, fwGood, noBp, {{40, 83}, {7, 93}, {5, 14}}, 6005, 1, false},
        {"BP entry malformed", good, fwGood, malformedBp, {{40, 83}, {7, 93}, {5, 14}}, 6005, 1, false},
        {"BP entry of 19 bytes", good, fwGood, shortBp, {{40, 84}, {7, 93}, {5, 14}}, 6005, 1, false},
        {"FW entry of 19 bytes", good, fwGood, shortFw, {{40, 84}, {7, 33}, {5, 14}}, 6005, 2, true},
        {"BP line 1 leaves the root", "..\nP\nR", fwGood, escapeTarget, {{40, 83}, {7, 93}, {5, 14}}, 6005, 1, false},
        {"BP line 1 is an absolute path", outer.path() + "\nR", fwGood, absoluteTarget, {{40, 83}, {7, 93}, {5, 14}}, 6005,
         1, false},
        {"store root missing", good, fwGood, noRoot, {{40, 83}, {7, 93}, {5, 14}}, 6005, 1, false},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A temporary folder deeper than a first line may be cannot stand in for an absolute line.
        if (std::string(c.name) == "BP line 1 is an absolute path" && outer.path().size() > 29) continue;
        // The framework runs these only once per test, so the loop calls them itself to get a new
        // run and restored entries. They stay paired, since the framework's own TearDown follows
        // the last SetUp.
        TearDown();
        SetUp();
        messages.clear();
        Texts(c.bpText, c.fwText);
        // Must come after SetUp, which would rewrite the entries and reset the root, and before
        // recording starts, so that only the calls of PrepareLayout are checked.
        c.damage(this, outer.path(), root);
        StorixRecordCalls(1);

        EXPECT_EQ(PrepareLayout(run), 1);
        EXPECT_EQ(QueuedPairs(run), c.queue);
        EXPECT_EQ(Count(STORIX_ROLE_CLOSE_STORE), c.closes);
        // The release count matches the closes even where no entry was opened, because the cleanup
        // then releases a null entry.
        EXPECT_EQ(Count(STORIX_ROLE_RELEASE_ENTRY), c.closes);
        bool fwAsked = false;
        for (int i = 0; i < StorixCallCount(); ++i) {
            const StorixCall* call = StorixCallAt(i);
            if (call->role == STORIX_ROLE_MAKE_ENTRY_KEY && std::string(call->text[4]) == "FW-INFO") fwAsked = true;
        }
        EXPECT_EQ(fwAsked, c.fwAttempted);
        // The store is left closed: the last call of every attempt closes it.
        ASSERT_GT(StorixCallCount(), 0);
        EXPECT_EQ(StorixCallAt(StorixCallCount() - 1)->role, STORIX_ROLE_CLOSE_STORE);

        EXPECT_EQ(ReportErrors(run), 1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].number, c.message);
        // Two or three pairs are queued but one message appears, and it carries the first pair,
        // the original cause.
        EXPECT_EQ(messages[0].packed, PackError(c.queue[0].first, c.queue[0].second));
    }
}

// A text that yields no usable lines fails before the store is opened, but the shared cleanup
// still runs, with a null entry. Exactly two calls also show that FW-INFO is not attempted after
// BP-INFO has failed.
TEST_F(InfoBlocks, MalformedTextStillClosesTheStoreItNeverOpened) {
    Texts("\nQ\nR", "S\n\nT");
    StorixRecordCalls(1);
    EXPECT_EQ(ReadInfoBlocks(run), 1);
    ASSERT_EQ(StorixCallCount(), 2);
    EXPECT_STREQ(StorixDescribeCall(0), "ReleaseEntry(null, 1) = 0");
    EXPECT_STREQ(StorixDescribeCall(1), "CloseStore(0) = 0");
}

TEST_F(InfoBlocks, NoFreeSlotForEitherBlock) {
    struct Row {
        int used;  // slots taken before the step
        std::vector<Pair> queue;
        int closes;
    } rows[] = {{64, {{7, 9}}, 1}, {63, {{7, 9}}, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.used);
        TearDown();
        SetUp();
        // A type is enough to mark a slot as taken, so the other fields are left alone.
        for (int i = 0; i < row.used; ++i) run.sections[i].type = 3;
        StorixRecordCalls(1);
        EXPECT_EQ(ReadInfoBlocks(run), 1);
        EXPECT_EQ(QueuedPairs(run), row.queue);
        EXPECT_EQ(Count(STORIX_ROLE_CLOSE_STORE), row.closes);
    }
}

}  // namespace
