// Working out the cause of a failed run from what the command knows: the request, the first
// (stage, code) pair, and the files themselves. The overflow figures come from the library:
// the project is located again in a scratch folder with the region's limit moved, and the
// smallest limit at which it fits is searched for, so the numbers are the locator's own.
#include "failure_cause.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "byte_order.h"
#include "image_check.h"
#include "input_file.h"
#include "storix_control.h"
#include "text_util.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tool {

namespace fs = std::filesystem;

namespace {

// What the run adds to the caller's reserve of each area before it compares it with the
// device's data records.
constexpr uint32_t kArea4Addend = 0x10000, kArea8Addend = 0x20000;
constexpr uint32_t kBankBase = 0x100000;
constexpr uint32_t kLiftedAreaEnd = 0xF0000000;  // far beyond any project, still above every reserve
constexpr uint32_t kLiftedMemoryTop = 0xFFFFFFFF;
constexpr uint64_t kLargestStoreEntry = 64 * 1024;

// A bare name such as "project" has an empty parent path; it becomes "." so that the directory,
// access and free-space calls get a folder they can look up.
std::string FolderOf(const std::string& base) {
    fs::path parent = fs::path(base).parent_path();
    return parent.empty() ? "." : parent.string();
}

// A caller's reserve of 0 stays 0 instead of becoming the addend alone. For area 4, a reserve of
// 4096 gives 4096 + 65536 = 69632.
uint32_t EffectiveReserve(uint32_t callerReserve, uint32_t addend) {
    return callerReserve ? callerReserve + addend : 0;
}

// ---- files ----

bool IsReadOnly(const std::string& path) {
    // True when no write bit is set for owner, group or others. A path that stat cannot look up
    // gives false, so the callers test for existence themselves.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// Stops at the first cause that holds. The trial open at the end catches what the earlier tests
// cannot see; "" means the file could be opened just now, and FileCause then uses a sentence of
// its own.
std::string ObjectFileProblem(const std::string& base) {
    const std::string path = base + ".FUD";
    if (!PathExists(path))
        return path + ": the object file does not exist (" + std::strerror(ENOENT) + ")";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return path + ": is not a regular file";
    if (IsReadOnly(path))
        return path + ": is read-only; the locator opens the object file for reading and writing";
#if defined(_WIN32)
    int fd = _open(path.c_str(), _O_RDWR | _O_BINARY);
    if (fd < 0) return path + ": cannot be opened for reading and writing (" + std::strerror(errno) + ")";
    _close(fd);
#else
    // Asks for the access the message names, without O_CREAT or O_TRUNC, so the contents stay as
    // they are. O_NONBLOCK keeps the open from waiting should the path have become a pipe in the
    // meantime.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return path + ": cannot be opened for reading and writing (" + std::strerror(errno) + ")";
    close(fd);
#endif
    return "";
}

// The object file's trailer against its length, the commonest reason why a read falls short.
std::string ObjectTrailerProblem(const std::string& base) {
    const std::string path = base + ".FUD";
    InputFile file;
    std::string why;
    if (!file.Open(path, "object file", kLargestObjectFile, &why)) return why;
    // Has to come before the trailer is read: below 20 bytes the unsigned Size() - 20 would wrap.
    if (file.Size() < 20)
        return path + ": is " + std::to_string(file.Size()) + " bytes long, shorter than its 20-byte trailer";
    uint8_t trailer[20];
    if (!file.ReadAt(file.Size() - 20, trailer, 20, &why)) return why;
    const uint32_t count = LoadU32(trailer), dataSize = LoadU32(trailer + 4), tableOffset = LoadU32(trailer + 8);
    // Formed in 64 bits so that a damaged trailer with a huge count or offset cannot wrap and pass
    // the test. Behind the table come 148 more bytes, the trailer included: 3 records at offset
    // 1000 end at 1060, so the file needs at least 1208 bytes.
    const uint64_t tableEnd = uint64_t(tableOffset) + 20ull * count;
    if (tableEnd + 148 > file.Size())
        return path + ": its trailer puts the segment table of " + std::to_string(count) + " records at offset " +
               Hex(tableOffset) + ", but the file is only " + std::to_string(file.Size()) + " bytes long";
    // The bytes between the segments and the table are the fix-up records. With the table at 1000
    // and 900 bytes of segments, 100 bytes of fix-ups remain; with 1000 none do, which the next
    // test reports.
    if (dataSize > tableOffset)
        return path + ": its trailer gives " + std::to_string(dataSize) + " bytes of segments, more than the " +
               std::to_string(tableOffset) + " bytes before the segment table";
    if (dataSize == tableOffset)
        return path + ": holds no fix-up records; every project needs at least one (the locator cannot hold an "
                      "empty fix-up table)";
    return "";
}

std::string ImageProblem(const std::string& path) {
    const std::string folder = FolderOf(path);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return path + ": cannot be created: the folder " + folder + " does not exist";
    if (fs::is_directory(path, ec)) return path + ": cannot be created: a folder of that name is in the way";
    if (PathExists(path) && IsReadOnly(path)) return path + ": cannot be replaced: the file is read-only";
#if !defined(_WIN32)
    if (access(folder.c_str(), W_OK) != 0)
        return path + ": cannot be created in " + folder + " (" + std::strerror(errno) + ")";
#endif
    return "";
}

std::string SpaceProblem(const std::string& base) {
    const std::string folder = FolderOf(base);
    std::error_code ec;
    fs::space_info space = fs::space(folder, ec);
    if (ec) return "";
    uint64_t objectBytes = 0;
    // A missing object file counts as 0 bytes, which leaves a need of 64 KiB. For 1,000,000 bytes
    // the need is 2,000,000 + 65,536 = 2,065,536.
    if (fs::is_regular_file(base + ".FUD", ec)) objectBytes = fs::file_size(base + ".FUD", ec);
    // Each image holds about the segments' bytes once, and a table and tail.
    const uint64_t needed = 2 * objectBytes + 64 * 1024;
    if (space.available >= needed) return "";
    return "no space left on the device of " + folder + ": " + std::to_string(space.available) +
           " bytes are free, and the two images need about " + std::to_string(needed);
}

// Codes 65, 58 and 66 do not tell a failed read from a failed write. At these stages FileCause
// takes them as reads of the object file, at others as trouble with the images, so a new stage
// that reads the object file has to be added here.
bool IsObjectReaderStage(uint32_t stage) {
    for (uint32_t s : {29u, 30u, 32u, 33u, 34u, 35u, 39u, 51u})
        if (stage == s) return true;
    return false;
}

// The code picks the suspects, and the files are then examined as they are after the run. Each
// branch ends in a general sentence for when no test finds anything, so the result is never empty.
std::string FileCause(const LocateRequest& r, uint32_t stage, uint32_t code) {
    std::string why;
    if (code == 77 || code == 64) {
        why = ObjectFileProblem(r.basePath);
        return why.empty() ? r.basePath + ".FUD: the object file could not be opened (another program may hold it)" : why;
    }
    if (code == 79) {
        const std::string image = r.basePath + (stage == 37 ? ".AWS" : ".RUN");
        why = ImageProblem(image);
        if (why.empty()) why = SpaceProblem(r.basePath);
        return why.empty() ? image + ": cannot be created" : why;
    }
    if ((code == 65 || code == 58 || code == 66) && IsObjectReaderStage(stage)) {
        why = ObjectTrailerProblem(r.basePath);
        if (why.empty()) why = ObjectFileProblem(r.basePath);
        return why.empty() ? r.basePath + ".FUD: could not be read in full" : why;
    }
    why = SpaceProblem(r.basePath);
    if (why.empty()) why = ImageProblem(r.basePath + ".RUN");
    if (why.empty()) why = ImageProblem(r.basePath + ".AWS");
    return why.empty() ? "writing " + r.basePath + ".RUN or " + r.basePath + ".AWS failed" : why;
}

// ---- store entries and info texts ----

std::string EntryName(const char* block, const InfoLines& l) {
    return std::string("store entry ") + block + " of " + l.line1 + (l.line2.empty() ? "" : " / " + l.line2) + " / " +
           l.line3;
}

std::string EntryProblem(const std::string& root, const std::string& text, const char* block) {
    auto lines = CutInfoText(text);
    // A text that cannot be cut names no entry. InfoTextProblem has the words for that, so nothing
    // is said here.
    if (!lines) return "";
    std::string why;
    const std::string path = StoreEntryPath(root, text, block, &why);
    if (path.empty()) return EntryName(block, *lines) + ": " + why;
    if (!PathExists(path)) return EntryName(block, *lines) + " is missing: there is no file " + path;
    // Opened to learn whether the file can be read within the size limit; StorixReadEntryFile then
    // reads the contents by path.
    InputFile file;
    if (!file.Open(path, "store entry", kLargestStoreEntry, &why)) return EntryName(block, *lines) + ": " + why;
    StorixInfoBlock info{};
    if (StorixReadEntryFile(path.c_str(), &info) != 0)
        return EntryName(block, *lines) + ": " + path + " is malformed: " + StorixLastProblem();
    // A length of 0 passes; 1 to 19 bytes are reported as too short.
    if (info.length != 0 && info.length < 20)
        return EntryName(block, *lines) + ": " + path + " delivers " + std::to_string(info.length) +
               " bytes; a description has 20";
    return "";
}

// At stage 7 the info text is examined before the entry, because a text that cannot be cut has no
// path to look up. ExplainFailure also comes here for stage 7 under other message numbers, where
// an empty result sends it on to TargetCause.
std::string StoreCause(const LocateRequest& r, const std::string& root, uint32_t stage, uint32_t code) {
    if (code == 63) return "the images have no lead, type-10 or FW-INFO section to end the header sections";
    if (stage == 7 && code == 93) {
        std::string why = InfoTextProblem(r.bpInfoText, "--bp-info");
        return why.empty() ? EntryProblem(root, r.bpInfoText, "BP-INFO") : why;
    }
    if (stage == 7 && code == 33) {
        std::string why = InfoTextProblem(r.fwInfoText, "--fw-info");
        return why.empty() ? EntryProblem(root, r.fwInfoText, "FW-INFO") : why;
    }
    // (40, 83) or (40, 84): the BP-INFO block is read first.
    std::string why = EntryProblem(root, r.bpInfoText, "BP-INFO");
    if (why.empty()) why = InfoTextProblem(r.fwInfoText, "--fw-info");
    if (why.empty()) why = EntryProblem(root, r.fwInfoText, "FW-INFO");
    return why;
}

// ---- the target description ----

std::string TargetCause(const LocateRequest& r, uint32_t stage, uint32_t code) {
    const TargetMemoryParams& m = r.target;
    if (stage == 1 && code == 98)
        return "memory.sectionLimit is " + std::to_string(m.sectionLimit) +
               "; the locator knows 1 (at most 8 sections) and 2 (at most 32)";
    if (stage == 1 && code == 94) {
        const int area = TargetArea(r);
        // Area 12 uses both areas, so either unit may be the one that is 0. area4Align is named
        // when area 4 is in use and its unit is 0, otherwise area8Align.
        const char* key = (area == 4 || area == 12) && m.area4Align == 0 ? "memory.area4Align" : "memory.area8Align";
        return std::string(key) + " is 0, but the image goes into that area: an alignment unit must be at least 1";
    }
    if (stage == 1 && (code == 2 || code == 3)) {
        const bool four = code == 2;
        const uint32_t caller = four ? r.area4Reserve : r.area8Reserve;
        const uint32_t end = four ? m.area4End : m.area8End;
        const std::string area = four ? "4" : "8";
        // Nothing is added to a reserve of 0, so the effective reserve is 0 too, and the one end
        // that does not lie above it is 0. Hence no sum is shown here.
        if (caller == 0)
            return "memory.area" + area + "End is 0: area " + area + " has no room at all";
        return "--area" + area + "-reserve " + std::to_string(caller) + " plus the " +
               std::to_string(four ? kArea4Addend : kArea8Addend) + " bytes the run adds is " +
               std::to_string(EffectiveReserve(caller, four ? kArea4Addend : kArea8Addend)) +
               ", not below memory.area" + area + "End " + Hex(end) + " (" + std::to_string(end) + ")";
    }
    // The range keeps code - 4 inside the four rows, which must stay in code order: code 5 gives
    // row 1, GetFWEMSInfo.
    if (stage == 1 && code >= 4 && code <= 7) {
        static const char* const kQueries[][2] = {{"GetFWHoleStartbank", "startBank"},
                                                  {"GetFWEMSInfo", "emsInfo"},
                                                  {"GetFWHoleEMSProjektierung", "projectWindow"},
                                                  {"GetFWHoleEMSCode", "codeWindow"}};
        return std::string("the host's target query ") + kQueries[code - 4][0] + " failed ([queries] " +
               kQueries[code - 4][1] + " = fail in the profile)";
    }
    if (stage == 4 && code == 10 && r.areaMode == 2 && m.areaSelect == 0)
        return "memory.areaSelect is 0 while --area-mode is 2: the profile must name the target area (4, 8 or 12)";
    if (stage == 20 && code == 24)
        return "the target area is " + std::to_string(TargetArea(r)) + " (memory.areaSelect with --area-mode 2), none of 4, 8 and 12";
    if (stage == 16 && code == 8)
        return "the project has no segment of type 1; every project needs one (the README lists what each segment "
               "type becomes)";
    if (stage == 17 && code == 24)
        return "a section of type 6, 7 or 8 stands where only the lead section's parts may be: those types belong "
               "inside the lead section (type 5)";
    return "";
}

// ---- overflows ----

struct Region {
    std::string name;
    // A pointer to member lets MeasureOverflow read the user's limit and overwrite it in a trial
    // request with the same code for all three regions.
    uint32_t TargetMemoryParams::*field;
};

// Codes 48, 99 and 100 settle the region by themselves; for 47 the stage and the target area
// decide. Other codes give nullopt, and ExplainFailure then leaves the line empty.
std::optional<Region> OverflowRegion(const LocateRequest& r, uint32_t stage, uint32_t code) {
    const int area = TargetArea(r);
    if (code == 48) return Region{"banked memory", &TargetMemoryParams::memoryTop};
    if (code == 99) return Region{"area 4", &TargetMemoryParams::area4End};
    if (code == 100) return Region{"area 8", &TargetMemoryParams::area8End};
    if (code != 47) return std::nullopt;
    if (stage == 47) return Region{"area 8", &TargetMemoryParams::area8End};  // the header sections, both areas
    if (area == 8) return Region{"area 8", &TargetMemoryParams::area8End};
    // One area 4, or both areas: what area 8 cannot take goes into area 4.
    return Region{"area 4", &TargetMemoryParams::area4End};
}

// A folder of its own under the system's temporary folder, removed with what is in it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::error_code ec;
        fs::path temp = fs::temp_directory_path(ec);
        if (ec) return;
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            fs::path candidate = temp / ("locator-cause-" + std::to_string(random()));
            // create_directory returns false for a folder that is already there, so an existing
            // folder is not taken over and later deleted by the destructor. After 16 failed
            // attempts path_ stays empty, which MeasureOverflow tests for.
            if (fs::create_directory(candidate, ec) && !ec) {
                path_ = candidate;
                return;
            }
        }
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Gives nullopt when the figures cannot be measured; ExplainFailure then just names the region.
// Costs one locator run with the limit lifted and up to about 32 more for the search, all on the
// copied object file.
std::optional<Overflow> MeasureOverflow(const LocateRequest& user, const LocateOutcome& outcome, const Region& region) {
    ScratchFolder scratch;
    if (scratch.Path().empty()) return std::nullopt;
    const std::string base = (scratch.Path() / fs::path(user.basePath).filename()).string();
    if (base.size() > 255) return std::nullopt;
    std::error_code ec;
    fs::copy_file(user.basePath + ".FUD", base + ".FUD", ec);
    if (ec) return std::nullopt;
    fs::permissions(base + ".FUD", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);

    // The records of an area whose deletion the user agreed to are gone in the last pass; the
    // scratch runs take them away from the start and offer no dialog.
    LocateRequest trial = user;
    trial.basePath = base;
    trial.answerDialog = nullptr;
    for (size_t i = 0; i < outcome.dialogs.size(); ++i) {
        // Bit 4 stands for area 4 and bit 8 for area 8. A dialog of 12 answered with 4 leaves 4,
        // so area 4's records go and area 8's stay. answers must be at least as long as dialogs.
        const int32_t agreed = outcome.dialogs[i] & outcome.answers[i];
        if (agreed & 4) trial.target.area4Records = 0;
        if (agreed & 8) trial.target.area8Records = 0;
    }
    // Each try changes a fresh copy of trial. Any result other than 0 counts as not fitting,
    // whatever the reason.
    auto fitsWith = [&](uint32_t limit) {
        LocateRequest t = trial;
        t.target.*region.field = limit;
        return tool::Locate(t).result == 0;
    };
    const uint32_t current = user.target.*region.field;
    uint32_t lifted = region.field == &TargetMemoryParams::memoryTop ? kLiftedMemoryTop : kLiftedAreaEnd;
    // If the project fails even with the limit lifted, this region is not the sole obstacle and no
    // figures are given. A run that succeeds also supplies the search with an upper end that is
    // known to fit.
    if (current >= lifted || !fitsWith(lifted)) return std::nullopt;

    // The smallest limit at which the project fits; the locator's checks only ever get easier
    // with more room, so the search can halve the range.
    uint32_t low = current, high = lifted;
    // high is known to fit; low is taken as too small, at first because the user's run failed
    // there. Once they are one apart, high is the smallest fitting limit. With low 100, high 104
    // and a need of 102, the tries are 102 (fits) and 101 (fails), and high stays 102.
    while (high - low > 1) {
        uint32_t middle = low + (high - low) / 2;
        if (fitsWith(middle)) high = middle;
        else low = middle;
    }
    Overflow o;
    o.region = region.name;
    // Turns a limit into usable bytes, with 0 where the unsigned difference would wrap. An area 4
    // end of 0x80000, records of 0x8000 and a caller's reserve of 0x4000 give an effective reserve
    // of 0x14000, the larger claim, and so 0x6C000 bytes.
    auto room = [&](uint32_t limit) -> uint64_t {
        if (region.field == &TargetMemoryParams::memoryTop) return limit > kBankBase ? limit - kBankBase : 0;
        const bool four = region.field == &TargetMemoryParams::area4End;
        const uint32_t records = four ? trial.target.area4Records : trial.target.area8Records;
        const uint32_t reserve =
            EffectiveReserve(four ? user.area4Reserve : user.area8Reserve, four ? kArea4Addend : kArea8Addend);
        const uint32_t kept = std::max(records, reserve);
        return limit > kept ? limit - kept : 0;
    };
    o.needed = room(high);
    o.available = room(current);
    return o;
}

std::string OverflowLine(const LocateRequest& r, const Overflow& o, uint32_t stage) {
    // The unsigned difference cannot wrap: the measured limit lies above the current one, and room
    // does not shrink as the limit grows.
    std::string line = o.region + " overflowed by " + std::to_string(o.needed - o.available) + " bytes: the project needs " +
                       std::to_string(o.needed) + " bytes there, " + std::to_string(o.available) + " are available";
    const TargetMemoryParams& m = r.target;
    // The region is recognised by its text, so these words must stay the same as the names given
    // in OverflowRegion.
    if (o.region == "banked memory")
        return line + " (memory.memoryTop " + Hex(m.memoryTop) + " less the first megabyte)";
    const bool four = o.region == "area 4";
    const uint32_t end = four ? m.area4End : m.area8End, records = four ? m.area4Records : m.area8Records;
    const uint32_t caller = four ? r.area4Reserve : r.area8Reserve;
    const uint32_t reserve = EffectiveReserve(caller, four ? kArea4Addend : kArea8Addend);
    const std::string n = four ? "4" : "8";
    line += " (memory.area" + n + "End " + Hex(end) + " less " + Hex(std::max(records, reserve)) + " kept for data records: ";
    // Names the claim that decides the amount kept, so the engineer knows which figure to change;
    // a tie goes to the device's records.
    if (reserve > records)
        line += "--area" + n + "-reserve " + std::to_string(caller) + " plus the " +
                std::to_string(four ? kArea4Addend : kArea8Addend) + " bytes the run adds to it)";
    else
        line += "the device's memory.area" + n + "Records)";
    if (stage == 13)
        line += "; the bank grouping asks for both storage areas together to hold two thirds of its grouping unit "
                "of 96 KiB or more";
    return line;
}

}  // namespace

