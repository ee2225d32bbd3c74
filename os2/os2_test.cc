// The platform layer's far addresses, tiled memory, module search and profiles.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os2/os2.h"
#include "tests/support/helpers.h"

namespace {

TEST(FarAddress, SameTileSameSelectorAndBackAgain) {
  alignas(65536) static char tile[2 * 65536];
  ULONG first = DosFlatToSel(tile);
  ULONG inside = DosFlatToSel(tile + 0x1234);
  ULONG next = DosFlatToSel(tile + 65536 + 8);
  EXPECT_EQ(first & 0xFFFF, 0u);
  EXPECT_EQ(inside >> 16, first >> 16) << "one tile, one selector";
  EXPECT_EQ(inside & 0xFFFF, 0x1234u);
  EXPECT_NE(next >> 16, first >> 16);
  EXPECT_EQ(DosFlatToSel(tile + 0x1234), inside) << "the same every time";
  EXPECT_EQ(DosSelToFlat(inside), tile + 0x1234);
  EXPECT_EQ(DosSelToFlat(next), tile + 65536 + 8);
  EXPECT_EQ(DosFlatToSel(nullptr), 0u);
  EXPECT_EQ(DosSelToFlat(0), nullptr);
  EXPECT_EQ(DosSelToFlat(0xFFFF0000u), nullptr) << "a selector never handed out";
}

TEST(FarAddress, TiledMemoryIsReachedByOneSelector) {
  PVOID block = nullptr;
  ASSERT_EQ(DosAllocMem(&block, 65000, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE), 0u);
  char* bytes = static_cast<char*>(block);
  bytes[0] = 1;
  bytes[64999] = 2;
  EXPECT_EQ(DosFlatToSel(bytes) >> 16, DosFlatToSel(bytes + 64999) >> 16);
  EXPECT_EQ(DosFlatToSel(bytes) & 0xFFFF, 0u);
  EXPECT_EQ(DosFreeMem(block), 0u);
  EXPECT_NE(DosAllocMem(&block, 0, PAG_READ), 0u);
}

TEST(Module, SearchesLibpathFirstAndFailsForMissingModules) {
  HMODULE module = NULLHANDLE;
  char fail[64] = "";
  setenv("LIBPATH", "/nonexistent:/also/not", 1);
  EXPECT_EQ(DosLoadModule(fail, sizeof fail, "NO_SUCH_MODULE", &module),
            static_cast<APIRET>(ERROR_MOD_NOT_FOUND));
  EXPECT_STREQ(fail, "NO_SUCH_MODULE.so");
  EXPECT_EQ(module, NULLHANDLE);
  EXPECT_EQ(DosLoadModule(fail, sizeof fail, "../CAPI", &module),
            static_cast<APIRET>(ERROR_INVALID_NAME))
      << "a module name is never a path";

  // The platform library itself is a loadable module under its own name.
  std::string self = std::filesystem::canonical("/proc/self/exe").parent_path();
  setenv("LIBPATH", ("/nonexistent::" + self).c_str(), 1);
  ASSERT_EQ(DosLoadModule(fail, sizeof fail, "libringwatch-os2", &module), 0u);
  PFN entry = nullptr;
  EXPECT_EQ(DosQueryProcAddr(module, 0, "DosSleep", &entry), 0u);
  EXPECT_NE(entry, nullptr);
  EXPECT_EQ(DosQueryProcAddr(module, 0, "API_NOTHING", &entry),
            static_cast<APIRET>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(entry, nullptr);
  unsetenv("LIBPATH");
}

TEST(Profile, MissingFileIsCreatedEmptyAndUnwritablePlaceFailsQuietly) {
  harness::ScopedTempDir dir;
  std::string file = dir.File("Ringwatch.ini");
  HINI profile = PrfOpenProfile(NULLHANDLE, file.c_str());
  EXPECT_NE(profile, NULLHANDLE);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_TRUE(PrfCloseProfile(profile));
  EXPECT_EQ(PrfOpenProfile(NULLHANDLE, dir.File("no/such/dir/x.ini").c_str()), NULLHANDLE);
  EXPECT_FALSE(PrfCloseProfile(NULLHANDLE));
}

TEST(Thread, ResumeOfIdsThatAreNotOursFails) {
  for (TID tid = 1; tid <= 10; tid++)
    EXPECT_EQ(DosResumeThread(tid), static_cast<APIRET>(ERROR_INVALID_THREADID));
}

}  // namespace
