// FolderArchive: a folder of the share and everything below it as one zip archive, made as it
// is sent: a body source beside a file's range and a listing's batches. The folder is walked
// in the listing's order (listing/sorted_folder.h: folders first, then natural order), each
// folder an entry of its own (so empty ones are kept), below one top folder named after the
// archive; hidden entries and everything below a hidden folder are left out, as the listing
// leaves them out, and links are followed as everywhere in the server, except one that leads
// back to a folder the walk is inside (the walk would never end).
//
// Memory is bounded whatever the folder's size or depth: a piece of about kArchivePieceSize
// per Fill, at most kCentralBlockSize of central records (the rest spill to a scratch file
// and are read back at the end), the paths at hand, and one sorted walk per folder level,
// whose names are those a listing of the folder would hold (shared with listings in progress).
//
// A file is sent exactly as long as it was when its entry began (a file that grows meanwhile
// gives its first bytes). A file or folder that cannot be read, a file that turns out shorter,
// or central records that cannot be kept, end the archive where it stands, without its central
// directory, so that every zip tool reports it incomplete rather than taking it for whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_writer.h"
#include "common/server_settings.h"
#include "listing/sorted_folder.h"
#include "platform/file_system.h"
#include "platform/scratch_file.h"
#include "response/body_source.h"
#include "response/buffer_appender.h"
#include "response/response_buffer.h"

// Tuning constants; the bytes on the wire do not depend on them (docs/performance.md).
constexpr size_t kArchivePieceSize = 128 * 1024;  // the bytes one Fill appends, about
constexpr size_t kArchiveEntriesPerPiece = 128;   // entries one Fill begins at most
constexpr size_t kCentralBlockSize = 64 * 1024;   // central records kept in memory

class FolderArchive final : public BodySource {
 public:
  // The archive of `folder` (a local path), its entries below the top folder `top_name`.
  // Nothing is read before the first Fill.
  FolderArchive(std::string folder, std::string_view top_name);
  ~FolderArchive() override;
  FolderArchive(const FolderArchive&) = delete;
  FolderArchive& operator=(const FolderArchive&) = delete;

  // Appends the next piece: about kArchivePieceSize bytes, fewer where a Fill has begun
  // kArchiveEntriesPerPiece entries (none when all it came to were left out), and the end
  // records last. Nothing once Ended().
  void Fill(BufferAppender& out) override;
  bool Ended() const override { return stage_ == Stage::kEnded; }
  // The archive ended before it was whole.
  bool CutOff() const { return cut_off_; }

 private:
  enum class Stage { kTop, kEntries, kCentral, kEnded };
  // One folder the walk is inside: its entries, where its path and its name in the archive
  // end in path_ and name_, and which folder it is.
  struct Level {
    SortedFolder walk;
    size_t path_length = 0;
    size_t name_length = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
  };

  // The folder at path_, named name_ (with no "/" yet) in the archive: its entry, and its
  // level pushed. Nothing for a link back to a folder above.
  void EnterFolder(BufferAppender& out, const platform::FileTime& modified);
  // The next entry of the innermost folder, or that folder's end, or the entries' end.
  void NextEntry(BufferAppender& out);
  void BeginFileEntry(BufferAppender& out);
  // Up to `budget` (at least one) bytes of the open file's content, and its end.
  void SendContent(BufferAppender& out, size_t budget);
  // Up to `budget` bytes of the central directory, and the end records after its last.
  void SendCentral(BufferAppender& out, size_t budget);
  // The records the writer appended to central_ are kept; false when they cannot be.
  bool KeepCentral();
  void Cut();
  void Release();

  Stage stage_ = Stage::kTop;
  bool cut_off_ = false;
  ZipWriter writer_;
  std::vector<Level> levels_;
  std::string path_;  // the local path of the entry at hand
  std::string name_;  // its name in the archive
  std::string header_;
  platform::FolderEntry entry_;
  // The file whose content is being sent, how much of it is left and its CRC so far.
  std::unique_ptr<platform::InputFile> file_;
  int64_t read_at_ = 0;
  uint64_t left_ = 0;
  uint32_t crc_ = 0;
  // Central records not yet spilled, those spilled, and how many of the spilled the central
  // directory has sent.
  std::string central_;
  std::unique_ptr<platform::ScratchFile> spill_;
  int64_t spill_sent_ = 0;
};

// The name an archive of `folder` is saved under, without ".zip": the folder's own name, or
// for "/" the host's.
std::string ArchiveName(const std::string& folder, std::string_view host_name);
// "attachment" with the file name `name` followed by ".zip": as filename*, UTF-8 in
// percent-encoding (where the name is UTF-8), and as filename, every byte that is not
// printable ASCII or could end the quoted text written as "_".
std::string ArchiveDisposition(std::string_view name);

// Writes the head of the answer with the archive of `folder` into `out` (Server from
// `settings`): "200 OK", application/zip, the disposition. A GET gets the archive as what
// follows; a HEAD nothing.
std::unique_ptr<BodySource> StartArchiveResponse(ResponseBuffer& out, const ServerSettings& settings,
                                                 const std::string& folder, bool get);
