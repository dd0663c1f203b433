// The platform with every descriptor of the process taken: a file still opens in the place of
// a spare given back, a content-type table that cannot be read again is kept, and a listening
// socket whose owner's room making frees nothing waits instead of trying again and again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/async_socket.h"
#include "platform/descriptor_reserve.h"
#include "platform/extension_register.h"
#include "platform/file_system.h"
#include "platform/message_loop.h"
#include "tests/support/test_server.h"

namespace {

using wyrtest::TempDir;

// Takes every descriptor the process has left; gives them back when it goes.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    for (int fd; (fd = dup(0)) >= 0;) taken_.push_back(fd);
  }
  ~AllDescriptorsTaken() {
    for (int fd : taken_) close(fd);
  }
  size_t count() const { return taken_.size(); }

 private:
  std::vector<int> taken_;
};

TEST(DescriptorReserve, AFileOpensInThePlaceOfASpare) {
  TempDir dir;
  const std::string path = dir.Write("a.txt", "hello\n");
  ASSERT_TRUE(platform::KeepSpareDescriptors(2));
  {
    AllDescriptorsTaken taken;
    ASSERT_GT(taken.count(), 0u);
    EXPECT_EQ(dup(0), -1);
    auto first = platform::InputFile::Open(path);
    EXPECT_NE(first, nullptr);
    auto second = platform::InputFile::Open(path);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(platform::SpareDescriptors(), 0);
    EXPECT_EQ(platform::InputFile::Open(path), nullptr) << "no spare is left";
    EXPECT_FALSE(platform::KeepSpareDescriptors(1));
  }
  EXPECT_TRUE(platform::KeepSpareDescriptors(2));
  platform::ReleaseSpareDescriptors();
  EXPECT_EQ(platform::SpareDescriptors(), 0);
}

TEST(DescriptorReserve, ContentTypesStayWhenTheTableCannotBeReadAgain) {
  TempDir dir;
  const std::string table = dir.Write("mime.types", "text/x-odd\tzzqq\n");
  platform::SetContentTypeTableForTesting(table, 0);
  std::string type;
  ASSERT_TRUE(platform::LookupContentType(".zzqq", type));
  EXPECT_EQ(type, "text/x-odd");
  dir.Write("mime.types", "text/x-other\tzzqq\n");  // a reload is due
  {
    AllDescriptorsTaken taken;
    type.clear();
    EXPECT_TRUE(platform::LookupContentType(".zzqq", type)) << "the table was lost";
    EXPECT_EQ(type, "text/x-odd");
  }
  // Read again at the next look once it can be.
  EXPECT_TRUE(platform::LookupContentType(".zzqq", type));
  EXPECT_EQ(type, "text/x-other");
  platform::SetContentTypeTableForTesting("");
}

// The owner ends a connection each time it is asked, but the descriptors stay used up
// elsewhere (the whole system out of them, ENFILE): the listening socket gives up and pauses,
// instead of ending up to 17 of the owner's connections on every wake-up.
TEST(DescriptorReserve, ListenerWhoseRoomFreesNothingPauses) {
  class Listener : public CAsyncSocket {
   public:
    int room_asked = 0;

   protected:
    void OnAccept(int) override {
      CAsyncSocket connection;
      Accept(connection);
    }
    bool MakeRoom() override {
      // It gives up at last, so that a listener that never does fails the count below
      // instead of spinning for ever.
      return ++room_asked <= 10 * (kDescriptorReserve + 1);
    }
    bool CanMakeRoom() const override { return true; }
  };
  Listener listener;
  ASSERT_TRUE(listener.Create(0));
  ASSERT_TRUE(listener.Listen(16));
  const int client = wyrtest::ConnectTo(static_cast<int>(listener.LocalPort()));
  ASSERT_GE(client, 0);
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  {
    AllDescriptorsTaken taken;
    for (int i = 0; i < 20; ++i) loop.Pump(0);
  }
  EXPECT_EQ(listener.room_asked, kDescriptorReserve + 1);
  close(client);
  listener.Close();
}

}  // namespace
