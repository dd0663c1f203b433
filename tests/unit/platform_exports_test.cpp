// The platform library as the module and a host link it: it exports what its headers mark for
// them and keeps its helpers (the loop's bookkeeping, the spare descriptors, the hooks tests
// use, the standard library's templates it instantiates) to itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ExportedNames(const std::string& library) {
  std::vector<std::string> names;
  FILE* p = popen(("nm -DC --defined-only " + library).c_str(), "r");
  if (p == nullptr) return names;
  std::array<char, 4096> line{};
  while (fgets(line.data(), static_cast<int>(line.size()), p) != nullptr) {
    std::string text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "address type name"
    const size_t type = text.find(' ');
    if (type != std::string::npos && type + 3 <= text.size()) names.push_back(text.substr(type + 3));
  }
  pclose(p);
  return names;
}

TEST(PlatformExports, OnlyTheFaceTheModuleAndHostsUse) {
  const std::vector<std::string> names = ExportedNames(std::string(WYR_BUILD_DIR) + "/libwyr_platform.so");
  ASSERT_FALSE(names.empty()) << "nm read nothing";
  const char* const ours[] = {"AfxSocketInit()", "CAsyncSocket::", "CWinApp::", "platform::",
                              "typeinfo for C", "typeinfo name for C", "vtable for C"};
  const char* const helpers[] = {"TakeDescriptor", "SawEnd", "WantedEvents", "PauseAccepts", "ConnectionWaiting",
                                 "MessageLoop::Attach", "MessageLoop::Dispatch", "MessageLoop::RunPending",
                                 "SpareDescriptor", "ForTesting", "LingeringSocket"};
  for (const std::string& name : names) {
    bool known = false;
    for (const char* prefix : ours) known = known || name.rfind(prefix, 0) == 0;
    EXPECT_TRUE(known) << name;
    for (const char* helper : helpers) EXPECT_EQ(name.find(helper), std::string::npos) << name;
  }
}

}  // namespace
