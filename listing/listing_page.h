// ListingPage: the listing page of one folder, made in batches as the connection's socket
// drains. The first batch opens with the head elements, the heading, the button that gets the
// folder's archive (where the server makes archives) and the column header;
// rows follow in page order (folders first, then natural order: listing/name_order.h); the
// batch in which the folder runs out ends with the empty marker (when no row was written),
// the upload form or the parent link, and the rule. The bytes are those of the page made
// whole: where the batches are cut changes none.
//
// The folder's names are read and sorted at construction (shared with the other pages of the
// same folder in progress, listing/sorted_folder.h) and each entry is examined when its row
// is made. Between batches the page holds its place in the shared names, the row format and
// a few short texts; what a batch appends is bounded by its budget plus one row and the end
// of the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "listing/sorted_folder.h"
#include "platform/file_system.h"
#include "response/body_source.h"
#include "response/buffer_appender.h"

// A page goes out in batches of about this many bytes of rows, the next made once the last
// has gone, so that other connections have their turn in between and a page in progress
// holds one batch (docs/performance.md).
constexpr size_t kListingBatchSize = 16 * 1024;

// As a body source, each Fill is one batch of kListingBatchSize.
class ListingPage final : public BodySource {
 public:
  // `url`: the request's decoded URL path (empty is the root), shown in the heading and the
  // title; `folder`: the folder's local path, whose names are read here; `upload_form`: the
  // root page offers the upload form; `folder_url`: the folder's URL path as the request was
  // resolved to it, which every row's link starts with (`url` when empty). Links built from
  // the request as sent would carry its "//host" or ".." spellings, which a browser resolves
  // off this host. `archive_button`: the heading is followed by a button that gets the folder's
  // archive (its URL followed by ".zip"). `tls`: the heading names the folder with https://.
  ListingPage(std::string_view url, const std::string& folder, std::string_view host_name, int32_t show_icons,
              bool upload_form, std::string_view folder_url = {}, bool archive_button = false, bool tls = false);
  ~ListingPage();
  ListingPage(const ListingPage&) = delete;
  ListingPage& operator=(const ListingPage&) = delete;

  // Appends the next batch to `out`: the heading on the first call, then rows until at least
  // `budget` bytes have been appended by this call (at least one entry is examined, at most
  // about budget/32) or the folder has no more entries (then the end of the page follows). False
  // when the page was already complete and nothing was appended.
  bool AppendBatch(BufferAppender& out, size_t budget);
  // The whole page has been appended; the folder's names are let go.
  bool Complete() const { return stage_ == Stage::kComplete; }

  void Fill(BufferAppender& out) override { AppendBatch(out, kListingBatchSize); }
  bool Ended() const override { return Complete(); }

  // Appends the row of one entry (none for "..", hidden entries); returns the rows written.
  int AppendRow(const platform::FolderEntry& entry, BufferAppender& out);

 private:
  class RowFormat;

  enum class Stage { kHeading, kRows, kComplete };

  void AppendEnd(BufferAppender& out);

  Stage stage_ = Stage::kHeading;
  std::string url_;
  bool root_;
  int32_t show_icons_;
  bool upload_form_;
  std::string heading_;  // the page up to the first row, made at construction
  SortedFolder folder_;
  platform::FolderEntry entry_;
  int rows_ = 0;

  // What every row shares: the row format cut into its pieces, the encoded link of the
  // folder, the icons, and the clock offset (one for the whole page, so every row is on the
  // same clock).
  std::unique_ptr<RowFormat> format_;
  std::string folder_link_;
  std::string_view file_icon_;
  std::string_view folder_icon_;
  int64_t local_offset_;
  // The date column of the last row, and the time it was made for: entries written in the
  // same second share it. Then the row's link and name, their capacity kept from row to row.
  bool date_valid_ = false;
  int64_t date_seconds_ = 0;
  std::string date_;
  std::string link_;
  std::string name_;
};
