// Temporary upload files a vanished process left behind. Where the file system has no unnamed
// files, an upload is written to a hidden file ".wyr-upload-PID-N" of the upload folder (and
// every upload is linked under such a name for a moment before its final one); a process
// killed outright (SIGKILL, a power cut) leaves it there. The host removes those at start.
#pragma once

#include <string>

namespace wyrhost {

// Removes from `folder` the regular files named ".wyr-upload-PID-N" (digits only) that no
// process still writes: open in no process this one can see, and either no process with
// that PID runs, or the one that does started after the file was last written (the PID was
// given out again, to this host itself too). A file open anywhere, or of a running process
// that may have written it, is kept. Returns how many were removed.
int RemoveStaleUploadFiles(const std::string& folder);

}  // namespace wyrhost
