// Converting text in the system's narrow code page to UTF-16, the platform's wide characters.
// The code page is the codeset of the environment's locale (UTF-8 where that is plain ASCII).
#ifndef AGENT_SYSTEM_CODE_PAGE_H
#define AGENT_SYSTEM_CODE_PAGE_H

#include <string>

namespace agent_system
{
  /// The codeset that narrow text is taken to be in, e.g. "UTF-8" or "ISO-8859-1".
  std::string narrow_codeset ();

  /// Converts a NUL-terminated narrow string; bytes that cannot be converted become U+FFFD.
  std::u16string narrow_to_utf16 (const char *text);
}

#endif
