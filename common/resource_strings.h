// The module's string table: status texts, page fragments, name lists and date formats, each
// under a 16-bit ID. Loading an ID the table does not hold yields the empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum : uint16_t {
  STR_PAGE_OPEN = 101,
  STR_PAGE_HEADING_END = 102,
  STR_LIST_HEADER = 103,
  STR_LIST_ROW = 104,
  STR_LIST_ROOT_TITLE = 105,
  STR_LIST_PARENT_LINK = 106,
  STR_LIST_EMPTY = 107,
  STR_LIST_RULE = 108,
  STR_LIST_END = 109,
  STR_ICON_BLANK = 110,
  STR_ICON_FILE = 111,
  STR_ICON_FOLDER = 112,
  STR_ICON_PARENT = 113,
  STR_UPLOAD_FORM = 114,
  STR_STATUS_200 = 115,
  STR_STATUS_302 = 120,
  STR_STATUS_304 = 121,
  STR_STATUS_400 = 122,
  STR_STATUS_401 = 123,
  STR_STATUS_403 = 124,
  STR_STATUS_404 = 125,
  STR_STATUS_501 = 127,
  STR_STATUS_503 = 129,
  STR_DEFAULT_DOCUMENTS = 130,
  STR_ALL_FILES = 131,
  STR_DEFAULT_PROGRAMS = 132,
  STR_PROGRAM_EXTENSIONS = 134,
  STR_LIBRARY_EXTENSIONS = 135,
  STR_LIST_DATE_FORMAT = 139,
  STR_HTTP_DATE_FORMAT = 140,
  STR_UPLOAD_DONE = 153,
  STR_UPLOAD_FAILED = 154,
  STR_STATUS_206 = 155,
  STR_STATUS_416 = 156,
  STR_STATUS_409 = 157,
  STR_STATUS_413 = 158,
  STR_STATUS_500 = 159,
  STR_STATUS_507 = 160,
  // The upload result page's line of a file part: stored as its name, or not and why.
  STR_UPLOAD_STORED_AS = 161,
  STR_UPLOAD_NOT_STORED = 162,
  STR_UPLOAD_BACK_LINK = 163,
  // The page of a plain http:// request that reached the HTTPS port: its heading, and the
  // words before the link to the https:// address.
  STR_HTTPS_ONLY = 180,
  STR_HTTPS_USE = 181,
};

// The text of entry `id`, or the empty text.
std::string LoadResourceText(uint16_t id);
// The same without a copy: the table's own bytes, valid for the life of the module.
std::string_view ResourceView(uint16_t id);

// Cutting a list entry (names separated by single line feeds) into its names.
// Front to back: `name` gets the text before the first line feed and `list` keeps the text
// after it; without a line feed the whole remaining list is the name. False once `list` is
// empty. Back to front does the same at the last line feed.
bool CutFirstName(std::string_view& list, std::string_view& name);
bool CutLastName(std::string_view& list, std::string_view& name);
