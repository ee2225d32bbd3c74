// Benchmarks of the phone book: a whole-file lookup that finds nothing next to its anchors
// on the same file (reading it into a buffer; reading it and finding each line end with
// memchr; `cat` and `grep -c ';'` as processes, whose start is timed on an empty book) in
// rounds of their own (--rounds), the matcher's worst shapes next to the plain
// recursion, and a lookup in a book made of the worst shape. lookup.sh runs them.
//
// PHONEBOOK_BENCH_DIR names a directory where the generated phone books are written and
// left; without it they go to a temporary directory that is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/match_reference.h"
#include "phonebook/phonebook.h"

namespace {

std::string BookDir;  // where the phone books are
bool RemoveBookDir;   // made here, so removed at the end

// A phone book of lines like "0300000042;Caller number 42": every pattern begins like the
// looked-up number 0309999999 and differs from it at the fourth digit, one line in ten
// ends in a "*", and no line matches, so a lookup reads the whole file.
std::string BookPath(long lines) {
  std::string path = BookDir + "/book-" + std::to_string(lines) + ".txt";
  if (std::filesystem::exists(path)) return path;
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return path;
  for (long i = 0; i < lines; i++)
    fprintf(file, "030%07ld%s;Caller number %ld\n", i, i % 10 == 0 ? "*" : "", i);
  fclose(file);
  return path;
}

// One lookup of a number that no line matches: the whole book is read.
int LookupOnce(const std::string& path) {
  const PhoneBookEntry* entry = LookupCaller(path.c_str(), "0309999999", 10);
  benchmark::DoNotOptimize(entry);
  return entry == nullptr ? 0 : 1;
}

// The floor under any lookup: open the file, read it into a 64 KiB buffer (the lookup's
// block size) until its end, close it; the bytes are not looked at.
int ReadOnce(const std::string& path) {
  static char buffer[65536];
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  while (read(fd, buffer, sizeof buffer) > 0) benchmark::ClobberMemory();
  close(fd);
  return 0;
}

// The read floor plus one memchr per line, the least a scan for line ends adds to it.
int ReadMemchrOnce(const std::string& path) {
  static char buffer[65536];
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  long lines = 0;
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    const char* end = buffer + got;
    for (const char* at = buffer;
         (at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr; at++)
      lines++;
  }
  close(fd);
  benchmark::DoNotOptimize(lines);
  return 0;
}

// A program run on the book as a process, its output into out: /dev/null for cat, so that
// no write of the book's copy is timed, a file for grep, which stops at its first match
// when it writes to /dev/null. On the empty book its time is its start.
int SpawnOnce(std::vector<std::string> command, const std::string& path, const std::string& out) {
  command.push_back(path);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int status = 0;
  // grep -c exits with 1 on the empty book, where it counts nothing.
  bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
             waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) <= 1;
  posix_spawn_file_actions_destroy(&actions);
  return ran ? 0 : 1;
}
int CatOnce(const std::string& path) { return SpawnOnce({"/bin/cat"}, path, "/dev/null"); }
int GrepOnce(const std::string& path) {
  return SpawnOnce({"/bin/grep", "-c", ";"}, path, BookDir + "/grep-output");
}

template <int (*Once)(const std::string&)>
void BM_Book(benchmark::State& state) {
  std::string path = BookPath(state.range(0));
  for (auto _ : state)
    if (Once(path) != 0) state.SkipWithError("failed (a line matched, or no file)");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BookSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Arg(5000000);
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Book<LookupOnce>)->Name("BM_LookupCaller")->Apply(BookSizes);
BENCHMARK(BM_Book<ReadOnce>)->Name("BM_ReadFloor")->Apply(BookSizes);

// --rounds N SIZE...: in each of N rounds, for each size, the lookup and its anchors one
// after the other (the read, the read plus memchr, cat and grep, and cat and grep on the
// empty book for their start), each repeated for at least 20 ms; prints one line
// "round size what milliseconds-per-run" per measurement, so that each ratio can be taken
// within its round. Exits with 1 when a measurement fails.
int Rounds(int rounds, const std::vector<long>& sizes) {
  struct Operation {
    const char* name;
    int (*once)(const std::string&);
    bool empty;  // on the empty book: the process start
  };
  const Operation operations[] = {{"lookup", LookupOnce, false},     {"read", ReadOnce, false},
                                  {"memchr", ReadMemchrOnce, false}, {"cat", CatOnce, false},
                                  {"grep", GrepOnce, false},         {"cat0", CatOnce, true},
                                  {"grep0", GrepOnce, true}};
  std::string empty = BookPath(0);
  for (long lines : sizes) BookPath(lines);
  for (int round = 1; round <= rounds; round++) {
    for (long lines : sizes) {
      std::string path = BookPath(lines);
      for (const Operation& op : operations) {
        const std::string& file = op.empty ? empty : path;
        auto start = std::chrono::steady_clock::now();
        double elapsed = 0;
        long runs = 0;
        do {
          if (op.once(file) != 0) {
            std::fprintf(stderr, "%s on %s failed\n", op.name, file.c_str());
            return 1;
          }
          runs++;
          elapsed =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
        } while (elapsed < 20);
        std::printf("%d %ld %s %.6f\n", round, lines, op.name, elapsed / runs);
      }
    }
  }
  return 0;
}

