// The platform layer's far addresses, tiled memory, module search and profiles.
#include <gtest/gtest.h>

#include <fcntl.h>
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

// Only tiled memory is known to fill its tiles, so only there may a reader go on to the
// end of a tile; elsewhere (a tile named for a variable) nothing past the address is known.
TEST(FarAddress, RoomReachesToTheTileEndOfTiledMemoryOnly) {
  PVOID block = nullptr;
  ASSERT_EQ(DosAllocMem(&block, 65000, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE), 0u);
  ULONG far = DosFlatToSel(block);
  EXPECT_EQ(TiledMemoryRoom(far), 0x10000u);
  EXPECT_EQ(TiledMemoryRoom(far + 0xFFF0), 0x10u) << "the last 16 bytes of the tile";
  EXPECT_EQ(TiledMemoryRoom(far + 0xFFFF), 1u);
  char variable = 0;
  ULONG onStack = DosFlatToSel(&variable);
  EXPECT_EQ(TiledMemoryRoom(onStack), 0u) << "a tile of the stack";
  EXPECT_EQ(TiledMemoryRoom((onStack & 0xFFFF0000u) | 0xFFF0), 0u);
  EXPECT_EQ(TiledMemoryRoom(0), 0u) << "null";
  EXPECT_EQ(TiledMemoryRoom(0xFFFF0000u), 0u) << "a selector never handed out";
  EXPECT_EQ(DosFreeMem(block), 0u);
  EXPECT_EQ(TiledMemoryRoom(far), 0u) << "freed memory is no longer ours";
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

// Only a plain file that holds its ELF header, program headers and loadable segments
// reaches the loader: a FIFO would hold the load for ever and a file cut short makes
// the loader fault (SIGBUS) as it maps what is not there.
TEST(Module, OnlyWholeElfFilesAreLoaded) {
  char made[] = "/tmp/ringwatch-mod-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  const std::string library =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "libringwatch-os2.so";
  struct Case {
    const char* why;
    uintmax_t cut;  // bytes of the library kept; 0 for the other kinds of file
    void (*make)(const std::string& path);
  } cases[] = {
      {"a FIFO", 0, [](const std::string& p) { mkfifo(p.c_str(), 0600); }},
      {"a directory", 0, [](const std::string& p) { mkdir(p.c_str(), 0700); }},
      {"an empty file", 0,
       [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }},
      {"text", 0,
       [](const std::string& p) {
         int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
         (void)!write(fd, "not a library\n", 14);
         close(fd);
       }},
      {"the ELF header alone", 64, nullptr},
      {"cut inside the program headers", 100, nullptr},
      // The first segment starts at the file's start and holds the headers and the
      // dynamic symbols, which take more than a page.
      {"cut inside the first segment", 4096, nullptr},
  };
  setenv("LIBPATH", dir.c_str(), 1);
  for (const Case& c : cases) {
    const std::string path = dir + "/BROKEN.so";
    std::filesystem::remove_all(path);
    if (c.make != nullptr) {
      c.make(path);
    } else {
      std::filesystem::copy_file(library, path);
      std::filesystem::resize_file(path, c.cut);
    }
    HMODULE module = NULLHANDLE;
    char fail[64] = "";
    EXPECT_EQ(DosLoadModule(fail, sizeof fail, "BROKEN", &module),
              static_cast<APIRET>(ERROR_MOD_NOT_FOUND))
        << c.why;
    EXPECT_EQ(module, NULLHANDLE) << c.why;
  }
  std::filesystem::copy_file(library, dir + "/WHOLE.so");
  HMODULE module = NULLHANDLE;
  EXPECT_EQ(DosLoadModule(nullptr, 0, "WHOLE", &module), NO_ERROR) << "the whole file loads";
  unsetenv("LIBPATH");
  std::filesystem::remove_all(dir);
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

// A profile name in a directory that others can write to may have been made to point
// anywhere: a symlink is never followed (nor its target created), and only a plain file
// is kept open, never inherited by a program the process starts.
TEST(Profile, SymlinksAndFilesThatAreNotFilesAreNotUsed) {
  char made[] = "/tmp/ringwatch-prf-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  const std::string target = dir + "/target";
  const std::string profile = dir + "/Ringwatch.ini";
  struct Case {
    const char* why;
    void (*make)(const std::string& profile, const std::string& target);
  } cases[] = {
      {"a symlink to a file",
       [](const std::string& p, const std::string& t) {
         close(open(t.c_str(), O_CREAT | O_WRONLY, 0600));
         (void)!symlink(t.c_str(), p.c_str());
       }},
      {"a symlink to nothing",
       [](const std::string& p, const std::string& t) { (void)!symlink(t.c_str(), p.c_str()); }},
      {"a FIFO", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); }},
      {"a directory", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(profile);
    std::filesystem::remove_all(target);
    c.make(profile, target);
    bool targetWas = std::filesystem::exists(target);
    EXPECT_EQ(PrfOpenProfile(NULLHANDLE, profile.c_str()), NULLHANDLE) << c.why;
    EXPECT_EQ(std::filesystem::exists(target), targetWas) << c.why << ": target made";
  }
  std::filesystem::remove_all(profile);
  HINI opened = PrfOpenProfile(NULLHANDLE, profile.c_str());
  ASSERT_NE(opened, NULLHANDLE);
  EXPECT_EQ(fcntl(static_cast<int>(opened - 1), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(PrfCloseProfile(opened));
  std::filesystem::remove_all(dir);
}

// No thread of this layer is ever suspended: one it started is "not frozen", and an id it
// never handed out is no thread at all.
TEST(Thread, ResumeTellsItsOwnThreadsFromOthers) {
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(
                &tid, [](ULONG) {}, 0, 0, 4096),
            NO_ERROR);
  EXPECT_EQ(DosResumeThread(tid), static_cast<APIRET>(ERROR_NOT_FROZEN));
  for (TID other : {TID{0}, TID{1}, tid + 1, TID{0xFFFFFFFF}})
    EXPECT_EQ(DosResumeThread(other), static_cast<APIRET>(ERROR_INVALID_THREADID)) << other;
}

}  // namespace
