// The listing page built straight into a connection's buffer, for the cases no request over
// the wire can reach: icons switched off, an empty URL path, and a folder that has gone away
// between the mapping and the listing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "http/request.h"
#include "http/request_socket.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"

namespace {

using wyrtest::TempDir;

const std::string kIconTail = R"(.gif" align=bottom alt="     " border=0 width=16 height=16>)";

class ListingPageTest : public ::testing::Test {
 protected:
  ListingPageTest() {
    setenv("TZ", "UTC0", 1);
    tzset();
    server = std::make_shared<CWyrServer>(wyr_server_params{});
    server->host_name = "host";
  }

  std::string Page(const std::string& url, const std::string& folder) {
    CRequestSocket socket(server);
    socket.request = std::make_unique<CRequest>();
    socket.request->url = url;
    socket.request->file_path = folder;
    socket.AppendListing();
    return std::string(reinterpret_cast<const char*>(socket.buffer.data()), static_cast<size_t>(socket.out_length));
  }

  TempDir dir;
  std::shared_ptr<CWyrServer> server;
};

TEST_F(ListingPageTest, IconsOffLeaveNoImages) {
  std::string path = dir.Write("f.txt", "12345");
  timespec times[2] = {{1614834367, 0}, {1614834367, 0}};  // 2021-03-04 05:06:07 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  server->show_icons = 0;
  EXPECT_EQ(Page("/x", dir.path()),
            "<html><h1>http://host/x</h1><p>\n"
            "<pre> Last Modified       Size Name\n<hr>\n"
            " 03/04/21 05:06      &lt; 1K <a href=\"/x/f.txt\">f.txt</a>\n"
            "</pre>\n"
            "<hr><h3><a href=\".\"> Parent Folder</a></h3>\n"
            "<hr/>\n\r\n");
}

TEST_F(ListingPageTest, EmptyUrlIsTheRoot) {
  server->upload_enabled = 1;
  EXPECT_EQ(Page("", dir.path()),
            "<html><h1>http://host/<p>P2P Shared Folder:<p>\n</h1><p>\n"
            "<pre> Last Modified       Size <img src=\"/WyrSvrAdmin/Blank" + kIconTail + "Name\n<hr>\n"
            "<strong>empty</strong>\n"
            "<p><form action=f2.htm method=post encType=multipart/form-data> <p/>File to upload:\r\n"
            "<input type=file size=65 name=filetoupload>\r\n\r\n"
            "<input type=submit name=submit value=UploadNow><br></form>"
            "</pre>\n"
            "<hr/>\n\r\n");
}

TEST_F(ListingPageTest, VanishedFolderStillGivesAWholePage) {
  EXPECT_EQ(Page("/gone/", dir.path() + "/gone"),
            "<html><h1>http://host/gone/</h1><p>\n"
            "<pre> Last Modified       Size <img src=\"/WyrSvrAdmin/Blank" + kIconTail + "Name\n<hr>\n"
            "<strong>empty</strong>\n"
            "</pre>\n"
            "<hr><h3><a href=\"..\"><img src=\"/WyrSvrAdmin/Prev" + kIconTail + " Parent Folder</a></h3>\n"
            "<hr/>\n\r\n");
}

}  // namespace
