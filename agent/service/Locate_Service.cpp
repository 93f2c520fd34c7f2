// Starting the discovery service, and the factory pair through which an ACE host creates and
// destroys it. The factory is the library's only export.
#include "agent/service/Locate_Service.h"

#include "agent/common/lib_intl.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>

#include <cstdlib>
#include <new>

int Locate_Service::init (int argc, ACE_TCHAR *argv[])
{
  (void) lib_intl_init (LOCATOR_DOMAIN, "locale");

  ACE_Get_Opt options (argc, argv, ACE_TEXT ("p:"), 1, 0, ACE_Get_Opt::PERMUTE_ARGS, 0);
  // ACE takes a long option's name without its dashes; this is what makes "--port" work.
  options.long_option (ACE_TEXT ("port"), 'p', ACE_Get_Opt::ARG_REQUIRED);

  u_short port = LOCATOR_DEFAULT_PORT;
  for (int c; (c = options ()) != -1;)
    if (c == 'p')
      // As atoi reads it, kept to 16 bits: "70000" is 4464, a word that is no number is 0.
      port = static_cast<u_short> (std::strtol (options.opt_arg (), nullptr, 10));

  ACE_DEBUG ((LM_INFO, LOCATOR_TEXT ("Initialize locator at port %u\n"),
              static_cast<unsigned> (port)));

  ACE_INET_Addr const local (port, static_cast<ACE_UINT32> (INADDR_ANY));
  return this->open (local);
}

namespace
{
  void _gobble_Locate_Service (void *p)
  {
    delete static_cast<ACE_Service_Object *> (p);
  }
}

extern "C" __attribute__ ((visibility ("default"))) ACE_Service_Object *
_make_Locate_Service (ACE_Service_Object_Exterminator *gobbler)
{
  if (gobbler != 0)
    *gobbler = _gobble_Locate_Service;
  return new (std::nothrow) Locate_Service;
}
