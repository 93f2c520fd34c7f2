// Binding the message catalogue at run time, so that the service runs untranslated where the
// catalogue library is absent. The library stays loaded for the life of the process, because
// the hook keeps pointing into it.
#include "agent/common/lib_intl.h"

#include <ace/DLL.h>
#include <ace/Log_Msg.h>
#include <clocale>
#include <cstring>
#include <string>

#ifndef LOCATOR_INTL_LIBRARY
#  define LOCATOR_INTL_LIBRARY "libintl3"
#endif

// The platform's loader takes open mode 0; dlopen refuses 0 and needs a binding mode.
#ifndef LOCATOR_INTL_OPEN_MODE
#  define LOCATOR_INTL_OPEN_MODE 0
#endif

const char *lib_intl_identity (const char *, const char *msgid)
{
  return msgid;
}

lib_intl_function lib_intl_dgettext = lib_intl_identity;

int lib_intl_init_from (const char *library, const char *domain, const char *directory)
{
  ACE_DLL dll;
  if (dll.open (library, LOCATOR_INTL_OPEN_MODE, false) != 0)
    {
      const std::string what = std::string ("Unable to load ") + library;
      ACE_ERROR ((LM_WARNING, "%p\n", what.c_str ()));
      return -1;
    }

  if (domain != nullptr && *domain != '\0' && directory != nullptr)
    {
      using bind_function = char *(*) (const char *, const char *);
      void *bind = dll.symbol ("bindtextdomain", 0);
      if (bind == nullptr)
        return -1;
      reinterpret_cast<bind_function> (bind) (domain, directory);
    }

  void *lookup = dll.symbol ("dgettext", 0);
  if (lookup == nullptr)
    {
      lib_intl_dgettext = lib_intl_identity;
      return -1;
    }
  lib_intl_dgettext = reinterpret_cast<lib_intl_function> (lookup);

#if defined (__GLIBC__)
  // glibc translates nothing while the message locale is "C", which it is in every host that
  // never called setlocale. The catalogue library of the platform follows the user's
  // environment by itself; adopt the environment's message locale to match.
  const char *current = std::setlocale (LC_MESSAGES, nullptr);
  if (current == nullptr || std::strcmp (current, "C") == 0 || std::strcmp (current, "POSIX") == 0)
    std::setlocale (LC_MESSAGES, "");
#endif
  return 0;
}

int lib_intl_init (const char *domain, const char *directory)
{
  return lib_intl_init_from (LOCATOR_INTL_LIBRARY, domain, directory);
}
