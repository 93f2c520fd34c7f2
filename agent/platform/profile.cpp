// The profile reader on libinih. The first matching key of the first matching section wins,
// as with the platform's reader; lines the parser rejects are simply not keys.
#include "platform/profile.h"

#include <cstring>
#include <ini.h>
#include <optional>
#include <string>
#include <strings.h>

namespace agent_platform
{
  namespace
  {
    struct Lookup
    {
      const char *section;
      const char *key;
      std::optional<std::string> value;
    };

    int on_entry (void *user, const char *section, const char *name, const char *value)
    {
      auto *lookup = static_cast<Lookup *> (user);
      if (!lookup->value && ::strcasecmp (section, lookup->section) == 0
          && ::strcasecmp (name, lookup->key) == 0)
        lookup->value = value != nullptr ? value : "";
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
  }

  std::size_t profile_string (const char *section, const char *key, const char *fallback,
                              char *out, std::size_t size, const char *path)
  {
    Lookup lookup {section, key, std::nullopt};
    // A missing or unreadable file reports an error and delivers no entries: the default.
    (void) ::ini_parse (path, on_entry, &lookup);

    std::string value = lookup.value ? trimmed (*lookup.value)
                                     : std::string (fallback != nullptr ? fallback : "");
    if (size == 0)
      return 0;
    std::size_t n = value.size () < size - 1 ? value.size () : size - 1;
    std::memcpy (out, value.data (), n);
    out[n] = '\0';
    return n;
  }
}
