// Stand-in for the configuration tool's configuration store: entries are small text files under
// the store root, one file per (line 1, line 2, line 3, block name) key; an open entry is an
// object read through the fourth operation of its table. Every call can be recorded for tests.
#include "storix_control.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Size of the encoded description and the upper limit for the number of bytes an entry may
// deliver.
constexpr uint32_t kBlockBytes = 20;
constexpr size_t kLongestKeyPart = 60;      // four parts, separators and suffix fit an entry name
constexpr size_t kLongestEntryFile = 65536; // an entry file is a dozen lines; more is not an entry
constexpr std::string_view kEntrySuffix = ".entry";
constexpr int32_t kNoInterface = int32_t(0x80004002u);  // what a stream object answers for an unknown interface

// The longest key is four parts of 60 characters and three slashes, 243 characters, or 244 with
// its terminator. The suffix adds 6 more, 250 in all. Raising kLongestKeyPart must keep both sums
// below the buffer sizes, because StorixMakeEntryKey copies without a length check.
static_assert(4 * (kLongestKeyPart + 1) < STORIX_KEY_BYTES);
static_assert(4 * (kLongestKeyPart + 1) + kEntrySuffix.size() < STORIX_NAME_BYTES);

// One opened entry, holding its own encoded copy of the description, so later changes to the file
// do not reach it. The rule position <= length <= kBlockBytes holds throughout; EntryRead depends
// on it.
struct EntryObject {
    StorixEntry base;  // first, so the caller's StorixEntry* is this object
    uint32_t refs;
    int64_t id;
    uint8_t bytes[kBlockBytes];
    uint32_t length;    // bytes the entry delivers
    uint32_t position;  // next byte to deliver
};

struct Store {
    std::string setRoot;  // from StorixSetRoot; empty = the directory given to OpenStore
    bool open = false;
    std::string root;     // the root of the open store
    std::vector<EntryObject*> entries;
    int64_t nextEntryId = 1;
    bool recording = false;
    std::vector<StorixCall> calls;
    std::string problem;
    std::string description;  // backing of StorixDescribeCall's result
};

// Built on first use, so it is ready even for a call made during static initialisation.
Store& TheStore() {
    static Store store;
    return store;
}

// Keeps only the latest problem. Successful calls do not clear it, so the text means something
// only right after a failure.
void Problem(std::string text) { TheStore().problem = std::move(text); }

// --- Key parts ---------------------------------------------------------------------------------

bool IsDeviceName(std::string_view part) {
    // Windows opens these as devices wherever they stand in a path, with any extension.
    std::string base(part.substr(0, part.find('.')));
    // Windows ignores case in device names, so "com1.txt" is cut to "com1" and compared as "COM1".
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : base) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
        base[3] <= '9')
        return true;
    return false;
}

// Why `part` cannot be one folder or file name of a key, or null when it can. Lines come from
// the caller's info texts: nothing in them may step out of the store's root, name a device, or
// name the same file as another key (Windows drops trailing dots and spaces).
const char* KeyPartRefusal(std::string_view part, bool mayBeEmpty) {
    // Comes first because the checks further down call back(), which needs at least one character.
    if (part.empty()) return mayBeEmpty ? nullptr : "is empty";
    if (part.size() > kLongestKeyPart) return "is too long";
    for (char ch : part) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return "holds a control character";
        // strchr would also match a null character, but the control character check above has
        // already refused it.
        if (std::strchr("/\\:*?\"<>|", ch)) return "holds a path separator or a character no file name may hold";
    }
    // Names such as ".." would also fail the next check; testing them here only gives a clearer
    // reason.
    if (part.find_first_not_of('.') == std::string_view::npos) return "is made of dots only";
    if (part.back() == '.' || part.back() == ' ') return "ends in a dot or a space";
    if (IsDeviceName(part)) return "names a device";
    return nullptr;
}

