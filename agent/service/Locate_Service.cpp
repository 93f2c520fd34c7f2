// Starting the discovery service, and the factory pair through which an ACE host creates and
// destroys it. The factory is the library's only export.
#include "agent/service/Locate_Service.h"

#include "agent/common/lib_intl.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <new>
#include <string>

int Locate_Service::init (int argc, ACE_TCHAR *argv[])
{
  (void) lib_intl_init (LOCATOR_DOMAIN, "locale");

  ACE_Get_Opt options (argc, argv, ACE_TEXT ("p:a:i:"), 1, 0, ACE_Get_Opt::PERMUTE_ARGS, 0);
  // ACE takes a long option's name without its dashes; this is what makes "--port" work.
  options.long_option (ACE_TEXT ("port"), 'p', ACE_Get_Opt::ARG_REQUIRED);
  options.long_option (ACE_TEXT ("address"), 'a', ACE_Get_Opt::ARG_REQUIRED);
  options.long_option (ACE_TEXT ("interface"), 'i', ACE_Get_Opt::ARG_REQUIRED);

  u_short port = LOCATOR_DEFAULT_PORT;
  std::string address;
  bind_interface_.clear ();
  for (int c; (c = options ()) != -1;)
    if (c == 'p')
      // As atoi reads it, kept to 16 bits: "70000" is 4464, a word that is no number is 0.
      port = static_cast<u_short> (std::strtol (options.opt_arg (), nullptr, 10));
    else if (c == 'a')
      address = options.opt_arg ();
    else if (c == 'i')
      bind_interface_ = options.opt_arg ();

  ACE_DEBUG ((LM_INFO, LOCATOR_TEXT ("Initialize locator at port %u\n"),
              static_cast<unsigned> (port)));

  // One local address instead of all of them: only requests sent to it are heard, which
  // leaves out broadcasts (an interface of its own keeps them).
  in_addr bound {htonl (INADDR_ANY)};
  if (!address.empty () && ::inet_pton (AF_INET, address.c_str (), &bound) != 1)
    {
      ACE_ERROR ((LM_ERROR, LOCATOR_TEXT ("Unable to use %s as the address of locator: it is "
                                          "no IPv4 address\n"), address.c_str ()));
      return -1;
    }
  if (!address.empty () || !bind_interface_.empty ())
    ACE_DEBUG ((LM_INFO, LOCATOR_TEXT ("Locator listens on address %s, interface %s\n"),
                address.empty () ? "0.0.0.0" : address.c_str (),
                bind_interface_.empty () ? "(all)" : bind_interface_.c_str ()));

  ACE_INET_Addr const local (port, static_cast<ACE_UINT32> (ntohl (bound.s_addr)));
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
