// The QR code wyr_host prints for its first address, so a phone's camera opens the share
// without anyone typing it. Made by libqrencode where the build found it.
#pragma once

#include <string>

namespace wyrhost {

// Whether this build was made with libqrencode.
bool QrCodeBuiltIn();

// `text` as a QR code in lines of Unicode half blocks, two rows of modules a line, dark
// modules in the glyphs' ink, within a light quiet zone of 4 modules on every side. With
// `colours`, each line sets black ink on white paper first and resets after, so the code reads
// the same on a dark terminal as on a light one. Empty when not built in or when libqrencode
// cannot encode `text`.
std::string QrCodeText(const std::string& text, bool colours);

}  // namespace wyrhost