// Turns a refusal into a problem text that names the part. A null pointer is refused even where an
// empty part is allowed, so a caller with an optional part passes "" instead.
bool CheckPart(const char* what, const char* part, bool mayBeEmpty) {
    if (!part) {
        Problem(std::string(what) + " is missing");
        return false;
    }
    if (const char* refusal = KeyPartRefusal(part, mayBeEmpty)) {
        Problem(std::string(what) + " \"" + part + "\" " + refusal);
        return false;
    }
    return true;
}

// The relative name of an entry without its suffix: line1/[line2/]line3/block.
bool ComposeKey(const char* line1, const char* line2, const char* line3, const char* blockName, std::string& key) {
    if (!CheckPart("line 1", line1, false) || !CheckPart("line 2", line2 ? line2 : "", true) ||
        !CheckPart("line 3", line3, false) || !CheckPart("block name", blockName, false))
        return false;
    key = line1;
    key += '/';
    if (line2 && *line2) {
        key += line2;
        key += '/';
    }
    key += line3;
    key += '/';
    key += blockName;
    return true;
}

// A key as ComposeKey makes it: three or four parts, each allowed and none empty.
bool IsWellFormedKey(std::string_view key) {
    // Counts the parts between slashes. A leading, doubled or trailing slash yields an empty part,
    // which KeyPartRefusal turns down, so "A//FW" and "A/C/FW/" both fail.
    int parts = 0;
    for (size_t start = 0;;) {
        size_t end = key.find('/', start);
        std::string_view part = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (KeyPartRefusal(part, false)) return false;
        ++parts;
        // The last part has no slash after it; the loop ends here, after that part has been
        // checked and counted.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts == 3 || parts == 4;
}

// --- Entry files -------------------------------------------------------------------------------

bool ParseNumber(std::string_view text, uint64_t limit, uint64_t& value) {
    // Decimal unless the text starts with 0x or 0X, so "010" is ten and not an octal number.
    int base = 10;
    // A bare "0x" is not longer than two characters and stays decimal; from_chars then stops at
    // the x and the number is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up, so "12ab" fails. Values too large for 64 bits come back as
    // an error, a minus sign is not accepted for an unsigned type, and the field's own limit is
    // checked last.
    return error == std::errc() && end == text.data() + text.size() && value <= limit;
}

// Carriage return counts as blank: the files are read in binary mode, so a line ending in CR LF
// still carries its CR here.
std::string_view Trim(std::string_view text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// One allowed field: its exact, case-sensitive name, the largest value it takes and whether an
// entry must give it.
struct FieldSpec {
    const char* name;
    uint64_t limit;
    bool required;
};
// The order is fixed: ParseEntryText picks values[0] to values[6] by position, so a field moved or
// inserted here must be moved there too.
constexpr FieldSpec kFields[] = {
    {"word", 0xFFFF, true},         {"rawSize", 0xFFFFFFFF, true}, {"storedSize", 0xFFFFFFFF, true},
    {"rawCrc", 0xFFFF, true},       {"storedCrc", 0xFFFF, true},   {"address", 0xFFFFFFFF, true},
    {"length", kBlockBytes, false},
};
constexpr size_t kFieldCount = std::size(kFields);

// Fills `block` only after every line has parsed and every required field was seen, so a refused
// text leaves it unchanged. Fields may come in any order.
bool ParseEntryText(const std::string& path, std::string_view text, StorixInfoBlock& block) {
    uint64_t values[kFieldCount] = {};
    bool seen[kFieldCount] = {};
    int lineNumber = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline; the rest then becomes empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        std::string where = path + ":" + std::to_string(lineNumber) + ": ";

        line = Trim(line);
        // Blank and comment lines are skipped after being counted, so the line number in a problem
        // text matches the file.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            Problem(where + "expected a line of the form name = value");
            return false;
        }
        std::string_view name = Trim(line.substr(0, equals));
        std::string_view value = line.substr(equals + 1);
        // A # after the value starts a comment: "rawSize = 0x100 # note" parses as 256. The second
        // trim removes the blank left before the #.
        value = Trim(value.substr(0, value.find('#')));
        size_t field = 0;
        while (field < kFieldCount && name != kFields[field].name) ++field;
        // The search ran off the end of the table without a match. Unknown names are errors, so a
        // misspelt optional field is not silently dropped.
        if (field == kFieldCount) {
            Problem(where + "unknown field \"" + std::string(name) + "\"");
            return false;
        }
        if (seen[field]) {
            Problem(where + "field \"" + std::string(name) + "\" given twice");
            return false;
        }
        if (!ParseNumber(value, kFields[field].limit, values[field])) {
            Problem(where + "field \"" + std::string(name) + "\" needs a number from 0 to " +
                    std::to_string(kFields[field].limit) + " (decimal, or hexadecimal after 0x)");
            return false;
        }
        seen[field] = true;
    }
    for (size_t field = 0; field < kFieldCount; ++field) {
        if (kFields[field].required && !seen[field]) {
            Problem(path + ": field \"" + kFields[field].name + "\" is missing");
            return false;
        }
    }
    block.word = uint16_t(values[0]);
    block.rawSize = uint32_t(values[1]);
    block.storedSize = uint32_t(values[2]);
    block.rawCrc = uint16_t(values[3]);
    block.storedCrc = uint16_t(values[4]);
    block.address = uint32_t(values[5]);
    // Without a length line the entry delivers all 20 bytes. An explicit "length = 0" is kept and
    // gives an entry that delivers nothing.
    block.length = seen[6] ? uint32_t(values[6]) : kBlockBytes;
    return true;
}

