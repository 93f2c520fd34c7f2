// Reading values from an INI file the way the platform's profile reader does: section and
// key names compared without regard to case, the value trimmed, the default when the file,
// section or key is missing, and the result cut to the caller's buffer.
#ifndef AGENT_SYSTEM_PROFILE_H
#define AGENT_SYSTEM_PROFILE_H

#include <cstddef>
#include <string>

namespace agent_system
{
  /// One key to read: its name, default and the caller's buffer.
  struct Profile_Key
  {
    const char *key;
    const char *fallback;
    char *out;
    std::size_t size;  ///< buffer size: at most size - 1 characters plus a terminator
  };

  /// Reads every key of `section` in one pass over the file; each as profile_string would.
  /// Only a regular file of at most 64 KiB is read; anything else gives the defaults.
  void profile_strings (const char *section, Profile_Key *keys, std::size_t count,
                        const char *path);

  /// As profile_strings, over a file's bytes already read. A file that starts with a UTF-16
  /// byte-order mark (either order) is read as UTF-16, as the platform's reader does.
  void profile_strings_from_bytes (const char *section, Profile_Key *keys, std::size_t count,
                                   const std::string &bytes);

  /// The largest profile that is read.
  constexpr std::size_t profile_cap = 64 * 1024;

  /// Copies the value (or `fallback`) into `out`, at most `size - 1` characters plus a
  /// terminator, and returns the number of characters copied. `size` 0 copies nothing.
  std::size_t profile_string (const char *section, const char *key, const char *fallback,
                              char *out, std::size_t size, const char *path);
}

#endif
