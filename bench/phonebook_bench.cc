// Benchmarks of the phone book: a whole-file lookup that finds nothing, and the matcher's
// worst case next to the plain recursive search.
//
// PHONEBOOK_BENCH_DIR names a directory where the generated phone books are written and
// left (lookup.sh times grep on the same files); without it they go to a temporary
// directory that is removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

void BM_LookupCaller(benchmark::State& state) {
  std::string path = BookPath(state.range(0));
  long bytes = static_cast<long>(std::filesystem::file_size(path));
  for (auto _ : state) {
    const PhoneBookEntry* entry = LookupCaller(path.c_str(), "0309999999");
    benchmark::DoNotOptimize(entry);
    if (entry != nullptr) state.SkipWithError("a line matched");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LookupCaller)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// "*1*1...*2" with the given number of stars, against 38 ones: it never matches, and every
// star has many places to try. 128 stars make 256 bytes, about the longest pattern a
// phone book line holds.
std::string StarPattern(long stars) {
  std::string pattern;
  for (long i = 1; i < stars; i++) pattern += "*1";
  return pattern + "*2";
}
const std::string Ones(38, '1');

template <int (*Match)(const char*, const char*, int)>
void BM_Match(benchmark::State& state) {
  std::string pattern = StarPattern(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Match(Ones.c_str(), pattern.c_str(), 0));
}
BENCHMARK(BM_Match<MatchNumberPattern>)
    ->Name("BM_MatchNumberPattern")
    ->ArgName("stars")
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Arg(128)
    ->Unit(benchmark::kMicrosecond);
// The recursion grows like 38 choose stars: 128 stars would not finish, so it stops at 6.
BENCHMARK(BM_Match<ReferenceMatch>)
    ->Name("BM_ReferenceMatch")
    ->ArgName("stars")
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Unit(benchmark::kMicrosecond);

// The hardest shape for the star search: one "*" and a run of ones that fails only at its
// last character, so every place of the "*" compares up to 19 characters again.
template <int (*Match)(const char*, const char*, int)>
void BM_MatchRestarts(benchmark::State& state) {
  std::string pattern = "*" + std::string(19, '1') + "2";
  for (auto _ : state) benchmark::DoNotOptimize(Match(Ones.c_str(), pattern.c_str(), 0));
}
BENCHMARK(BM_MatchRestarts<MatchNumberPattern>)
    ->Name("BM_MatchNumberPattern/restarts")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchRestarts<ReferenceMatch>)
    ->Name("BM_ReferenceMatch/restarts")
    ->Unit(benchmark::kMicrosecond);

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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (RemoveBookDir) std::filesystem::remove_all(BookDir);
  return 0;
}