bool ReadEntryFile(const std::string& path, StorixInfoBlock& block) {
    std::error_code error;
    // The error_code form does not throw; a missing file, a folder or a failed lookup all end here
    // as "no entry file".
    if (!fs::is_regular_file(path, error)) {
        Problem("no entry file " + path);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Problem("cannot read " + path);
        return false;
    }
    std::string text;
    char chunk[4096];
    // The last, shorter chunk makes read() fail but still sets gcount, so the second condition
    // keeps it. The next round reads nothing and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, size_t(in.gcount()));
        // Checked after each chunk, so at most one chunk beyond the limit is ever held in memory,
        // however large the file.
        if (text.size() > kLongestEntryFile) {
            Problem(path + ": too long for an entry file");
            return false;
        }
    }
    return ParseEntryText(path, text, block);
}

void StoreLE(uint8_t* p, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) p[i] = uint8_t(value >> (8 * i));
}

// The 20-byte description, little-endian, as the entry delivers it.
void EncodeBlock(const StorixInfoBlock& block, uint8_t* bytes) {
    // Bytes 0 and 1 belong to no field and stay zero. The fields then fill bytes 2 to 19 without
    // gaps. The entry's length is not part of the encoding; it only limits how much EntryRead
    // hands out.
    std::memset(bytes, 0, kBlockBytes);
    StoreLE(bytes + 2, block.word, 2);
    StoreLE(bytes + 4, block.rawSize, 4);
    StoreLE(bytes + 8, block.storedSize, 4);
    StoreLE(bytes + 12, block.rawCrc, 2);
    StoreLE(bytes + 14, block.storedCrc, 2);
    StoreLE(bytes + 16, block.address, 4);
}

// Pads with zeros to at least `digits`: Hex(0x1A, 4) gives "0x001A". The longest result, eight
// digits with prefix and terminator, takes 11 of the 16 bytes.
std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, unsigned(value));
    return text;
}

