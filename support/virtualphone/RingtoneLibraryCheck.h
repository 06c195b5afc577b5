// RingtoneLibraryCheck: where a phone's ringtone library disagrees with itself, the registry against the tone files.
#pragma once

#include <string>
#include <vector>

#include "MediaArea.h"

namespace ruvo::phone {

// One line per disagreement, for people and tests; none when the library is consistent:
//   registry: not a binary property list      (the phone reads only binary registries)
//   registry: unreadable                       (not a regular file, or larger than a registry may be)
//   registry: no Ringtones dictionary          (the root is no dictionary, or its "Ringtones" is none)
//   not a dictionary: FILE                     (an entry that is no dictionary)
//   missing key: FILE: KEY                     ("Name" or "GUID", which every entry has)
//   wrong type: FILE: KEY                      (a key whose value is not of the type the phone reads)
//   missing file: FILE                         (an entry whose tone file is not in the tones folder)
//   no entry: FILE                             (a tone file, *.m4r and not hidden, without an entry)
// The registry's line comes first, then the lines of each file name in byte order. An XML
// registry is still read for its entries; one that cannot be read has none, so each tone file
// has no entry. File names are printed with their control characters escaped.
std::vector<std::string> CheckRingtoneLibrary(MediaArea& media);

}  // namespace ruvo::phone
