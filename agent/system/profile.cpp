// The profile reader on libinih. The first matching key of the first matching section wins,
// as with the platform's reader; lines the parser rejects are simply not keys. A profile in
// UTF-16 is read as such, as the platform's reader reads one a Windows editor saved.
#include "agent/system/profile.h"

#include "agent/system/data_file.h"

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

    void append_utf8 (std::string &out, char32_t c)
    {
      if (c < 0x80)
        out.push_back (static_cast<char> (c));
      else if (c < 0x800)
        {
          out.push_back (static_cast<char> (0xC0 | (c >> 6)));
          out.push_back (static_cast<char> (0x80 | (c & 0x3F)));
        }
      else if (c < 0x10000)
        {
          out.push_back (static_cast<char> (0xE0 | (c >> 12)));
          out.push_back (static_cast<char> (0x80 | ((c >> 6) & 0x3F)));
          out.push_back (static_cast<char> (0x80 | (c & 0x3F)));
        }
      else
        {
          out.push_back (static_cast<char> (0xF0 | (c >> 18)));
          out.push_back (static_cast<char> (0x80 | ((c >> 12) & 0x3F)));
          out.push_back (static_cast<char> (0x80 | ((c >> 6) & 0x3F)));
          out.push_back (static_cast<char> (0x80 | (c & 0x3F)));
        }
    }

    /// The profile as narrow text. A UTF-16 file (known by its byte-order mark, as the
    /// platform's reader knows it) becomes UTF-8, a lone surrogate U+FFFD; any other file is
    /// narrow text already.
    std::string profile_text (const std::string &bytes)
    {
      auto const byte = [&] (std::size_t at) { return static_cast<unsigned char> (bytes[at]); };
      bool const little = bytes.size () >= 2 && byte (0) == 0xFF && byte (1) == 0xFE;
      bool const big = bytes.size () >= 2 && byte (0) == 0xFE && byte (1) == 0xFF;
      if (!little && !big)
        return bytes;
      auto const unit = [&] (std::size_t at) {
        return static_cast<char16_t> (little ? byte (at) | (byte (at + 1) << 8)
                                             : (byte (at) << 8) | byte (at + 1));
      };
      std::string out;
      std::size_t const end = bytes.size () & ~static_cast<std::size_t> (1);
      for (std::size_t at = 2; at < end; at += 2)
        {
          char32_t c = unit (at);
          if (c >= 0xD800 && c <= 0xDBFF && at + 2 < end && unit (at + 2) >= 0xDC00
              && unit (at + 2) <= 0xDFFF)
            {
              c = 0x10000 + ((c - 0xD800) << 10) + (unit (at + 2) - 0xDC00);
              at += 2;
            }
          else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
          if (c == 0)
            break;  // the text ends at a NUL
          append_utf8 (out, c);
        }
      return out;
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
    Data_File file (profile_cap);
    file.refresh (path);
    profile_strings_from_bytes (section, keys, count, file.bytes ());
  }

  void profile_strings_from_bytes (const char *section, Profile_Key *keys, std::size_t count,
                                   const std::string &bytes)
  {
    Lookup lookup {section, keys, count, std::vector<std::optional<std::string>> (count)};
    // An empty text (a missing, unreadable or refused file) delivers no entries: the defaults.
    // The parser stops at a NUL, as a text does.
    std::string const text = profile_text (bytes);
    (void) ::ini_parse_string (text.c_str (), on_entry, &lookup);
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