// Writes the form that ParseEntryText reads. The key can stand in the comment line because its
// parts hold no control characters, so no line break can end the comment early.
std::string EntryText(const StorixInfoBlock& block, const std::string& key) {
    std::string text = "# storix entry " + key + "\n";
    text += "word = " + Hex(block.word, 4) + "\n";
    text += "rawSize = " + std::to_string(block.rawSize) + "\n";
    text += "storedSize = " + std::to_string(block.storedSize) + "\n";
    text += "rawCrc = " + Hex(block.rawCrc, 4) + "\n";
    text += "storedCrc = " + Hex(block.storedCrc, 4) + "\n";
    text += "address = " + Hex(block.address, 8) + "\n";
    // Only an unusual length is written. 0 is treated like 20 and gets no line, so it reads back
    // as 20.
    if (block.length != 0 && block.length != kBlockBytes) text += "length = " + std::to_string(block.length) + "\n";
    return text;
}

// For the control functions an explicit root wins over the set one. StorixOpenStore does the
// opposite: there the set root replaces the caller's directory.
std::string RootFor(const char* root) {
    if (root && *root) return root;
    return TheStore().setRoot;
}

// --- The call record ---------------------------------------------------------------------------

struct Recorder {
    StorixCall call{};
    bool on;
    // Whether to record is decided once per call, at its start.
    explicit Recorder(int32_t role) : on(TheStore().recording) { call.role = role; }
    void Text(const char* text) {
        // Texts and values past the record's capacity are dropped, so the arrays are never
        // overrun.
        if (!on || call.textCount >= STORIX_MAX_TEXT_ARGS) return;
        // A null text is stored as "" with its bit set, so it can be told from an empty one: a
        // null third text sets bit 2, adding 4 to the mask.
        if (!text) call.textNull |= 1 << call.textCount;
        // snprintf cuts a longer text to fit and always terminates it.
        std::snprintf(call.text[call.textCount], STORIX_NAME_BYTES, "%s", text ? text : "");
        ++call.textCount;
    }
    void Value(int64_t value) {
        if (on && call.valueCount < STORIX_MAX_VALUE_ARGS) call.values[call.valueCount++] = value;
    }
    template <typename T>
    T Done(T result) {
        // Wraps the return statement: stores the result, appends the finished record and hands the
        // result on unchanged. A record is therefore appended when its call ends, not when it
        // starts.
        call.result = int64_t(result);
        if (on) TheStore().calls.push_back(call);
        return result;
    }
};

// Recordings use these numbers instead of addresses, which differ from run to run. The pointer is
// only compared, not followed, so a released or foreign one gives 0.
int64_t EntryId(const StorixEntry* entry) {
    for (const EntryObject* object : TheStore().entries)
        if (&object->base == entry) return object->id;
    return 0;
}

// Looks the object up by address without reading through the pointer, so the operations can refuse
// an entry that is no longer open.
EntryObject* FindEntry(StorixEntry* entry) {
    for (EntryObject* object : TheStore().entries)
        if (&object->base == entry) return object;
    return nullptr;
}

void Forget(EntryObject* object) {
    auto& entries = TheStore().entries;
    // The pointer leaves the list before the object is deleted, so the list holds live objects
    // only.
    entries.erase(std::remove(entries.begin(), entries.end(), object), entries.end());
    delete object;
}

