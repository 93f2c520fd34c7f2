// A file of the data folder held in memory. The folder is outside input: only a regular file
// is read (opened without blocking, checked again after opening), and only up to a cap; each
// use costs one stat, and the file is read again only when its identity, size or times change.
#ifndef AGENT_SYSTEM_DATA_FILE_H
#define AGENT_SYSTEM_DATA_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace agent_system
{
  enum class File_State
  {
    absent,       ///< no such file
    readable,     ///< a regular file within the cap, held in memory
    not_regular,  ///< a folder, FIFO, device or socket (also at the end of a link)
    too_large,    ///< a regular file over the cap
    unreadable    ///< it exists but cannot be opened, examined or read
  };

  /// How a state reads in a log line, e.g. "is not a regular file".
  const char *file_state_text (File_State state);

  class Data_File
  {
  public:
    explicit Data_File (std::size_t cap) : cap_ (cap) {}

    /// Brings the copy up to date with `path`. Returns true when the state differs from the
    /// one before (the first refresh counts as a change from absent).
    bool refresh (const std::string &path);

    File_State state () const { return state_; }
    /// The file's bytes while it is readable, else empty.
    const std::string &bytes () const { return bytes_; }
    /// Grows with every change of state or contents, so that what is derived from the bytes
    /// is derived again only when they changed.
    std::uint64_t generation () const { return generation_; }

  private:
    struct Identity
    {
      std::uint64_t device = 0, inode = 0, size = 0;
      std::int64_t modified_ns = 0, changed_ns = 0;
      unsigned mode = 0;
      bool operator== (const Identity &) const = default;
    };

    File_State read (const std::string &path, Identity &seen);

    std::size_t cap_;
    /// The copy was made so soon after the file's last change that a later edit could carry
    /// the same time stamp (file systems keep times in ticks): until that time has passed,
    /// each use reads the file again.
    bool recent_ = false;
    File_State state_ = File_State::absent;
    Identity identity_;
    std::string bytes_;
    std::string fresh_;  ///< what read() found, before it replaces bytes_
    std::uint64_t generation_ = 0;
  };
}

#endif
