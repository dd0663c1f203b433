// Upload body reception (to be completed): every body is refused for now.
#include "http/request_socket.h"
#include "upload/upload_part.h"

int CRequestSocket::ReceiveUploadData(int, int) {
  state = StateDone;
  return 3;
}

void CRequestSocket::ReleaseUpload() {
  upload_file.reset();
  upload_part.reset();
}

void CRequestSocket::AbandonUpload() { ReleaseUpload(); }