// Keeps a description on one line of plain ASCII: quotes and backslashes get a backslash, and
// bytes outside the printable range become hex escapes, a tab for example \x09.
std::string Quoted(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", unsigned(c));
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// --- The entry object's operations -------------------------------------------------------------

int32_t STORIX_OBJECT_CALL EntryQueryInterface(StorixEntry*, const void*, void** object) {
    // The output is cleared even though the request is refused, as COM callers expect.
    if (object) *object = nullptr;
    return kNoInterface;
}

uint32_t STORIX_OBJECT_CALL EntryAddRef(StorixEntry* self) {
    EntryObject* object = FindEntry(self);
    // Returns the new count, or 0 for an object that is not open.
    return object ? ++object->refs : 0;
}

uint32_t STORIX_OBJECT_CALL EntryRelease(StorixEntry* self) {
    EntryObject* object = FindEntry(self);
    if (!object) return 0;
    // The count is copied first because Forget deletes the object, after which its `refs` may no
    // longer be read.
    uint32_t left = --object->refs;
    if (left == 0) Forget(object);
    return left;
}

int32_t STORIX_OBJECT_CALL EntryRead(StorixEntry* self, void* buffer, uint32_t count, uint32_t* delivered) {
    Recorder record(STORIX_ROLE_ENTRY_READ);
    record.Value(EntryId(self));
    record.Value(count);
    // Records what the caller's counter held on entry, or -1 when there is none. It has to be read
    // before it is overwritten below.
    record.Value(delivered ? int64_t(*delivered) : -1);
    EntryObject* object = FindEntry(self);
    uint32_t n = 0;
    // An unknown entry, or a null buffer with a nonzero count, delivers 0 bytes and leaves the
    // position alone.
    if (object && (buffer || count == 0)) {
        // Takes no more than what is left: with length 20, position 16 and count 8 it copies 4
        // bytes, moves to 20 and answers 1. The subtraction cannot wrap because position never
        // passes length.
        n = std::min(count, object->length - object->position);
        std::memcpy(buffer, object->bytes + object->position, n);
        object->position += n;
    }
    if (delivered) *delivered = n;
    // Becomes the fourth value of the record, after entry, count and incoming counter;
    // StorixDescribeCall relies on that order.
    record.Value(n);
    // A stream answers 0 for a full read and 1 for a short one.
    return record.Done(int32_t(n == count ? 0 : 1));
}

// One constant table shared by all entries; each object only points to it.
constexpr StorixEntryOps kEntryOps = {EntryQueryInterface, EntryAddRef, EntryRelease, EntryRead};

}  // namespace

extern "C" {

// --- The six roles -----------------------------------------------------------------------------

STORIX_API int32_t STORIX_CALL StorixOpenStore(const char* directory, int32_t mode) {
    Recorder record(STORIX_ROLE_OPEN_STORE);
    record.Text(directory);
    record.Value(mode);
    Store& store = TheStore();
    // A root set through StorixSetRoot takes the place of the caller's directory, so a test can
    // redirect the store without changing its caller.
    std::string root = store.setRoot.empty() ? std::string(directory ? directory : "") : store.setRoot;
    if (root.empty()) {
        Problem("no store directory given");
        return record.Done(int32_t(1));
    }
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        Problem("the store root " + root + " is not a directory");
        return record.Done(int32_t(2));
    }
    // Reached only on success: a failed open leaves an already open store and its root as they
    // were.
    store.root = root;
    store.open = true;
    return record.Done(int32_t(0));
}

STORIX_API int32_t STORIX_CALL StorixMakeEntryKey(char* key, const char* line3, const char* line1, const char* line2,
                                                  const char* empty1, const char* blockName, const char* empty2,
                                                  int32_t zero) {
    Recorder record(STORIX_ROLE_MAKE_ENTRY_KEY);
    for (const char* text : {line3, line1, line2, empty1, blockName, empty2}) record.Text(text);
    record.Value(zero);
    if (!key) {
        Problem("no key buffer given");
        return record.Done(int32_t(1));
    }
    // Emptied before the checks, so every later failure leaves an empty string in the buffer.
    key[0] = '\0';
    if (!TheStore().open) {
        Problem("a key was asked for while the store is not open");
        return record.Done(int32_t(1));
    }
    // The store keeps entries of the image locator's key form only.
    if ((empty1 && *empty1) || (empty2 && *empty2) || zero != 0) {
        Problem("only keys of three lines and a block name are kept in this store");
        return record.Done(int32_t(3));
    }
    std::string composed;
    if (!ComposeKey(line1, line2, line3, blockName, composed)) return record.Done(int32_t(2));
    // At most 244 bytes with the terminator, as the assertions at the top ensure; the caller's
    // buffer must have room for them.
    std::memcpy(key, composed.c_str(), composed.size() + 1);
    return record.Done(int32_t(0));
}