std::optional<InfoLines> CutInfoText(const std::string& text) {
    // The locator reads 32 bytes: the text and the NULs after it.
    char b[32] = {};
    // Copying at most 31 bytes leaves the last one NUL, so strlen ends inside the buffer. Whatever
    // follows in a longer text is dropped.
    std::memcpy(b, text.data(), std::min<size_t>(text.size(), 31));
    const size_t length = std::strlen(b);
    InfoLines l;
    int first = -1;
    for (int i = 0; i < 30; ++i)
        if (b[i] == '\n') {
            first = i;
            break;
        }
    if (first <= 0) return std::nullopt;
    l.line1.assign(b, size_t(first));
    int second = -1;
    for (int i = first + 1; i < 32; ++i)
        if (b[i] == '\n') {
            second = i;
            break;
        }
    if (second > 0) l.line2.assign(b + first + 1, size_t(second - first - 1));
    const size_t start = size_t(second > 0 ? second : first) + 1;
    if (start >= length) return std::nullopt;
    l.line3.assign(b + start, length - start);
    return l;
}

// Finds the words for what CutInfoText refuses without a reason. The last test calls CutInfoText
// itself, so "" is returned just for texts it can cut.
std::string InfoTextProblem(const std::string& text, const std::string& option) {
    const size_t newline = text.find('\n');
    if (newline == std::string::npos)
        return option + " has no newline: an info text has two or three lines (\\n between them)";
    if (newline == 0) return option + " begins with a newline: its first line is empty";
    if (newline >= 30)
        return option + ": its first line is " + std::to_string(newline) + " characters long; at most 29 fit";
    if (!CutInfoText(text)) return option + " ends in a newline: its last line is empty";
    return "";
}

