// The profile reader on libinih. The first matching key of the first matching section wins,
// as with the platform's reader; lines the parser rejects are simply not keys.
#include "agent/system/profile.h"

#include <cstring>
#include <ini.h>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

namespace agent_system
{
  namespace
  {
    struct Lookup
    {
      const char *section;
      Profile_Key *keys;
      std::size_t count;
      std::vector<std::optional<std::string>> values;
    };

    int on_entry (void *user, const char *section, const char *name, const char *value)
    {
      auto *lookup = static_cast<Lookup *> (user);
      if (::strcasecmp (section, lookup->section) != 0)
        return 1;
      for (std::size_t i = 0; i < lookup->count; ++i)
        if (!lookup->values[i] && ::strcasecmp (name, lookup->keys[i].key) == 0)
          lookup->values[i] = value != nullptr ? value : "";
      return 1;  // keep going: a later parse error must not hide an earlier key
    }

    std::string trimmed (const std::string &s)
    {
      const char *ws = " \t\r\n\v\f";
      std::size_t b = s.find_first_not_of (ws);
      if (b == std::string::npos)
        return {};
      std::size_t e = s.find_last_not_of (ws);
      return s.substr (b, e - b + 1);
    }

    std::size_t copy_cut (const std::string &value, char *out, std::size_t size)
    {
      if (size == 0)
        return 0;
      std::size_t n = value.size () < size - 1 ? value.size () : size - 1;
      std::memcpy (out, value.data (), n);
      out[n] = '\0';
      return n;
    }
  }

  void profile_strings (const char *section, Profile_Key *keys, std::size_t count,
                        const char *path)
  {
    Lookup lookup {section, keys, count, std::vector<std::optional<std::string>> (count)};
    // A missing or unreadable file reports an error and delivers no entries: the defaults.
    (void) ::ini_parse (path, on_entry, &lookup);
    for (std::size_t i = 0; i < count; ++i)
      copy_cut (lookup.values[i] ? trimmed (*lookup.values[i])
                                 : std::string (keys[i].fallback != nullptr ? keys[i].fallback : ""),
                keys[i].out, keys[i].size);
  }

  std::size_t profile_string (const char *section, const char *key, const char *fallback,
                              char *out, std::size_t size, const char *path)
  {
    Profile_Key one {key, fallback, out, size};
    profile_strings (section, &one, 1, path);
    return size == 0 ? 0 : std::strlen (out);
  }
}
