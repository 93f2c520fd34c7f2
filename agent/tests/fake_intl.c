/* A catalogue library that binds domains but cannot translate: it has bindtextdomain and
   no dgettext, so the binding must fall back to the identity. */
char *bindtextdomain (const char *domain, const char *directory)
{
  (void) domain;
  return (char *) directory;
}