std::string StoreEntryPath(const std::string& storeRoot, const std::string& infoText, const char* blockName,
                           std::string* why) {
    auto lines = CutInfoText(infoText);
    if (!lines) {
        *why = "the info text names no entry";
        return "";
    }
    char path[1024];
    if (StorixEntryPath(path, sizeof path, storeRoot.c_str(), lines->line1.c_str(), lines->line2.c_str(),
                        lines->line3.c_str(), blockName) != 0) {
        *why = std::string("the store refuses the key (") + StorixLastProblem() + ")";
        return "";
    }
    return path;
}

// The message number picks the line of inquiry; stage and code narrow it. In the default case each
// later test runs only while the line is still empty, so an earlier finding is not overwritten.
FailureCause ExplainFailure(const LocateRequest& request, const LocateOutcome& outcome, const std::string& storeRoot) {
    FailureCause cause;
    if (!outcome.shown) return cause;
    // Just the low byte of the code takes part in the comparisons.
    const uint32_t stage = outcome.Stage(), code = outcome.Code() & 0xFF;
    switch (outcome.number) {
        case 6004:
            cause.line = FileCause(request, stage, code);
            break;
        case 6005:
            cause.line = StoreCause(request, storeRoot, stage, code);
            break;
        case 6007:
            if (auto region = OverflowRegion(request, stage, code)) {
                cause.overflow = MeasureOverflow(request, outcome, *region);
                if (cause.overflow) cause.line = OverflowLine(request, *cause.overflow, stage);
                else cause.line = region->name + " is too small for the project";
            }
            break;
        default:
            if (stage == 7) cause.line = StoreCause(request, storeRoot, stage, code);  // a malformed info text
            if (cause.line.empty()) cause.line = TargetCause(request, stage, code);
            if (cause.line.empty() && stage == 29 && code == 61) cause.line = ObjectTrailerProblem(request.basePath);
            if (cause.line.empty() && outcome.number == 6001) cause.line = ObjectTrailerProblem(request.basePath);
            break;
    }
    return cause;
}

}  // namespace tool