STORIX_API int32_t STORIX_CALL StorixKeyToEntryName(const char* key, char* name) {
    Recorder record(STORIX_ROLE_KEY_TO_ENTRY_NAME);
    record.Text(key);
    // The output buffer's incoming content is recorded too, so this must come before the buffer is
    // emptied. While recording is on, it has to hold a terminated string.
    record.Text(name);
    if (!name) {
        Problem("no name buffer given");
        return record.Done(int32_t(1));
    }
    name[0] = '\0';
    if (!key || !IsWellFormedKey(key)) {
        Problem("the key is not one this store made");
        return record.Done(int32_t(1));
    }
    // The suffix is added only after the key has passed the same part rules as when it was made.
    std::string entryName = std::string(key) + std::string(kEntrySuffix);
    if (entryName.size() >= STORIX_NAME_BYTES) {
        Problem("the entry name does not fit its buffer");
        return record.Done(int32_t(1));
    }
    std::memcpy(name, entryName.c_str(), entryName.size() + 1);
    return record.Done(int32_t(0));
}

STORIX_API StorixEntry* STORIX_CALL StorixOpenEntry(const char* name) {
    Recorder record(STORIX_ROLE_OPEN_ENTRY);
    record.Text(name);
    Store& store = TheStore();
    if (!store.open) {
        Problem("an entry was asked for while the store is not open");
        return record.Done<StorixEntry*>(nullptr);
    }
    // The name is checked again: it is the only thing that becomes a path.
    std::string_view view = name ? name : "";
    // The name must be longer than the suffix, so ".entry" alone fails and the subtractions cannot
    // wrap. What precedes the suffix must be a well-formed key, which keeps the path inside the
    // root.
    if (view.size() <= kEntrySuffix.size() || view.substr(view.size() - kEntrySuffix.size()) != kEntrySuffix ||
        !IsWellFormedKey(view.substr(0, view.size() - kEntrySuffix.size()))) {
        Problem("\"" + std::string(view) + "\" is not an entry name of this store");
        return record.Done<StorixEntry*>(nullptr);
    }
    // Uses the root fixed at opening, not the one currently set.
    std::string path = (fs::path(store.root) / fs::path(std::string(view))).string();
    StorixInfoBlock block{};
    if (!ReadEntryFile(path, block)) return record.Done<StorixEntry*>(nullptr);

    auto* object = new EntryObject{};
    object->base.ops = &kEntryOps;
    // This first reference belongs to the caller, who gives it back through StorixReleaseEntry or
    // the table's Release.
    object->refs = 1;
    // Numbers are used up only by successful opens, so a failed one leaves no gap.
    object->id = store.nextEntryId++;
    EncodeBlock(block, object->bytes);
    object->length = block.length;
    store.entries.push_back(object);
    // Done would store the object's address; the record gets the entry's number instead, so it is
    // appended by hand.
    record.call.result = object->id;
    if (record.on) store.calls.push_back(record.call);
    return &object->base;
}

STORIX_API int32_t STORIX_CALL StorixReleaseEntry(StorixEntry* entry, int32_t mode) {
    Recorder record(STORIX_ROLE_RELEASE_ENTRY);
    record.Value(EntryId(entry));
    record.Value(mode);
    // Releasing null is allowed and counts as success.
    if (!entry) return record.Done(int32_t(0));
    // Must come before the operation table is used, since a pointer not in the list may no longer
    // refer to an object.
    if (!FindEntry(entry)) {
        Problem("release of an object this store did not give out");
        return record.Done(int32_t(1));
    }
    // Drops one reference only; the entry stays open if AddRef raised the count.
    entry->ops->Release(entry);
    return record.Done(int32_t(0));
}

