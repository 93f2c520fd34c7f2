// Reading the data folder's files safely and only when they changed (see data_file.h).
#include "agent/system/data_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace agent_system
{
  namespace
  {
    template <class Identity>
    Identity identity_of (const struct stat &st)
    {
      Identity id;
      id.device = static_cast<std::uint64_t> (st.st_dev);
      id.inode = static_cast<std::uint64_t> (st.st_ino);
      id.size = static_cast<std::uint64_t> (st.st_size);
      id.modified_ns = static_cast<std::int64_t> (st.st_mtim.tv_sec) * 1000000000
                       + st.st_mtim.tv_nsec;
      id.changed_ns = static_cast<std::int64_t> (st.st_ctim.tv_sec) * 1000000000
                      + st.st_ctim.tv_nsec;
      id.mode = static_cast<unsigned> (st.st_mode);
      return id;
    }
  }

  namespace
  {
    /// Coarser than any time stamp a file system keeps (FAT's are two seconds apart).
    constexpr std::int64_t time_stamp_tick_ns = 2'000'000'000;

    template <class Identity>
    bool changed_lately (const Identity &id)
    {
      timespec now;
      ::clock_gettime (CLOCK_REALTIME, &now);
      std::int64_t const now_ns = static_cast<std::int64_t> (now.tv_sec) * 1000000000
                                  + now.tv_nsec;
      // Only the modification time: an edit after it sets it to now, which differs from an
      // old time however it was set.
      return now_ns - id.modified_ns < time_stamp_tick_ns;
    }
  }

  const char *file_state_text (File_State state)
  {
    switch (state)
      {
      case File_State::absent: return "is missing";
      case File_State::readable: return "is readable";
      case File_State::not_regular: return "is not a regular file";
      case File_State::too_large: return "is larger than the service reads";
      case File_State::unreadable: return "cannot be read";
      }
    return "cannot be read";
  }

  bool Data_File::refresh (const std::string &path)
  {
    File_State const before = state_;
    struct stat st;
    if (::stat (path.c_str (), &st) != 0)
      {
        File_State const now = errno == ENOENT || errno == ENOTDIR ? File_State::absent
                                                                   : File_State::unreadable;
        if (now != state_)
          {
            state_ = now;
            identity_ = {};
            bytes_.clear ();
            ++generation_;
          }
        return state_ != before;
      }

    Identity const seen = identity_of<Identity> (st);
    if (seen == identity_ && state_ != File_State::absent && !recent_)
      return false;  // the common case: nothing changed since the last request

    Identity opened = seen;
    File_State now;
    if (!S_ISREG (st.st_mode))
      now = File_State::not_regular;  // never opened: a device or FIFO may block or not end
    else if (st.st_size < 0 || static_cast<std::uint64_t> (st.st_size) > cap_)
      now = File_State::too_large;
    else
      now = read (path, opened);

    // Remember what was examined, so that an unchanged bad file costs one stat per use too.
    bool const same = now == state_ && opened == identity_;
    recent_ = now == File_State::readable && changed_lately (opened);
    identity_ = opened;
    if (now != File_State::readable)
      {
        bytes_.clear ();
        fresh_.clear ();
      }
    else if (same && fresh_ == bytes_)
      {
        fresh_.clear ();
        return false;  // read again only to be sure: the same bytes
      }
    else
      {
        bytes_.swap (fresh_);
        fresh_.clear ();
      }
    state_ = now;
    ++generation_;
    return state_ != before;
  }

  File_State Data_File::read (const std::string &path, Identity &seen)
  {
    // O_NONBLOCK: what the path names may have become a FIFO since the stat.
    int const fd = ::open (path.c_str (), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
      return File_State::unreadable;
    struct stat st;
    File_State state = File_State::readable;
    if (::fstat (fd, &st) != 0)
      state = File_State::unreadable;
    else if (!S_ISREG (st.st_mode))
      state = File_State::not_regular;
    else if (st.st_size < 0 || static_cast<std::uint64_t> (st.st_size) > cap_)
      state = File_State::too_large;
    if (state == File_State::readable)
      {
        seen = identity_of<Identity> (st);
        // Room for one byte more than fstat reported, so that a file that grew since is
        // noticed; it is then read on up to one byte past the cap, to know it too large.
        std::string bytes (static_cast<std::size_t> (st.st_size) + 1, '\0');
        std::size_t used = 0;
        for (;;)
          {
            if (used == bytes.size ())
              {
                if (bytes.size () > cap_)
                  break;
                bytes.resize (cap_ + 1);
              }
            ssize_t const n = ::read (fd, bytes.data () + used, bytes.size () - used);
            if (n < 0 && errno == EINTR)
              continue;
            if (n < 0)
              {
                state = File_State::unreadable;
                break;
              }
            if (n == 0)
              break;
            used += static_cast<std::size_t> (n);
          }
        if (state == File_State::readable && used > cap_)
          state = File_State::too_large;
        if (state == File_State::readable)
          {
            bytes.resize (used);
            fresh_ = std::move (bytes);
          }
      }
    ::close (fd);
    return state;
  }
}
