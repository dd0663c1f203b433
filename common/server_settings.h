// ServerSettings: what the host chose for a server run (the shared folder, the name and port
// that redirects and pages carry, the upload switch and folder), as one request sees it. A
// request's exchange takes the current snapshot when its head is complete and hands it,
// read only, to everything that answers that request; a later wyr_enable_file_upload makes a
// new snapshot for later requests and leaves this one as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class AccessGate;  // http/access_gate.h

struct ServerSettings {
  std::string shared_folder;  // as the host gave it, compared byte for byte
  std::string host_name;      // the Server header, redirects without a usable Host, page titles
  int32_t port = 0;
  bool tls = false;           // the port speaks HTTPS: URLs the server writes say https://
  int32_t show_icons = 1;
  int32_t allow_listing = 1;
  int32_t upload_enabled = 0;
  std::string upload_folder;  // white space trimmed; empty: no uploads
  // Who may read and upload, asked of every request with the snapshot; null: everyone. Not
  // const: it keeps the verified credentials and the failed attempts of every request.
  std::shared_ptr<AccessGate> gate;
};