STORIX_API int32_t STORIX_CALL StorixCloseStore(int32_t mode) {
    Recorder record(STORIX_ROLE_CLOSE_STORE);
    record.Value(mode);
    // Entries still open are kept and stay readable until released; only making keys and opening
    // entries need an open store.
    TheStore().open = false;
    return record.Done(int32_t(0));
}

// --- Control -----------------------------------------------------------------------------------

STORIX_API void StorixSetRoot(const char* root) { TheStore().setRoot = root ? root : ""; }

// The pointer refers to the store's own string and is good only until the root is set again or the
// store is reset.
STORIX_API const char* StorixGetRoot(void) { return TheStore().setRoot.c_str(); }

STORIX_API int32_t StorixEntryPath(char* path, size_t size, const char* root, const char* line1, const char* line2,
                                   const char* line3, const char* blockName) {
    // Works on the root alone and needs no open store.
    std::string base = RootFor(root);
    if (base.empty()) {
        Problem("no store root given");
        return 1;
    }
    std::string key;
    if (!ComposeKey(line1, line2, line3, blockName, key)) return 2;
    std::string full = (fs::path(base) / fs::path(key + std::string(kEntrySuffix))).string();
    // `size` includes the terminator, so a path of exactly `size` characters does not fit.
    if (!path || full.size() >= size) {
        Problem("the entry path does not fit its buffer");
        return 3;
    }
    std::memcpy(path, full.c_str(), full.size() + 1);
    return 0;
}

STORIX_API int32_t StorixWriteEntry(const char* root, const char* line1, const char* line2, const char* line3,
                                    const char* blockName, const StorixInfoBlock* block) {
    std::string base = RootFor(root);
    if (base.empty()) {
        Problem("no store root given");
        return 1;
    }
    // A longer length is refused here because ParseEntryText would not accept it when reading the
    // entry back.
    if (!block || block->length > kBlockBytes) {
        Problem(block ? "an entry holds at most 20 bytes" : "no block given");
        return 1;
    }
    std::string key;
    if (!ComposeKey(line1, line2, line3, blockName, key)) return 2;
    fs::path file = fs::path(base) / fs::path(key + std::string(kEntrySuffix));
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) {
        Problem("cannot make " + file.parent_path().string() + ": " + error.message());
        return 3;
    }
    // Written beside and moved into place, so a reader never sees half an entry.
    fs::path partial = file;
    // Stays in the same folder, so the rename does not cross file systems. The name ends in
    // ".entry.partial", which StorixOpenEntry refuses as an entry name.
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        std::string text = EntryText(*block, key);
        out.write(text.data(), std::streamsize(text.size()));
        // Closed before the stream is tested, because a write error may show only when the buffer
        // is flushed.
        out.close();
        if (!out) {
            fs::remove(partial, error);
            Problem("cannot write " + partial.string());
            return 3;
        }
    }
    // Replaces an existing entry of the same key.
    fs::rename(partial, file, error);
    if (error) {
        fs::remove(partial, error);
        Problem("cannot move the entry into " + file.string());
        return 3;
    }
    return 0;
}

STORIX_API int32_t StorixWriteEntryForText(const char* root, const char* infoText, const char* blockName,
                                           const StorixInfoBlock* block) {
    if (!infoText) {
        Problem("no info text given");
        return 1;
    }
    std::string text = infoText;
    size_t first = text.find('\n');
    if (first == std::string::npos) {
        Problem("an info text needs at least two lines");
        return 2;
    }
    std::string line1 = text.substr(0, first), line2, line3;
    size_t second = text.find('\n', first + 1);
    if (second == std::string::npos) {
        line3 = text.substr(first + 1);
    } else {
        line2 = text.substr(first + 1, second - first - 1);
        line3 = text.substr(second + 1);
    }
    return StorixWriteEntry(root, line1.c_str(), line2.c_str(), line3.c_str(), blockName, block);
}

