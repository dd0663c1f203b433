// A folder's archive as a body source: the walk through the folder levels, each file's
// content read into the piece and its CRC taken as it goes, the central records kept in a
// block that spills to a scratch file, and the archive's head.
#include "archive/folder_archive.h"

#include <algorithm>

#include "archive/crc32.h"
#include "common/resource_strings.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "response/content_types.h"

FolderArchive::FolderArchive(std::string folder, std::string_view top_name)
    : path_(std::move(folder)), name_(top_name) {}

FolderArchive::~FolderArchive() = default;

void FolderArchive::Fill(BufferAppender& out) {
  const int64_t start = out.size();
  const auto appended = [&] { return static_cast<size_t>(out.size() - start); };
  size_t begun = 0;
  while (stage_ != Stage::kEnded && appended() < kArchivePieceSize) {
    if (file_) {
      SendContent(out, kArchivePieceSize - appended());
    } else if (stage_ == Stage::kEntries) {
      if (begun++ == kArchiveEntriesPerPiece) break;
      NextEntry(out);
    } else if (stage_ == Stage::kCentral) {
      SendCentral(out, kArchivePieceSize - appended());
    } else {
      // The time zone is read once an archive; each entry's own offset comes from it.
      platform::LocalOffsetNow();
      platform::OpenFolder top;
      if (!top.Open(path_) || !top.Examine(".", entry_)) {
        Cut();
        break;
      }
      stage_ = Stage::kEntries;
      EnterFolder(out, entry_.last_write);
    }
  }
}

void FolderArchive::EnterFolder(BufferAppender& out, const platform::FileTime& modified) {
  platform::FolderStamp stamp;
  if (!platform::GetFolderStamp(path_, stamp)) {
    // Gone since it was examined; the top folder cannot be.
    if (levels_.empty()) Cut();
    return;
  }
  for (const Level& level : levels_) {
    if (level.device == stamp.device && level.inode == stamp.inode) return;
  }
  Level level;
  if (!level.walk.Open(path_)) {
    Cut();
    return;
  }
  name_ += '/';
  level.path_length = path_.size();
  level.name_length = name_.size();
  level.device = stamp.device;
  level.inode = stamp.inode;
  header_.clear();
  writer_.AddFolder({.name = name_, .modified = modified.seconds, .local_offset = platform::LocalOffsetAt(modified.seconds)},
                    header_, central_);
  out.append(header_);
  if (!KeepCentral()) {
    Cut();
    return;
  }
  levels_.push_back(std::move(level));
}

void FolderArchive::NextEntry(BufferAppender& out) {
  if (levels_.empty()) {
    stage_ = Stage::kCentral;
    return;
  }
  Level& level = levels_.back();
  if (level.walk.Done()) {
    levels_.pop_back();
    return;
  }
  if (!level.walk.ExamineNext(entry_)) return;  // gone since the folder was read
  path_.resize(level.path_length);
  if (path_.back() != '/') path_ += '/';
  path_ += entry_.name;
  name_.resize(level.name_length);
  name_ += entry_.name;
  // No URL of the share reaches an entry whose path is too long for the system to open.
  if (path_.size() >= platform::kMaxPath) return;
  if (entry_.attributes & platform::kAttributeFolder) {
    EnterFolder(out, entry_.last_write);
  } else if ((entry_.attributes & platform::kAttributeDevice) == 0) {
    BeginFileEntry(out);
  }
  // A FIFO, device or socket is no file to read, and a link that leads nowhere none either.
}

void FolderArchive::BeginFileEntry(BufferAppender& out) {
  file_ = platform::InputFile::Open(path_);
  if (!file_) {
    // One removed meanwhile is simply not in the archive; one that is there but cannot be
    // read would leave it short of a file it claims to hold.
    if (platform::GetAttributes(path_) != platform::kInvalidAttributes) Cut();
    return;
  }
  platform::FileTime written{};
  file_->LastWriteTime(written);
  // What is sent is the file as long as it is now, whatever is written to it meanwhile.
  left_ = static_cast<uint64_t>(file_->Size());
  read_at_ = 0;
  crc_ = 0;
  header_.clear();
  writer_.BeginFile({.name = name_,
                     .size = left_,
                     .modified = written.seconds,
                     .local_offset = platform::LocalOffsetAt(written.seconds)},
                    header_);
  out.append(header_);
  if (left_ == 0) SendContent(out, 1);
}

