// The narrow-to-wide conversion on iconv. The environment's locale is consulted without
// changing the host process's own locale. Loading a locale and opening a converter cost far
// more than converting a name, so both are kept per thread and renewed whenever the locale
// variables of the environment change.
#include "agent/system/code_page.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

namespace agent_system
{
  namespace
  {
    std::string locale_variables ()
    {
      std::string key;
      for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"})
        {
          const char *v = std::getenv (name);
          key += v != nullptr ? v : "";
          key += '\n';
        }
      return key;
    }

    std::string codeset_of_environment ()
    {
      std::string codeset = "UTF-8";
      locale_t loc = ::newlocale (LC_CTYPE_MASK, "", static_cast<locale_t> (0));
      if (loc != static_cast<locale_t> (0))
        {
          const char *cs = ::nl_langinfo_l (CODESET, loc);
          if (cs != nullptr && *cs != '\0')
            codeset = cs;
          ::freelocale (loc);
        }
      if (codeset == "ANSI_X3.4-1968" || codeset == "ASCII" || codeset == "US-ASCII")
        codeset = "UTF-8";
      return codeset;
    }

    struct Converter
    {
      std::string key;
      std::string codeset;
      iconv_t cd = reinterpret_cast<iconv_t> (-1);
      ~Converter ()
      {
        if (cd != reinterpret_cast<iconv_t> (-1))
          ::iconv_close (cd);
      }
    };

    thread_local Converter converter;

    /// The converter for the environment's current codeset, or -1 when none can be opened.
    iconv_t current_converter ()
    {
      std::string key = locale_variables ();
      if (key == converter.key && converter.cd != reinterpret_cast<iconv_t> (-1))
        {
          ::iconv (converter.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
          return converter.cd;
        }
      if (converter.cd != reinterpret_cast<iconv_t> (-1))
        ::iconv_close (converter.cd);
      converter.key = key;
      converter.codeset = codeset_of_environment ();
      converter.cd = ::iconv_open ("UTF-16LE", converter.codeset.c_str ());
      if (converter.cd == reinterpret_cast<iconv_t> (-1))
        converter.cd = ::iconv_open ("UTF-16LE", "UTF-8");
      return converter.cd;
    }
  }

  std::string narrow_codeset ()
  {
    return codeset_of_environment ();
  }

  std::u16string narrow_to_utf16 (const char *text)
  {
    std::u16string out;
    if (text == nullptr)
      return out;
    // Plain ASCII reads the same in every codeset a locale can have, so the usual name of a
    // request needs neither the environment nor the converter.
    std::size_t ascii = 0;
    while (text[ascii] != '\0' && static_cast<unsigned char> (text[ascii]) < 0x80)
      ++ascii;
    if (text[ascii] == '\0')
      return std::u16string (text, text + ascii);
    iconv_t cd = current_converter ();
    if (cd == reinterpret_cast<iconv_t> (-1))
      return out;

    std::size_t left = std::strlen (text);
    char *in = const_cast<char *> (text);
    unsigned char buffer[256];
    while (left > 0)
      {
        char *dst = reinterpret_cast<char *> (buffer);
        std::size_t room = sizeof buffer;
        std::size_t r = ::iconv (cd, &in, &left, &dst, &room);
        std::size_t produced = sizeof buffer - room;
        for (std::size_t i = 0; i + 1 < produced; i += 2)
          out.push_back (static_cast<char16_t> (buffer[i] | (buffer[i + 1] << 8)));
        if (r != static_cast<std::size_t> (-1))
          break;
        if (errno == E2BIG)
          continue;
        if (errno != EILSEQ && errno != EINVAL)
          break;
        // An invalid or truncated sequence: one replacement character per byte skipped.
        out.push_back (u'\uFFFD');
        ++in;
        --left;
        ::iconv (cd, nullptr, nullptr, nullptr, nullptr);
      }
    return out;
  }
}