STORIX_API int32_t StorixReadEntryFile(const char* path, StorixInfoBlock* block) {
    if (!path || !block) {
        Problem("no path or block given");
        return 1;
    }
    // Read into a local first, so the caller's block is unchanged on failure.
    StorixInfoBlock read{};
    if (!ReadEntryFile(path, read)) return 2;
    *block = read;
    return 0;
}

STORIX_API const char* StorixLastProblem(void) { return TheStore().problem.c_str(); }

STORIX_API void StorixRecordCalls(int32_t on) {
    Store& store = TheStore();
    store.recording = on != 0;
    // Switching on starts an empty record with entry numbers from 1, so runs can be compared.
    // Switching off keeps the record for reading.
    if (on) {
        store.calls.clear();
        store.nextEntryId = 1;
    }
}

STORIX_API int32_t StorixCallCount(void) { return int32_t(TheStore().calls.size()); }

// Null outside the range. The pointer leads into the growing list, so it is good only until the
// next recorded call or a restart of the recording.
STORIX_API const StorixCall* StorixCallAt(int32_t index) {
    const auto& calls = TheStore().calls;
    return index >= 0 && size_t(index) < calls.size() ? &calls[size_t(index)] : nullptr;
}

STORIX_API const char* StorixDescribeCall(int32_t index) {
    // One shared string backs every result, so the next description overwrites the previous one;
    // copy it to keep it.
    std::string& out = TheStore().description;
    out.clear();
    const StorixCall* call = StorixCallAt(index);
    if (!call) return out.c_str();
    auto text = [&](int i) { return (call->textNull >> i & 1) ? std::string("null") : Quoted(call->text[i]); };
    auto value = [&](int i) { return std::to_string(call->values[i]); };
    // Number 0 stands for any pointer that was not an open entry and prints as null.
    auto entry = [&](int i) { return call->values[i] ? "entry#" + value(i) : std::string("null"); };
    switch (call->role) {
        case STORIX_ROLE_OPEN_STORE: out = "OpenStore(" + text(0) + ", " + value(0) + ")"; break;
        case STORIX_ROLE_MAKE_ENTRY_KEY:
            out = "MakeEntryKey(key";
            for (int i = 0; i < call->textCount; ++i) out += ", " + text(i);
            out += ", " + value(0) + ")";
            break;
        case STORIX_ROLE_KEY_TO_ENTRY_NAME: out = "KeyToEntryName(" + text(0) + ", " + text(1) + ")"; break;
        case STORIX_ROLE_OPEN_ENTRY: out = "OpenEntry(" + text(0) + ")"; break;
        case STORIX_ROLE_RELEASE_ENTRY: out = "ReleaseEntry(" + entry(0) + ", " + value(1) + ")"; break;
        case STORIX_ROLE_CLOSE_STORE: out = "CloseStore(" + value(0) + ")"; break;
        case STORIX_ROLE_ENTRY_READ:
            out = entry(0) + "->Read(buffer, " + value(1) + ", &count=" + value(2) + ") delivered " + value(3);
            break;
        default: out = "role " + std::to_string(call->role); break;
    }
    // An opened entry is shown by its number, as in OpenEntry("A/C/FW.entry") = entry#1, so it can
    // be matched with later reads and releases.
    if (call->role == STORIX_ROLE_OPEN_ENTRY)
        out += call->result ? " = entry#" + std::to_string(call->result) : " = null";
    else
        out += " = " + std::to_string(call->result);
    return out.c_str();
}

STORIX_API void StorixReset(void) {
    Store& store = TheStore();
    // Deletes entries whatever their reference count, so pointers still held by callers become
    // invalid. It must run before the assignment, which would only drop the raw pointers. The
    // assignment also clears the set root, the recording and the last problem.
    for (EntryObject* object : store.entries) delete object;
    store = Store{};
}

}  // extern "C"
