// Searching the access list for whole names (see access_list.h).
#include "agent/service/access_list.h"

bool locate_is_name_unit (char16_t c)
{
  if (c < 0x80)
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
        || c == u'-' || c == u'_';
  switch (c)
    {
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
    case 0xFEFF:  // byte-order mark
      return false;
    default:
      return !(c >= 0x2000 && c <= 0x200A);  // the typographic spaces
    }
}

void Locate_Access_List::assign (const std::string &bytes)
{
  runs_.clear ();
  text_.clear ();
  text_.reserve (bytes.size () / 2);
  for (std::size_t at = 0; at + 1 < bytes.size (); at += 2)
    text_.push_back (static_cast<char16_t> (static_cast<unsigned char> (bytes[at])
                                            | (static_cast<unsigned char> (bytes[at + 1]) << 8)));
  // The views point into text_, which is not touched again until the next assign.
  std::u16string_view const all (text_);
  for (std::size_t at = 0; at < all.size ();)
    {
      if (!locate_is_name_unit (all[at]))
        {
          ++at;
          continue;
        }
      std::size_t end = at;
      while (end < all.size () && locate_is_name_unit (all[end]))
        ++end;
      runs_.insert (all.substr (at, end - at));
      at = end;
    }
}

bool Locate_Access_List::lists (std::u16string_view name) const
{
  if (name.empty ())
    return false;
  bool plain = true;
  for (char16_t c : name)
    plain = plain && locate_is_name_unit (c);
  // A name of name units alone stands whole exactly where it is one maximal run.
  if (plain)
    return runs_.count (name) != 0;

  std::u16string_view const all (text_);
  for (std::size_t at = all.find (name); at != std::u16string_view::npos;
       at = all.find (name, at + 1))
    {
      std::size_t const end = at + name.size ();
      if ((at == 0 || !locate_is_name_unit (all[at - 1]))
          && (end == all.size () || !locate_is_name_unit (all[end])))
        return true;
    }
  return false;
}
