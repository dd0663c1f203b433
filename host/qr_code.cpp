// The host's QR code: libqrencode makes the modules, half blocks draw two rows of them in
// one line of text, so the code stays square in a terminal and small enough to fit.
#include "host/qr_code.h"

#ifdef WYR_HAVE_QRENCODE
#include <qrencode.h>
#endif

namespace wyrhost {

#ifdef WYR_HAVE_QRENCODE

bool QrCodeBuiltIn() { return true; }

std::string QrCodeText(const std::string& text, bool colours) {
  // The lowest correction level gives the smallest code; a screen shows it without damage.
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (code == nullptr) return "";
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  const auto dark = [&](int row, int column) {
    row -= kQuiet;
    column -= kQuiet;
    if (row < 0 || column < 0 || row >= width || column >= width) return false;
    return (code->data[row * width + column] & 1) != 0;
  };
  std::string out;
  // An odd number of rows leaves the last line's lower half to the quiet zone.
  for (int row = 0; row < size; row += 2) {
    if (colours) out += "\x1b[30;47m";
    for (int column = 0; column < size; ++column) {
      const bool upper = dark(row, column);
      const bool lower = row + 1 < size && dark(row + 1, column);
      out += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
    if (colours) out += "\x1b[0m";
    out += '\n';
  }
  QRcode_free(code);
  return out;
}

#else

bool QrCodeBuiltIn() { return false; }

std::string QrCodeText(const std::string&, bool) { return ""; }

#endif

}  // namespace wyrhost
