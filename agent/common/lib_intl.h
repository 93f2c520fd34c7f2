// The discovery service's message translation: a process-wide hook that every translated
// message passes through, and its binding to the message-catalogue library's dgettext.
#ifndef AGENT_COMMON_LIB_INTL_H
#define AGENT_COMMON_LIB_INTL_H

/// Takes a message domain and a message text and returns the text to log.
#include <ace/Log_Msg.h>

using lib_intl_function = const char *(*) (const char *domain, const char *msgid);

/// Starts as the identity; lib_intl_init may point it at the catalogue library's dgettext.
extern lib_intl_function lib_intl_dgettext;

/// The identity translation: returns `msgid` unchanged.
const char *lib_intl_identity (const char *domain, const char *msgid);

/// Binds `domain` to the catalogues under `directory` in the catalogue library named by the
/// build (the C library on glibc). Returns 0 when the hook now points at dgettext, else -1.
int lib_intl_init (const char *domain, const char *directory);

/// As lib_intl_init, with the catalogue library named by the caller.
int lib_intl_init_from (const char *library, const char *domain, const char *directory);

/// The message domain of the discovery service.
#define LOCATOR_DOMAIN "locator"

/// Translate one of the service's messages immediately before it is logged.
#define LOCATOR_TEXT(msgid) lib_intl_dgettext (LOCATOR_DOMAIN, msgid)

/// ACE_DEBUG with a translated format, translated only when the priority is logged at all:
/// looking a message up costs a system call per message with a relative catalogue directory.
#define LOCATOR_DEBUG(priority, format, ...)                                            \
  do                                                                                     \
    {                                                                                    \
      if (ACE_Log_Msg::instance ()->log_priority_enabled (priority))                     \
        ACE_DEBUG ((priority, LOCATOR_TEXT (format), __VA_ARGS__));                      \
    }                                                                                    \
  while (0)

#endif
