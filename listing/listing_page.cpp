// Folder listing page (to be completed): for now the folder answer carries no page.
#include "http/request_socket.h"

void CRequestSocket::AppendListing() {}

int CRequestSocket::AppendListingRow(const platform::FolderEntry&, const std::string&, int32_t, int64_t) { return 0; }