// The shapes that cost a search trying one place after the other the most, against the
// longest calling numbers (255 bytes of number field content). Index by the benchmark
// argument; lookup.sh prints the names from its own copy of this list.
struct Shape {
  std::string number;
  std::string pattern;
  bool recursionFinishes;  // false where the recursion would take years
};

std::string StarsAndOnes(int stars) {
  std::string pattern;
  for (int i = 1; i < stars; i++) pattern += "*1";
  return pattern + "*2";
}

const Shape Shapes[] = {
    // "*" + 127 ones + "2" against 254 ones: every place of the "*" compares up to 128.
    {std::string(254, '1'), "*" + std::string(127, '1') + "2", true},
    // The same with 255 ones in a 257-byte pattern (one place only can fit the run).
    {std::string(255, '1'), "*" + std::string(254, '1') + "2*", true},
    // Letters, folded: "*" + 127 "a" + "b" against 254 "A".
    {std::string(254, 'A'), "*" + std::string(127, 'a') + "b", true},
    // A leading literal: "1*" + 126 ones + "2" against 254 ones.
    {std::string(254, '1'), "1*" + std::string(126, '1') + "2", true},
    // Many stars: "*1*1...*1*2*", 257 bytes, against 255 ones (no 2 anywhere).
    {std::string(255, '1'), StarsAndOnes(128) + "*", false},
    // Many stars before a run: 64 stars, then "*" + 127 ones + "2", 256 bytes.
    {std::string(255, '1'), StarsAndOnes(64).substr(0, 127) + "*" + std::string(127, '1') + "2",
     false},
    // Two runs of 126 ones, each failing at its end, 257 bytes, against 255 ones.
    {std::string(255, '1'), "*" + std::string(126, '1') + "2*" + std::string(126, '1') + "2*",
     true},
};

template <int (*Match)(const char*, const char*, int)>
void BM_Shape(benchmark::State& state) {
  const Shape& shape = Shapes[state.range(0)];
  if (Match == ReferenceMatch && !shape.recursionFinishes) {
    state.SkipWithError("the recursion would not finish");
    return;
  }
  // No counter of the result: with interleaved repetitions the CSV report demands the
  // same counters in every run, skipped and book runs included.
  for (auto _ : state) {
    int result = Match(shape.number.c_str(), shape.pattern.c_str(), 0);
    benchmark::DoNotOptimize(result);
  }
}
void AllShapes(benchmark::internal::Benchmark* b) {
  for (long i = 0; i < static_cast<long>(sizeof Shapes / sizeof Shapes[0]); i++) b->Arg(i);
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_Shape<MatchNumberPattern>)->Name("BM_MatchNumberPattern")->Apply(AllShapes);
BENCHMARK(BM_Shape<ReferenceMatch>)->Name("BM_ReferenceMatch")->Apply(AllShapes);

// 1,000 lines of the first shape, "*" + 127 ones + "2;Name", and a caller of 254 ones:
// every line is examined and none matches.
void BM_AdversarialBook(benchmark::State& state) {
  std::string path = BookDir + "/adversarial.txt";
  if (!std::filesystem::exists(path)) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return state.SkipWithError("cannot write the book");
    for (int i = 0; i < 1000; i++)
      fprintf(file, "*%s2;Name %d\n", std::string(127, '1').c_str(), i);
    fclose(file);
  }
  std::string caller(254, '1');
  for (auto _ : state) {
    const PhoneBookEntry* entry = LookupCaller(path.c_str(), caller.data(), caller.size());
    benchmark::DoNotOptimize(entry);
    if (entry != nullptr) state.SkipWithError("a line matched");
  }
}
BENCHMARK(BM_AdversarialBook)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("PHONEBOOK_BENCH_DIR");
  if (dir != nullptr && dir[0] != '\0') {
    BookDir = dir;
    std::filesystem::create_directories(BookDir);
  } else {
    char pattern[] = "/tmp/phonebook-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    BookDir = pattern;
    RemoveBookDir = true;
  }
  int status = 0;
  if (argc >= 4 && std::strcmp(argv[1], "--rounds") == 0) {
    std::vector<long> sizes;
    for (int i = 3; i < argc; i++) sizes.push_back(std::atol(argv[i]));
    status = Rounds(std::atoi(argv[2]), sizes);
  } else {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  if (RemoveBookDir) std::filesystem::remove_all(BookDir);
  return status;
}
