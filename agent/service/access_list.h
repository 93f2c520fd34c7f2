// The access list ComputerACL.list as the service searches it: UTF-16LE text in which a
// requester's name counts only where it stands whole, never as part of a longer name.
#ifndef AGENT_SERVICE_ACCESS_LIST_H
#define AGENT_SERVICE_ACCESS_LIST_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

/// Whether a UTF-16 code unit can be part of a computer name: an ASCII letter, digit, '-' or
/// '_', or any unit from 0x80 up but white space and the byte-order mark. Every other unit
/// (line breaks, blanks, ',', ';', '.', '|', quotes, NUL...) ends a name in the list.
bool locate_is_name_unit (char16_t c);

/// The text of one access list, decoded once when the file changes and then searched per
/// request: the names made only of name units are looked up among the list's maximal runs of
/// such units, any other name by a scan of the text with the same rule at both its ends.
class Locate_Access_List
{
public:
  /// Takes the file's bytes, UTF-16LE; an odd last byte is no character.
  void assign (const std::string &bytes);

  /// Whether `name` stands whole in the text: at the start or after a unit that is no name
  /// unit, and at the end or before one. An empty name is never listed.
  bool lists (std::u16string_view name) const;

private:
  std::u16string text_;
  std::unordered_set<std::u16string_view> runs_;
};

#endif