void FolderArchive::SendContent(BufferAppender& out, size_t budget) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, std::max<size_t>(budget, 1)));
  uint8_t* room = out.Reserve(want);
  size_t got = 0;
  while (got < want) {
    const size_t n = file_->ReadAt(room + got, want - got, read_at_ + static_cast<int64_t>(got));
    if (n == 0) break;
    got += n;
  }
  crc_ = UpdateCrc32(crc_, room, got);
  out.Commit(got);
  read_at_ += static_cast<int64_t>(got);
  left_ -= got;
  if (got < want) {
    // Shorter than its entry began, or unreadable: the entry stops where the bytes did.
    Cut();
    return;
  }
  if (left_ > 0) return;
  file_.reset();
  header_.clear();
  writer_.EndFile(crc_, header_, central_);
  out.append(header_);
  if (!KeepCentral()) Cut();
}

bool FolderArchive::KeepCentral() {
  if (central_.size() < kCentralBlockSize) return true;
  if (!spill_) spill_ = platform::ScratchFile::Create();
  if (!spill_ || !spill_->Append(central_.data(), central_.size())) return false;
  central_.clear();
  return true;
}

void FolderArchive::SendCentral(BufferAppender& out, size_t budget) {
  if (spill_ && spill_sent_ < spill_->Size()) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(budget), spill_->Size() - spill_sent_));
    uint8_t* room = out.Reserve(want);
    const size_t got = spill_->ReadAt(room, want, spill_sent_);
    out.Commit(got);
    spill_sent_ += static_cast<int64_t>(got);
    if (got == 0) Cut();
    return;
  }
  out.append(central_);
  header_.clear();
  writer_.AppendEnd(header_);
  out.append(header_);
  stage_ = Stage::kEnded;
  Release();
}

void FolderArchive::Cut() {
  cut_off_ = true;
  stage_ = Stage::kEnded;
  Release();
}

void FolderArchive::Release() {
  file_.reset();
  levels_.clear();
  spill_.reset();
  std::string().swap(central_);
  std::string().swap(header_);
}

std::string ArchiveName(const std::string& folder, std::string_view host_name) {
  const size_t slash = folder.find_last_not_of('/');
  if (slash == std::string::npos) return host_name.empty() ? std::string("share") : std::string(host_name);
  const size_t start = folder.rfind('/', slash);
  return folder.substr(start == std::string::npos ? 0 : start + 1, slash - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string ArchiveDisposition(std::string_view name) {
  const std::string file = std::string(name) + ".zip";
  std::string value = "attachment; filename=\"";
  for (const char ch : file) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" too: some browsers decode escapes inside the plain name.
    value += c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '%' ? '_' : ch;
  }
  value += '"';
  if (!IsUtf8(file, false)) return value;
  value += "; filename*=UTF-8''";
  for (const char ch : file) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    if (plain) {
      value += ch;
    } else {
      ascii::AppendPercentEncoded(value, c);
    }
  }
  return value;
}

std::unique_ptr<BodySource> StartArchiveResponse(ResponseBuffer& out, const ServerSettings& settings,
                                                 const std::string& folder, bool get) {
  const std::string name = ArchiveName(folder, settings.host_name);
  out.WriteStatusLine(ResourceView(STR_STATUS_200), settings.host_name);
  out.WriteHeader("Content-type", "application/zip");
  out.WriteHeader("Content-Disposition", ArchiveDisposition(name));
  out.EndHeadOfUnsizedBody();
  if (!get) return nullptr;
  return std::make_unique<FolderArchive>(folder, name);
}
